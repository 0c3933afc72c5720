#include <gtest/gtest.h>

#include <algorithm>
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

class IntegerCodeKernels : public ::testing::TestWithParam<std::uint64_t> {};

// Exact integers: equal to a plain loop, the four-row form to the single
// call, at weights as large as the sum limit allows and codes at 0 and 255.
TEST_P(IntegerCodeKernels, EqualAPlainLoop) {
    const std::uint64_t n = GetParam();
    std::mt19937 gen(static_cast<std::uint32_t>(n + 5));
    const auto limit = static_cast<int>(std::min<std::uint64_t>(32767, 2147483647ull / 255 / n));
    std::uniform_int_distribution<int> weight(-limit, limit);
    std::vector<std::int16_t> w(n);
    for (std::int16_t& x : w) x = static_cast<std::int16_t>(weight(gen));
    std::vector<std::uint8_t> codes = random_codes(gen, 4 * n);
    // Row 2 at the extremes: every weight at the limit with the sign of
    // row 2's code pattern, all codes 255.
    for (std::uint64_t i = 0; i < n; ++i) {
        codes[2 * n + i] = 255;
        w[i] = static_cast<std::int16_t>(i % 3 == 0 ? -limit : limit);
    }
    const std::uint8_t* rows[4] = {codes.data(), codes.data() + n, codes.data() + 2 * n, codes.data() + 3 * n};
    std::int32_t four[4];
    tessel::sq8_dot_i16_x4(w.data(), rows, n, four);
    for (int r = 0; r < 4; ++r) {
        std::int64_t want = 0;
        for (std::uint64_t i = 0; i < n; ++i) want += std::int64_t{w[i]} * rows[r][i];
        EXPECT_EQ(four[r], want) << "row " << r;
        EXPECT_EQ(tessel::sq8_dot_i16(w.data(), rows[r], n), want) << "row " << r;
    }
}

// Around the blocks of thirty-two and sixteen and the tail.
INSTANTIATE_TEST_SUITE_P(Lengths, IntegerCodeKernels,
                         ::testing::Values(1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 100, 128, 784, 4096));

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
    // The decoded rows are the rows: code distances of the float form are
    // the exact ones, the integer form's within its allowance of them.
    const std::vector<float> q = {3.5f, 6.0f};
    ScalarCodes::Query prepared;
    codes.prepare(Metric::L2, q.data(), prepared);
    ASSERT_FALSE(prepared.weights.empty());
    ScalarCodes::Query plain = prepared;
    plain.weights.clear();
    for (std::uint64_t r = 0; r < n; ++r) {
        const float exact = tessel::l2_distance_scalar(q.data(), &rows[r * kDim], kDim);
        EXPECT_EQ(codes.distance(Metric::L2, plain, r), exact);
        EXPECT_NEAR(codes.distance(Metric::L2, prepared, r), exact, prepared.allowance + 0x1.0p-23 * exact);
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
    // An element without a range decodes to 0 in every row: exactly so in
    // the float form, within its allowance in the integer form.
    const std::vector<float> q = {10.0f, 3.0f};
    ScalarCodes::Query prepared;
    codes.prepare(Metric::L2, q.data(), prepared);
    EXPECT_NEAR(codes.distance(Metric::L2, prepared, 1), 9.0f, prepared.allowance + 0x1.0p-23 * 9.0);
    prepared.weights.clear();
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

// An add that stops drops the rows it coded: what is left must be what the
// kept rows alone would code to, the greatest norm (which sizes the integer
// form's allowance) and elements that lose every finite value included.
TEST(ScalarCodes, DroppingRowsLeavesTheCodesOfTheRest) {
    constexpr std::uint64_t kDim = 9, kRows = 200;
    std::mt19937 gen(4021);
    std::vector<float> rows = gaussian(gen, kDim * kRows);
    for (std::uint64_t r = 0; r < 20; ++r) rows[r * kDim + 5] = std::numeric_limits<float>::quiet_NaN();
    for (std::uint64_t i = 120 * kDim; i < rows.size(); ++i) rows[i] *= 50.0f;
    rows[60 * kDim + 2] = 30.0f;  // one row far out in an otherwise narrow range
    const std::vector<float> q = gaussian(gen, kDim);
    struct Case {
        std::uint64_t kept, added;
    };
    // Dropped rows that widen the range, that leave it alone, that held the
    // greatest norm, and that held an element's only finite values.
    for (const Case c : {Case{0, 30}, Case{10, 15}, Case{30, 40}, Case{70, 80}, Case{50, 70}, Case{100, 200}}) {
        ScalarCodes codes(kDim);
        codes.reserve(c.kept);
        codes.extend(rows.data(), c.kept);
        codes.reserve(c.added);
        codes.extend(rows.data(), c.added);
        codes.drop(rows.data(), c.kept);
        ScalarCodes fresh(kDim);
        fresh.rebuild(rows.data(), c.kept);
        ASSERT_EQ(code_bytes(codes, kDim), code_bytes(fresh, kDim)) << c.kept << " of " << c.added;
        for (std::uint64_t r = 0; r < c.kept; ++r) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(codes.error(r)), std::bit_cast<std::uint32_t>(fresh.error(r)));
        }
        for (const Metric metric : {Metric::L2, Metric::IP}) {
            EXPECT_EQ(distance_bits(codes, metric, q), distance_bits(fresh, metric, q)) << c.kept;
        }
        ScalarCodes::Query a, b;
        codes.prepare(Metric::L2, q.data(), a);
        fresh.prepare(Metric::L2, q.data(), b);
        EXPECT_EQ(a.allowance, b.allowance) << c.kept << " of " << c.added;
        EXPECT_EQ(a.terms, b.terms);
        // And it grows on as if the dropped rows had never come.
        codes.extend(rows.data(), c.added);
        fresh.extend(rows.data(), c.added);
        EXPECT_EQ(code_bytes(codes, kDim), code_bytes(fresh, kDim));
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

// The row's distance to its decoded code, in long double: what error() bounds.
long double decoded_distance(const ScalarCodes& codes, const std::vector<float>& lo, const std::vector<float>& step,
                             const float* row, std::uint64_t r, std::uint64_t dim) {
    long double sum = 0.0L;
    for (std::uint64_t i = 0; i < dim; ++i) {
        const long double d = static_cast<long double>(row[i]) -
                              (static_cast<long double>(lo[i]) + static_cast<long double>(codes.code(r)[i]) * step[i]);
        sum += d * d;
    }
    return std::sqrt(sum);
}

struct CutCase {
    const char* name;
    std::uint64_t dim;
    float scale, offset;
    // Squares far below the normal range sit inside the allowance for
    // rounding there, which then rules nothing out.
    bool rules_out;
};

// Every pair of rows (one measured as the cut, one judged by its code) for
// queries at and between stored rows: a row ruled out always measures
// strictly farther than the cut, whatever the scale (squares below the
// normal range, large offsets) or duplicated rows; and on ordinary data the
// cut does rule rows out. error() bounds the coding error it claims to.
TEST(CodedL2Cut, RulesOutOnlyRowsThatMeasureFartherThanTheCut) {
    const CutCase cases[] = {
        {"unit", 16, 1.0f, 0.0f, true},   {"odd-dim", 37, 1.0f, 0.0f, true}, {"wide", 200, 1.0f, 0.0f, true},
        {"offset", 16, 1e-3f, 1e3f, true}, {"tiny", 16, 1e-20f, 0.0f, false}, {"huge", 8, 1e15f, 0.0f, true},
        {"coarse", 24, 30.0f, -5.0f, true},
    };
    for (const CutCase& tc : cases) {
        constexpr std::uint64_t kRows = 120;
        std::mt19937 gen(static_cast<std::uint32_t>(tc.dim * 7 + 1));
        std::vector<float> rows = gaussian(gen, tc.dim * kRows, tc.scale);
        for (float& x : rows) x += tc.offset;
        // Rows 1 and 2 repeat row 0: equal exact distances are never ruled out.
        std::copy(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(tc.dim), rows.begin() + tc.dim);
        std::copy(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(tc.dim), rows.begin() + 2 * tc.dim);
        ScalarCodes codes(tc.dim);
        codes.extend(rows.data(), kRows);
        // lo and step as the codes derive them: 255 steps over [min, max].
        std::vector<float> lo(tc.dim), step(tc.dim);
        for (std::uint64_t i = 0; i < tc.dim; ++i) {
            float mn = rows[i], mx = rows[i];
            for (std::uint64_t r = 0; r < kRows; ++r) {
                mn = std::min(mn, rows[r * tc.dim + i] + 0.0f);
                mx = std::max(mx, rows[r * tc.dim + i] + 0.0f);
            }
            lo[i] = mn;
            step[i] = static_cast<float>((static_cast<double>(mx) - static_cast<double>(mn)) / 255.0);
        }
        for (std::uint64_t r = 0; r < kRows; ++r) {
            EXPECT_GE(static_cast<long double>(codes.error(r)),
                      decoded_distance(codes, lo, step, &rows[r * tc.dim], r, tc.dim))
                << tc.name << " row " << r;
        }
        std::uint64_t ruled_out = 0;
        for (std::uint64_t qi = 0; qi < 6; ++qi) {
            std::vector<float> q(rows.begin() + static_cast<std::ptrdiff_t>(qi * 5 * tc.dim),
                                 rows.begin() + static_cast<std::ptrdiff_t>((qi * 5 + 1) * tc.dim));
            if (qi % 2 == 1) {
                for (std::uint64_t i = 0; i < tc.dim; ++i) q[i] = 0.5f * (q[i] + rows[(qi + 40) * tc.dim + i]);
            }
            ScalarCodes::Query prepared;
            codes.prepare(Metric::L2, q.data(), prepared);
            ASSERT_FALSE(prepared.weights.empty()) << tc.name;
            // The integer form, then the float form (without weights).
            for (const bool integer : {true, false}) {
                if (!integer) prepared.weights.clear();
                const tessel::detail::CodedL2Cut cut(tc.dim, prepared);
                std::vector<float> exact(kRows), coded(kRows);
                for (std::uint64_t r = 0; r < kRows; ++r) {
                    exact[r] = tessel::l2_distance_avx2(q.data(), &rows[r * tc.dim], tc.dim);
                    coded[r] = codes.distance(Metric::L2, prepared, r);
                }
                for (std::uint64_t a = 0; a < kRows; ++a) {
                    for (std::uint64_t b = 0; b < kRows; ++b) {
                        if (!cut.behind(coded[b], codes.error(b), exact[a])) continue;
                        ++ruled_out;
                        EXPECT_GT(exact[b], exact[a])
                            << tc.name << (integer ? " integer" : " float") << " query " << qi << " rows " << b
                            << " behind " << a;
                    }
                }
            }
        }
        if (tc.rules_out) {
            EXPECT_GT(ruled_out, 0u) << tc.name;
        }
    }
}

// The integer form's distance against |(q - lo) - c * step|^2 in long
// double: within the allowance it claims, at scales where the weights'
// rounding, the norms' rounding or cancellation dominate.
TEST(ScalarCodes, IntegerFormStaysWithinItsAllowance) {
    const CutCase cases[] = {
        {"unit", 16, 1.0f, 0.0f, true},     {"blocks", 48, 1.0f, 0.0f, true}, {"wide", 784, 1.0f, 0.0f, true},
        {"offset", 16, 1e-3f, 1e3f, true},  {"tiny", 16, 1e-20f, 0.0f, true}, {"huge", 8, 1e15f, 0.0f, true},
    };
    for (const CutCase& tc : cases) {
        constexpr std::uint64_t kRows = 60;
        std::mt19937 gen(static_cast<std::uint32_t>(tc.dim + 99));
        std::vector<float> rows = gaussian(gen, tc.dim * kRows, tc.scale);
        for (float& x : rows) x += tc.offset;
        ScalarCodes codes(tc.dim);
        codes.extend(rows.data(), kRows);
        std::vector<float> step(tc.dim);
        for (std::uint64_t i = 0; i < tc.dim; ++i) {
            float mn = rows[i], mx = rows[i];
            for (std::uint64_t r = 0; r < kRows; ++r) {
                mn = std::min(mn, rows[r * tc.dim + i]);
                mx = std::max(mx, rows[r * tc.dim + i]);
            }
            step[i] = static_cast<float>((static_cast<double>(mx) - static_cast<double>(mn)) / 255.0);
        }
        std::vector<float> q = gaussian(gen, tc.dim, tc.scale);
        for (float& x : q) x += tc.offset;
        for (const Metric metric : {Metric::L2, Metric::IP}) {
            ScalarCodes::Query prepared;
            codes.prepare(metric, q.data(), prepared);
            ASSERT_FALSE(prepared.weights.empty()) << tc.name;
            ScalarCodes::Query plain = prepared;
            plain.weights.clear();
            for (std::uint64_t r = 0; r < kRows; ++r) {
                const float got = codes.distance(metric, prepared, r);
                if (metric == Metric::IP) {
                    // No allowance is claimed here: the two forms agree as
                    // closely as the weights' 15 bits let them.
                    const float want = codes.distance(metric, plain, r);
                    double scale = 0.0;
                    for (std::uint64_t i = 0; i < tc.dim; ++i) scale += std::fabs(q[i] * step[i]) * 255.0;
                    EXPECT_NEAR(got, want, 1e-3 * scale + 1e-5 * (std::fabs(want) + 1.0)) << tc.name << " row " << r;
                    continue;
                }
                long double want = 0.0L;
                for (std::uint64_t i = 0; i < tc.dim; ++i) {
                    const long double d = static_cast<long double>(prepared.terms[i]) -
                                          static_cast<long double>(codes.code(r)[i]) * step[i];
                    want += d * d;
                }
                EXPECT_LE(std::fabs(static_cast<long double>(got) - want),
                          static_cast<long double>(prepared.allowance + 0x1.0p-23 * std::fabs(got)))
                    << tc.name << " row " << r;
            }
        }
    }
}

TEST(CodedL2Cut, RowsOrCutsThatAreNotFiniteAreNeverRuledOut) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> rows = {0.0f, 0.0f, 10.0f, 10.0f, nan, 1.0f, kInf, 2.0f};
    ScalarCodes codes(2);
    codes.extend(rows.data(), 4);
    EXPECT_EQ(codes.error(0), 0.0f);
    EXPECT_TRUE(std::isnan(codes.error(2)));
    EXPECT_TRUE(std::isinf(codes.error(3)));
    const std::vector<float> q = {0.0f, 0.0f};
    ScalarCodes::Query prepared;
    codes.prepare(Metric::L2, q.data(), prepared);
    const tessel::detail::CodedL2Cut cut(2, prepared);
    // Row 1 lies at 200 from the query, row 0 at 0.
    EXPECT_TRUE(cut.behind(codes.distance(Metric::L2, prepared, 1), codes.error(1), 0.0f));
    for (const float bad_cut : {nan, kInf}) EXPECT_FALSE(cut.behind(200.0f, 0.0f, bad_cut));
    for (const float bad_coded : {nan, kInf}) EXPECT_FALSE(cut.behind(bad_coded, 0.0f, 0.0f));
    for (const std::uint64_t r : {2u, 3u}) {
        EXPECT_FALSE(cut.behind(codes.distance(Metric::L2, prepared, r), codes.error(r), 0.0f)) << "row " << r;
    }
}

}  // namespace
