// The shared numerics of engine/core: the BLAS entry, the bounded top-k
// collector and the size arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/blas.h"
#include "engine/core/parallel.h"
#include "engine/core/sizes.h"
#include "engine/core/top_k.h"

namespace {

using tessel::detail::BoundedTopK;
using tessel::detail::gemm_abt;
using tessel::detail::reserve_geometric;
using tessel::detail::saturating_mul;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTooBig = std::uint64_t{INT_MAX} + 1;

// Small integers: every product and sum is exact in float, whatever order
// BLAS sums in, so the plain triple loop is an exact oracle.
TEST(GemmAbt, MatchesThePlainProductWithStrides) {
    const std::uint64_t m = 5, n = 7, d = 9, lda = 11, ldb = 10, ldc = 8;
    std::mt19937 gen(4);
    std::uniform_int_distribution<int> small(-8, 8);
    std::vector<float> a(m * lda), b(n * ldb), c(m * ldc, -1.0f);
    for (float& v : a) v = static_cast<float>(small(gen));
    for (float& v : b) v = static_cast<float>(small(gen));
    gemm_abt(m, n, d, a.data(), lda, b.data(), ldb, c.data(), ldc);
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            float want = 0.0f;
            for (std::uint64_t k = 0; k < d; ++k) want += a[i * lda + k] * b[j * ldb + k];
            EXPECT_EQ(c[i * ldc + j], want) << i << "," << j;
        }
        for (std::uint64_t j = n; j < ldc; ++j) EXPECT_EQ(c[i * ldc + j], -1.0f) << "padding written";
    }
}

// The spread product writes every element of C exactly once and nothing
// else, for every split, thread count and row count around the block sizes
// (tails of one row, fewer rows than threads, more work than one block).
// Small integers again keep the plain loop an exact oracle.
TEST(ParallelGemmAbt, EveryElementOnceForEveryBlocking) {
    struct Case {
        std::uint64_t m, n, d;
        tessel::detail::GemmSplit split;
    };
    const Case cases[] = {{1, 3, 5, tessel::detail::GemmSplit::a_rows},
                          {3, 1, 5, tessel::detail::GemmSplit::b_rows},
                          {129, 7, 9, tessel::detail::GemmSplit::a_rows},
                          {7, 257, 9, tessel::detail::GemmSplit::b_rows},
                          {1000, 3, 40000, tessel::detail::GemmSplit::a_rows},
                          {5, 1001, 30000, tessel::detail::GemmSplit::b_rows}};
    const std::uint64_t threads_before = tessel::num_threads();
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> small(-2, 2);
    for (const Case& t : cases) {
        const std::uint64_t ldc = t.n + 1;
        std::vector<float> a(t.m * t.d), b(t.n * t.d);
        for (float& v : a) v = static_cast<float>(small(gen));
        for (float& v : b) v = static_cast<float>(small(gen));
        std::vector<float> want(t.m * ldc, -1.0f);
        for (std::uint64_t i = 0; i < t.m; ++i) {
            for (std::uint64_t j = 0; j < t.n; ++j) {
                float sum = 0.0f;
                for (std::uint64_t k = 0; k < t.d; ++k) sum += a[i * t.d + k] * b[j * t.d + k];
                want[i * ldc + j] = sum;
            }
        }
        for (const std::uint64_t threads : {1, 2, 3, 8}) {
            tessel::set_num_threads(threads);
            std::vector<float> c(t.m * ldc, -1.0f);
            tessel::detail::parallel_gemm_abt(t.m, t.n, t.d, a.data(), t.d, b.data(), t.d, c.data(), ldc, t.split);
            EXPECT_EQ(c, want) << t.m << "x" << t.n << "x" << t.d << " on " << threads << " threads";
        }
    }
    tessel::set_num_threads(threads_before);
}

struct Sizes {
    std::uint64_t m, n, d, lda, ldb, ldc;
};

class GemmAbtRefuses : public ::testing::TestWithParam<Sizes> {};

// Any size past the 32-bit interface is refused with the k-means message
// before BLAS sees it: the output is left as it was.
TEST_P(GemmAbtRefuses, SizesPastTheInterface) {
    const Sizes s = GetParam();
    std::vector<float> a(16, 1.0f), b(16, 1.0f), c(16, -1.0f);
    try {
        gemm_abt(s.m, s.n, s.d, a.data(), s.lda, b.data(), s.ldb, c.data(), s.ldc);
        FAIL() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "assign_nearest: size exceeds the 32-bit BLAS interface");
    }
    EXPECT_EQ(c, std::vector<float>(16, -1.0f));
}

INSTANTIATE_TEST_SUITE_P(EachSize, GemmAbtRefuses,
                         ::testing::Values(Sizes{kTooBig, 1, 1, 1, 1, 1}, Sizes{1, kTooBig, 1, 1, 1, 1},
                                           Sizes{1, 1, kTooBig, 1, 1, 1}, Sizes{1, 1, 1, kTooBig, 1, 1},
                                           Sizes{1, 1, 1, 1, kTooBig, 1}, Sizes{1, 1, 1, 1, 1, kTooBig}));

TEST(BlasInt, RefusesPastIntMaxOnly) {
    EXPECT_EQ(tessel::detail::blas_int(INT_MAX), INT_MAX);
    EXPECT_THROW(tessel::detail::blas_int(kTooBig), std::length_error);
}

// Values with many ties, as (value, position). Under a total order the
// collector keeps exactly the sorted prefix, in order; under the value alone
// it keeps the same values, whichever of the tied positions.
using Pair = std::pair<int, int>;
struct FirstLess {
    bool operator()(const Pair& a, const Pair& b) const noexcept { return a.first < b.first; }
};

class BoundedTopKMatchesSort : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BoundedTopKMatchesSort, OnValuesWithTies) {
    const std::uint64_t k = GetParam();
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> few(0, 20);
    std::vector<Pair> offered;
    for (int i = 0; i < 300; ++i) offered.emplace_back(few(gen), i);
    std::vector<Pair> want = offered;
    std::sort(want.begin(), want.end());
    want.resize(std::min<std::size_t>(k, want.size()));

    BoundedTopK<Pair, std::less<Pair>> total(k);
    BoundedTopK<Pair, FirstLess> by_value(k);
    for (const Pair& p : offered) {
        total.offer(p);
        by_value.offer(p);
    }
    EXPECT_EQ(total.take_sorted(), want);
    std::vector<int> values, want_values;
    for (const Pair& p : by_value.take_sorted()) values.push_back(p.first);
    for (const Pair& p : want) want_values.push_back(p.first);
    EXPECT_EQ(values, want_values);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BoundedTopKMatchesSort, ::testing::Values(1, 2, 7, 64, 299, 300, 1000));

TEST(BoundedTopK, ResetServesAnotherRound) {
    BoundedTopK<float, std::less<float>> top(2);
    for (float v : {5.0f, 1.0f, 3.0f}) top.offer(v);
    EXPECT_TRUE(top.full());
    EXPECT_EQ(top.worst(), 3.0f);
    top.reset(3);
    EXPECT_FALSE(top.full());
    for (float v : {9.0f, 8.0f, 7.0f, 6.0f}) top.offer(v);
    EXPECT_EQ(top.take_sorted(), (std::vector<float>{6.0f, 7.0f, 8.0f}));
}

struct Product {
    std::uint64_t a, b, want;
};

class SaturatingMul : public ::testing::TestWithParam<Product> {};

TEST_P(SaturatingMul, ExactOrLargest) {
    const Product p = GetParam();
    EXPECT_EQ(saturating_mul(p.a, p.b), p.want);
    EXPECT_EQ(saturating_mul(p.b, p.a), p.want);
}

INSTANTIATE_TEST_SUITE_P(
    Products, SaturatingMul,
    ::testing::Values(Product{0, kU64Max, 0}, Product{1, kU64Max, kU64Max}, Product{3, 5, 15},
                      Product{std::uint64_t{1} << 32, std::uint64_t{1} << 32, kU64Max},
                      Product{0xFFFFFFFFull, 0x100000001ull, kU64Max},  // exactly 2^64 - 1: fits
                      Product{kU64Max / 2 + 1, 2, kU64Max}, Product{kU64Max / 2, 2, kU64Max - 1}));

TEST(ReserveGeometric, AtLeastDoublesAndNeverShrinks) {
    std::vector<int> v;
    reserve_geometric(v, 10);
    EXPECT_GE(v.capacity(), 10u);
    const std::size_t first = v.capacity();
    reserve_geometric(v, first + 1);
    EXPECT_GE(v.capacity(), 2 * first);
    const std::size_t second = v.capacity();
    reserve_geometric(v, 1);
    EXPECT_EQ(v.capacity(), second);
}

}  // namespace
