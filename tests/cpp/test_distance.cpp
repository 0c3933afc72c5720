/*
 * Checks the float distance, inner product, normalization and squared norm kernels against sums
 * recomputed here in double, and against each other. Parameterized suites run the same assertions
 * over lengths that end on, just before and just after a block of eight floats. Comparisons with a
 * double reference use a tolerance, whereas comparisons between kernels, argument orders or memory
 * alignments demand equal floats. Plain tests then cover zero, empty, NaN, infinite and extreme
 * inputs. Test data comes from random_rows and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/metric.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::cosine_distance_avx2;
using tessel::cosine_distance_scalar;
using tessel::l2_distance_avx2;
using tessel::l2_distance_scalar;
using tessel::testing::random_rows;

// Squared distance, with no square root at the end. Widening a[i] before the subtraction makes
// both it and the product run in double. b must be at least as long as a.
double l2_reference(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}

// Has no guard for a zero norm: 0 / 0 would make the result NaN, so zero and empty vectors are
// checked against constants in the Kernels tests instead.
double cosine_reference(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

// The AVX2 reduction order, written out lane by lane.
float l2_avx2_model(const std::vector<float>& a, const std::vector<float>& b) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8)
        for (int j = 0; j < 8; ++j) {
            const float d = a[i + j] - b[i + j];
            acc[j] = std::fma(d, d, acc[j]);
        }
    // Float addition is not associative, so this grouping matters to the exact comparison: lane j
    // is first joined with lane j + 4, then the pairs are added.
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    // Leftover elements go onto the already reduced sum, not into lanes. With 17 elements, two
    // blocks fill the lanes and element 16 is added here.
    for (; i < a.size(); ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

class KernelLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KernelLength, VariantsAgreeWithReferenceAndAreSymmetric) {
    const std::size_t n = GetParam();
    const auto a = random_rows(1, n, 1 + unsigned(n), -2.0f, 2.0f);
    const auto b = random_rows(1, n, 1000 + unsigned(n), -2.0f, 2.0f);
    const double ref = l2_reference(a, b);
    // The added 1.0 gives the relative tolerance an absolute floor, so a tiny distance is not held
    // to an impossibly small error: ref = 0.01 still allows about 1e-5.
    const double tol = 1e-5 * (ref + 1.0);
    EXPECT_NEAR(l2_distance_scalar(a.data(), b.data(), n), ref, tol);
    EXPECT_NEAR(l2_distance_avx2(a.data(), b.data(), n), ref, tol);
    // The documented lane order is exact, not approximate.
    EXPECT_EQ(l2_distance_avx2(a.data(), b.data(), n), l2_avx2_model(a, b));
    // Swapping the arguments only flips the sign of each difference, which squaring removes, so
    // equality can be exact.
    EXPECT_EQ(l2_distance_avx2(a.data(), b.data(), n), l2_distance_avx2(b.data(), a.data(), n));
    EXPECT_EQ(cosine_distance_avx2(a.data(), b.data(), n), cosine_distance_avx2(b.data(), a.data(), n));
    const double cref = cosine_reference(a, b);
    EXPECT_NEAR(cosine_distance_scalar(a.data(), b.data(), n), cref, 1e-5);
    EXPECT_NEAR(cosine_distance_avx2(a.data(), b.data(), n), cref, 1e-5);
    EXPECT_EQ(tessel::l2_distance_neon(a.data(), b.data(), n), l2_distance_scalar(a.data(), b.data(), n));
    const auto c = random_rows(1, n, 2000 + unsigned(n), -2.0f, 2.0f);
    const auto e = random_rows(1, n, 3000 + unsigned(n), -2.0f, 2.0f);
    // The query itself is the last row, so one of the four L2 results must be zero. Each batched
    // result must equal the single-row kernel, called with its arguments swapped.
    const float* rows[4] = {b.data(), c.data(), e.data(), a.data()};
    float four[4];
    tessel::l2_distance_avx2_x4(a.data(), rows, n, four);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(four[r], l2_distance_avx2(rows[r], a.data(), n)) << "row " << r;
    EXPECT_EQ(tessel::cosine_distance_neon(a.data(), b.data(), n), cosine_distance_scalar(a.data(), b.data(), n));

    double dot = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += double(a[i]) * b[i];
        mag += std::fabs(double(a[i]) * b[i]);
    }
    // Scaled by the sum of absolute products rather than by dot, because terms of opposite sign
    // can cancel and leave dot far smaller than the rounding error. For n = 8 and mag = 8 it is 64
    // x 2^-23, about 7.6e-6.
    const double dot_tol = double(n) * std::ldexp(1.0, -23) * mag;
    EXPECT_NEAR(tessel::inner_product_scalar(a.data(), b.data(), n), dot, dot_tol);
    EXPECT_NEAR(tessel::inner_product_avx2(a.data(), b.data(), n), dot, dot_tol);
    EXPECT_EQ(tessel::inner_product_avx2(a.data(), b.data(), n), tessel::inner_product_avx2(b.data(), a.data(), n));
    tessel::inner_product_avx2_x4(a.data(), rows, n, four);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(four[r], tessel::inner_product_avx2(rows[r], a.data(), n)) << "row " << r;
}

// Rows served from a mapped file sit at any byte offset.
TEST_P(KernelLength, InnerProductReadsUnalignedRows) {
    const std::size_t n = GetParam();
    const auto a = random_rows(1, n, 11 + unsigned(n), -2.0f, 2.0f);
    const auto b = random_rows(1, n, 12 + unsigned(n), -2.0f, 2.0f);
    // One spare float leaves room for the largest shift: with n = 1 the buffer has 8 bytes, and
    // shift 3 uses bytes 3 to 6.
    std::vector<unsigned char> raw((n + 1) * sizeof(float));
    for (std::size_t shift = 1; shift < sizeof(float); ++shift) {
        auto* moved = reinterpret_cast<float*>(raw.data() + shift);
        // Copied as bytes, since storing through the misaligned float pointer would be undefined
        // behaviour.
        std::memcpy(static_cast<void*>(raw.data() + shift), b.data(), n * sizeof(float));
        EXPECT_EQ(tessel::inner_product_avx2(a.data(), moved, n), tessel::inner_product_avx2(a.data(), b.data(), n));
        EXPECT_EQ(tessel::inner_product_scalar(moved, a.data(), n),
                  tessel::inner_product_scalar(b.data(), a.data(), n));
    }
}

// Cosine storage: unit length, and a norm below 1e-10 (or none) gives zeros.
TEST(Normalize, UnitLengthOrZero) {
    // With entries within 2 in magnitude, 19 of them have a norm of at most about 8.7, so 1e-30
    // and 1e-12 fall below the cutoff. At 1e30 the squares exceed the float range, yet the output
    // must still have unit length.
    for (const float scale : {1e-30f, 1e-12f, 1.0f, 1e30f}) {
        auto x = random_rows(1, 19, 8, -2.0f, 2.0f);
        for (auto& v : x) v *= scale;
        std::vector<float> out(19);
        tessel::normalize_into(x.data(), 19, out.data());
        double norm = 0.0, raw = 0.0;
        for (std::size_t i = 0; i < 19; ++i) {
            norm += double(out[i]) * out[i];
            raw += double(x[i]) * x[i];
        }
        if (std::sqrt(raw) < 1e-10) {
            // The square of even the smallest float does not underflow in double, so a zero sum
            // proves that every output element is zero.
            EXPECT_EQ(norm, 0.0) << scale;
        } else {
            EXPECT_NEAR(norm, 1.0, 1e-6) << scale;
        }
    }
}

// 1 and 7 are all tail, 8 and 16 have none, and 9 and 17 leave one element over.
INSTANTIATE_TEST_SUITE_P(BlockAndTailBoundaries, KernelLength,
                         ::testing::Values(1, 7, 8, 9, 15, 16, 17, 100, 784));

// The exactness bounds of the batch searches take squared_norm_avx2 to err
// like any float sum of n squares: relatively by at most one unit roundoff per
// operation on the longest chain (at most 2n of them, tail products included),
// plus half the smallest subnormal per operation where products underflow.
struct NormCase {
    const char* name;
    float scale;
};

std::ostream& operator<<(std::ostream& os, const NormCase& c) { return os << c.name; }

class SquaredNorm : public ::testing::TestWithParam<std::tuple<std::size_t, NormCase>> {};

TEST_P(SquaredNorm, WithinRoundingOfTheDoubleSum) {
    const auto& [n, c] = GetParam();
    auto x = random_rows(1, n, 4000 + unsigned(n), -2.0f, 2.0f);
    double exact = 0.0;
    for (auto& v : x) {
        v *= c.scale;
        // Summed after the float scaling, so the rounding of that multiplication is not charged to
        // the kernel. The product of two floats fits a double exactly.
        exact += double(v) * double(v);
    }
    const float got = tessel::squared_norm_avx2(x.data(), n);
    // The data picks the branch, not the case name: at scale 3e19 a single entry below about 0.61
    // in magnitude still has a finite square.
    if (exact > double(std::numeric_limits<float>::max())) {
        EXPECT_EQ(got, std::numeric_limits<float>::infinity());
        return;
    }
    const double ops = 2.0 * double(n);
    // For n = 8 the relative part is 16 x 2^-24, about 9.5e-7. The absolute part matters when the
    // squares are subnormal, as at scale 1e-21.
    const double tol = ops * std::ldexp(1.0, -24) * exact + ops * std::ldexp(1.0, -150);
    EXPECT_NEAR(double(got), exact, tol);
}

INSTANTIATE_TEST_SUITE_P(
    LengthsAndMagnitudes, SquaredNorm,
    ::testing::Combine(::testing::Values(1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 784),
                       ::testing::Values(NormCase{"unit", 1.0f}, NormCase{"subnormal_squares", 1e-21f},
                                         NormCase{"huge", 1e17f}, NormCase{"overflowing", 3e19f})),
    [](const auto& info) {
        // Yields names such as huge_17; gtest requires them to be unique and free of characters
        // like spaces or dashes.
        return std::get<1>(info.param).name + std::string("_") + std::to_string(std::get<0>(info.param));
    });

// A NaN or an infinity in any lane or in the tail reaches the result.
TEST(SquaredNorm, SpecialValuesReachTheResultFromEveryPosition) {
    // 37 is four blocks of eight plus a tail of five.
    const std::size_t n = 37;
    for (const float special : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()}) {
        for (std::size_t at = 0; at < n; ++at) {
            auto x = random_rows(1, n, 5000, -2.0f, 2.0f);
            x[at] = special;
            const float got = tessel::squared_norm_avx2(x.data(), n);
            // NaN compares unequal to itself, so it needs its own check. Either infinity squares
            // to positive infinity.
            if (std::isnan(special)) {
                EXPECT_TRUE(std::isnan(got)) << "position " << at;
            } else {
                EXPECT_EQ(got, std::numeric_limits<float>::infinity()) << "position " << at;
            }
        }
    }
    const float one = 1.0f;
    EXPECT_EQ(tessel::squared_norm_avx2(&one, 0), 0.0f);
}

TEST(Kernels, EmptyInputs) {
    const float x = 1.0f;
    EXPECT_EQ(l2_distance_scalar(&x, &x, 0), 0.0f);
    EXPECT_EQ(l2_distance_avx2(&x, &x, 0), 0.0f);
    // An empty vector has no direction and gets distance 1, like a zero vector. Reading the one
    // element by mistake would give 0.
    EXPECT_EQ(cosine_distance_scalar(&x, &x, 0), 1.0f);
    EXPECT_EQ(cosine_distance_avx2(&x, &x, 0), 1.0f);
}

TEST(Kernels, CosineSpecialVectors) {
    const auto a = random_rows(1, 19, 7, -2.0f, 2.0f);
    std::vector<float> zero(19, 0.0f), neg(19);
    for (std::size_t i = 0; i < a.size(); ++i) neg[i] = -a[i];
    EXPECT_EQ(cosine_distance_avx2(zero.data(), a.data(), 19), 1.0f);
    EXPECT_EQ(cosine_distance_scalar(a.data(), zero.data(), 19), 1.0f);
    EXPECT_NEAR(cosine_distance_avx2(a.data(), a.data(), 19), 0.0f, 1e-6);
    // Opposite vectors have cosine -1, hence 1 - (-1) = 2, the top of the range. The tolerance
    // absorbs rounding in the norms, while the L2 self-distance below is exact because every
    // difference is zero.
    EXPECT_NEAR(cosine_distance_avx2(a.data(), neg.data(), 19), 2.0f, 1e-6);
    EXPECT_EQ(l2_distance_avx2(a.data(), a.data(), 19), 0.0f);
}

}  // namespace
