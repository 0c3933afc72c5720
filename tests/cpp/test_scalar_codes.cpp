#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/metric.h"
#include "engine/quant/scalar_codes.h"

// The eight-bit codes a graph walk reads: the kernels against plain loops,
// and codes kept while rows arrive against codes made from all rows at once.
namespace {

using tessel::Metric;
using tessel::detail::ScalarCodes;

std::vector<float> gaussian(std::mt19937& gen, std::uint64_t n, float scale = 1.0f) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<std::uint8_t> random_codes(std::mt19937& gen, std::uint64_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> v(n);
    for (std::uint8_t& c : v) c = static_cast<std::uint8_t>(byte(gen));
    return v;
}

class CodeKernels : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CodeKernels, MatchAPlainLoopAndTheirFourRowForms) {
    const std::uint64_t n = GetParam();
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    const std::vector<float> terms = gaussian(gen, n), step = gaussian(gen, n, 0.02f);
    const std::vector<std::uint8_t> codes = random_codes(gen, 4 * n);
    const std::uint8_t* rows[4] = {codes.data(), codes.data() + n, codes.data() + 2 * n, codes.data() + 3 * n};
    float l2[4], dot[4];
    tessel::sq8_l2_distance_x4(terms.data(), step.data(), rows, n, l2);
    tessel::sq8_inner_product_x4(terms.data(), rows, n, dot);
    for (int r = 0; r < 4; ++r) {
        double want_l2 = 0.0, want_dot = 0.0, scale = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double c = rows[r][i];
            const double d = terms[i] - c * step[i];
            want_l2 += d * d;
            want_dot += terms[i] * c;
            scale += std::fabs(terms[i] * c);
        }
        EXPECT_NEAR(l2[r], want_l2, 1e-5 * want_l2) << "row " << r;
        EXPECT_NEAR(dot[r], want_dot, 1e-5 * scale + 1e-6) << "row " << r;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(l2[r]),
                  std::bit_cast<std::uint32_t>(tessel::sq8_l2_distance(terms.data(), step.data(), rows[r], n)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dot[r]),
                  std::bit_cast<std::uint32_t>(tessel::sq8_inner_product(terms.data(), rows[r], n)));
    }
}

// Around the blocks of sixteen and eight and the tail.
INSTANTIATE_TEST_SUITE_P(Lengths, CodeKernels, ::testing::Values(1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 100, 784));

std::vector<std::uint8_t> code_bytes(const ScalarCodes& codes, std::uint64_t dim) {
    if (codes.coded() == 0) return {};
    return {codes.code(0), codes.code(0) + codes.coded() * dim};
}

std::vector<std::uint32_t> distance_bits(const ScalarCodes& codes, Metric metric, const std::vector<float>& q) {
    ScalarCodes::Query prepared;
    codes.prepare(metric, q.data(), prepared);
    std::vector<std::uint32_t> out;
    for (std::uint64_t r = 0; r < codes.coded(); ++r) {
        out.push_back(std::bit_cast<std::uint32_t>(codes.distance(metric, prepared, r)));
    }
    return out;
}

TEST(ScalarCodes, RowsOnTheGridCodeExactly) {
    // Element 0 spans [-2, 61.75] in steps of 0.25, element 1 is constant.
    constexpr std::uint64_t kDim = 2;
    std::vector<float> rows;
    for (int c = 0; c <= 255; c += 5) rows.insert(rows.end(), {-2.0f + 0.25f * static_cast<float>(c), 7.0f});
    rows.insert(rows.end(), {61.75f, 7.0f});
    const std::uint64_t n = rows.size() / kDim;
    ScalarCodes codes(kDim);
    codes.extend(rows.data(), n);
    ASSERT_EQ(codes.coded(), n);
    for (std::uint64_t r = 0; r < n; ++r) {
        EXPECT_EQ(codes.code(r)[0], static_cast<std::uint8_t>(r + 1 == n ? 255 : 5 * r)) << "row " << r;
        EXPECT_EQ(codes.code(r)[1], 0) << "row " << r;
    }
    // The decoded rows are the rows: code distances are the exact ones.
    const std::vector<float> q = {3.5f, 6.0f};
    ScalarCodes::Query prepared;
    codes.prepare(Metric::L2, q.data(), prepared);
    for (std::uint64_t r = 0; r < n; ++r) {
        EXPECT_EQ(codes.distance(Metric::L2, prepared, r), tessel::l2_distance_scalar(q.data(), &rows[r * kDim], kDim));
    }
}

TEST(ScalarCodes, NonFiniteValuesGetFixedCodesAndLeaveTheRangeAlone) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Element 0: range [0, 10]; element 1: no finite value at all.
    const std::vector<float> rows = {0.0f, nan, 10.0f, kInf, nan, -kInf, kInf, nan, -kInf, kInf, 4.0f, nan};
    ScalarCodes codes(2);
    codes.extend(rows.data(), 6);
    const std::vector<std::uint8_t> want = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 102, 0};
    EXPECT_EQ(code_bytes(codes, 2), want);
    // An element without a range decodes to 0 in every row.
    const std::vector<float> q = {10.0f, 3.0f};
    ScalarCodes::Query prepared;
    codes.prepare(Metric::L2, q.data(), prepared);
    EXPECT_EQ(codes.distance(Metric::L2, prepared, 1), 9.0f);
}

TEST(ScalarCodes, CodesKeptWhileRowsArriveEqualCodesMadeAtOnce) {
    constexpr std::uint64_t kDim = 13, kRows = 300;
    std::mt19937 gen(1907);
    std::vector<float> rows = gaussian(gen, kDim * kRows);
    // Later rows widen the range; some elements are not finite, some are -0.
    for (std::uint64_t i = 100 * kDim; i < rows.size(); ++i) rows[i] *= 3.0f;
    rows[7] = -0.0f;
    rows[3 * kDim + 2] = std::numeric_limits<float>::quiet_NaN();
    rows[150 * kDim + 4] = std::numeric_limits<float>::infinity();
    const std::vector<float> q = gaussian(gen, kDim);

    ScalarCodes kept(kDim);
    for (const std::uint64_t count : {1u, 10u, 11u, 100u, 140u, 300u}) {
        kept.reserve(count);
        kept.extend(rows.data(), count);
        ScalarCodes fresh(kDim);
        fresh.rebuild(rows.data(), count);
        ASSERT_EQ(code_bytes(kept, kDim), code_bytes(fresh, kDim)) << count << " rows";
        for (const Metric metric : {Metric::L2, Metric::IP}) {
            EXPECT_EQ(distance_bits(kept, metric, q), distance_bits(fresh, metric, q)) << count << " rows";
        }
    }
}

TEST(ScalarCodes, CodeDistancesTrackExactOnes) {
    constexpr std::uint64_t kDim = 16, kRows = 200;
    std::mt19937 gen(77);
    const std::vector<float> rows = gaussian(gen, kDim * kRows), q = gaussian(gen, kDim);
    ScalarCodes codes(kDim);
    codes.extend(rows.data(), kRows);
    for (const Metric metric : {Metric::L2, Metric::IP}) {
        ScalarCodes::Query prepared;
        codes.prepare(metric, q.data(), prepared);
        for (std::uint64_t r = 0; r < kRows; ++r) {
            const float exact = tessel::metric_distance(metric, q.data(), &rows[r * kDim], kDim);
            // Each element is off by at most half a step of about 6 / 255.
            EXPECT_NEAR(codes.distance(metric, prepared, r), exact, 0.15f + 0.02f * std::fabs(exact)) << "row " << r;
        }
    }
}

}  // namespace
