// The 4-bit scan's parts: the packed layout, the byte-shuffle sums and the
// certified lower bound of a quantized table, alone or of two joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "engine/index/id_map.h"
#include "engine/ivf/fast_scan.h"
#include "engine/ivf/inverted_list.h"
#include "engine/ivf/packed_codes.h"
#include "engine/ivf/scan_buffer.h"

namespace {

using tessel::detail::PackedCodes;
using tessel::detail::QuantizedTable;

std::vector<std::uint8_t> random_codes(std::uint64_t count, std::uint64_t m, std::uint64_t ksub, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(ksub) - 1);
    std::vector<std::uint8_t> codes(count * m);
    for (auto& c : codes) c = static_cast<std::uint8_t>(pick(gen));
    return codes;
}

// -- layout -------------------------------------------------------------------

struct Shape {
    std::uint64_t m, count;
};

class PackedLayout : public ::testing::TestWithParam<Shape> {};

// Byte t of subspace i's 16 bytes in block b holds entry 32b + t in its low
// nibble and entry 32b + 16 + t in its high one; odd m gets an all-zero
// subspace, and the last block zero codes past the end.
TEST_P(PackedLayout, BytesFollowTheShuffleLayoutAndUnpackToTheCodes) {
    const auto [m, count] = GetParam();
    const auto codes = random_codes(count, m, 16, static_cast<unsigned>(m * 1000 + count));
    const PackedCodes bulk(m, codes.data(), count);
    PackedCodes grown;
    for (std::uint64_t j = 0; j < count; ++j) {
        grown.reserve(m, j + 1);
        grown.append(codes.data() + j * m);
    }
    const std::uint64_t padded = m + (m & 1);
    ASSERT_EQ(bulk.blocks(), (count + 31) / 32);
    ASSERT_EQ(bulk.block_bytes(), padded * 16);
    for (const PackedCodes* p : {&bulk, static_cast<const PackedCodes*>(&grown)}) {
        EXPECT_EQ(p->size(), count);
        EXPECT_EQ(p->unpacked(), codes);
        for (std::uint64_t b = 0; b < p->blocks(); ++b) {
            for (std::uint64_t i = 0; i < padded; ++i) {
                for (std::uint64_t t = 0; t < 16; ++t) {
                    const auto code_of = [&](std::uint64_t j) -> int {
                        return (i < m && j < count) ? codes[j * m + i] : 0;
                    };
                    const int byte = p->block(b)[i * 16 + t];
                    ASSERT_EQ(byte & 0x0f, code_of(32 * b + t)) << "block " << b << " subspace " << i << " byte " << t;
                    ASSERT_EQ(byte >> 4, code_of(32 * b + 16 + t)) << "block " << b << " subspace " << i << " byte " << t;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackedLayout,
                         ::testing::Values(Shape{1, 1}, Shape{2, 15}, Shape{3, 16}, Shape{4, 17}, Shape{7, 31},
                                           Shape{8, 32}, Shape{9, 33}, Shape{56, 100}, Shape{112, 64}));

// -- kernels ------------------------------------------------------------------

class BlockSums : public ::testing::TestWithParam<std::uint64_t> {};

// The sums and survivor masks of the shuffle kernel, and the survivors of the
// fine level, against a plain loop over the unpacked codes, with luts of full
// bytes (the largest sums).
TEST_P(BlockSums, MatchAPlainLoop) {
    const std::uint64_t m = GetParam(), padded = m + (m & 1);
    std::mt19937 gen(static_cast<unsigned>(m));
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> lut(padded * 16, 0);
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t c = 0; c < 16; ++c) lut[i * 16 + c] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : byte(gen));
    }
    std::vector<std::uint8_t> fine(padded * 16, 0);
    for (std::uint64_t x = 0; x < m * 16; ++x) fine[x] = static_cast<std::uint8_t>(x % 5 == 0 ? 255 : byte(gen));
    const std::uint64_t count = 64;
    const auto codes = random_codes(count, m, 16, static_cast<unsigned>(m + 7));
    const PackedCodes packed(m, codes.data(), count);
    for (std::uint64_t b = 0; b < packed.blocks(); ++b) {
        std::uint16_t sums[32];
        tessel::detail::block_sums(packed.block(b), padded / 2, lut.data(), sums);
        std::vector<std::int32_t> expected(32, 0);
        for (std::uint64_t t = 0; t < 32; ++t) {
            for (std::uint64_t i = 0; i < m; ++i) expected[t] += lut[i * 16 + codes[(32 * b + t) * m + i]];
            ASSERT_EQ(sums[t], expected[t]) << "entry " << 32 * b + t;
        }
        // A second table of full bytes: the fine sums of up to 128 subspaces.
        std::vector<std::int32_t> fine_sum(32, 0);
        for (std::uint64_t t = 0; t < 32; ++t) {
            for (std::uint64_t i = 0; i < m; ++i) fine_sum[t] += fine[i * 16 + codes[(32 * b + t) * m + i]];
        }
        const auto [least, most] = std::minmax_element(expected.begin(), expected.end());
        for (const std::int32_t limit : {1, *least, *least + 1, (*least + *most) / 2, *most, *most + 1}) {
            if (limit < 1) continue;
            std::uint32_t want = 0;
            for (std::uint64_t t = 0; t < 32; ++t) want |= expected[t] < limit ? 1u << t : 0u;
            EXPECT_EQ(tessel::detail::block_survivors(packed.block(b), padded / 2, lut.data(), limit), want)
                << "limit " << limit;
            std::uint16_t kept[32];
            ASSERT_EQ(tessel::detail::block_survivors(packed.block(b), padded / 2, lut.data(), limit, kept), want);
            for (std::uint64_t t = 0; t < 32; ++t) ASSERT_EQ(kept[t], expected[t]) << "entry " << 32 * b + t;
            // Fine limits at and around each entry's combined sum, with a
            // mask of every other entry: bits outside it stay clear.
            for (std::uint64_t t = 0; t < 32; t += 5) {
                const std::int32_t combined = 256 * expected[t] + fine_sum[t];
                for (const std::int32_t fine_limit : {combined - 1, combined, combined + 1}) {
                    std::uint32_t fine_want = 0;
                    for (std::uint64_t e = 0; e < 32; ++e) {
                        fine_want |= (e % 2 == 0 && 256 * expected[e] + fine_sum[e] < fine_limit) ? 1u << e : 0u;
                    }
                    EXPECT_EQ(tessel::detail::fine_survivors(packed.block(b), padded / 2, fine.data(), kept,
                                                             0x55555555u, fine_limit),
                              fine_want)
                        << "limit " << limit << " fine limit " << fine_limit;
                }
            }
        }
    }
}

// Around the register width (two subspaces a load) and up to the most
// subspaces whose byte sums still fit 15 bits at 255 a byte.
INSTANTIATE_TEST_SUITE_P(Subspaces, BlockSums, ::testing::Values(1, 2, 3, 15, 16, 17, 56, 112, 128));

// -- the certified bound ------------------------------------------------------

// The float sum over subspaces in order, from 0, as the plain scan forms it.
float plain_sum(const std::vector<float>& table, const std::uint8_t* code, std::uint64_t m, std::uint64_t ksub) {
    float s = 0.0f;
    for (std::uint64_t i = 0; i < m; ++i) s += table[i * ksub + code[i]];
    return s;
}

struct BoundCase {
    const char* name;
    std::uint64_t m, ksub;
    float scale;      // entries are scale x N(0, 1) x a per-row spread
    float shift;      // plus shift x scale: large offsets against small spreads
};

std::ostream& operator<<(std::ostream& os, const BoundCase& c) { return os << c.name; }

const auto kBoundCases = ::testing::Values(
    BoundCase{"unit", 8, 16, 1.0f, 0.0f}, BoundCase{"m56", 56, 16, 1.0f, 3.0f},
    BoundCase{"m112", 112, 16, 1.0f, 0.5f}, BoundCase{"odd_m", 7, 16, 1.0f, 0.0f},
    BoundCase{"ksub3", 9, 3, 1.0f, 1.0f}, BoundCase{"ksub11_m300", 300, 11, 1.0f, 0.0f},
    BoundCase{"offset_dominates", 64, 16, 1.0f, 4000.0f}, BoundCase{"tiny", 32, 16, 1e-28f, 1.0f},
    BoundCase{"huge", 112, 16, 1e27f, 2.0f}, BoundCase{"many_subspaces", 1000, 16, 1.0f, 0.0f});

class CertifiedBound : public ::testing::TestWithParam<BoundCase> {};

// For random codes and for the codes every subspace of which the quantized
// table overstates most, lower_bound(Q) never exceeds the plain float sum
// (nor the exact sum), and stays within the quantization's reach of it; so
// with the fine level, fine_lower_bound(256 Q + F), within 256 times less.
TEST_P(CertifiedBound, NeverExceedsThePlainSum) {
    const BoundCase c = GetParam();
    std::mt19937 gen(static_cast<unsigned>(c.m * 31 + c.ksub));
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> spread(0.01f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> table(c.m * c.ksub);
        for (std::uint64_t i = 0; i < c.m; ++i) {
            const float row = spread(gen);
            for (std::uint64_t k = 0; k < c.ksub; ++k) table[i * c.ksub + k] = c.scale * (c.shift + row * normal(gen));
        }
        QuantizedTable q;
        ASSERT_TRUE(tessel::detail::quantize_table(table.data(), c.m, c.ksub, q));
        ASSERT_GT(q.delta, 0.0f);
        auto codes = random_codes(200, c.m, c.ksub, static_cast<unsigned>(trial));
        // The worst code: in each subspace the entry quantization overstates most.
        std::vector<std::uint8_t> worst(c.m);
        for (std::uint64_t i = 0; i < c.m; ++i) {
            const float* row = table.data() + i * c.ksub;
            const double low = *std::min_element(row, row + c.ksub);
            double most = -std::numeric_limits<double>::infinity();
            for (std::uint64_t k = 0; k < c.ksub; ++k) {
                const double over = low + double{q.delta} * q.lut[i * 16 + k] - row[k];
                if (over > most) most = over, worst[i] = static_cast<std::uint8_t>(k);
            }
        }
        codes.insert(codes.end(), worst.begin(), worst.end());
        // And the code the two levels together overstate most.
        const bool fine = c.m <= tessel::detail::kFineMaxSubspaces;
        ASSERT_EQ(q.fine.size(), fine ? q.lut.size() : 0u);
        if (fine) {
            for (std::uint64_t i = 0; i < c.m; ++i) {
                const float* row = table.data() + i * c.ksub;
                const double low = *std::min_element(row, row + c.ksub);
                double most = -std::numeric_limits<double>::infinity();
                for (std::uint64_t k = 0; k < c.ksub; ++k) {
                    const double over = low + double{q.delta} * q.lut[i * 16 + k] +
                                        double{q.fine_delta} * q.fine[i * 16 + k] - row[k];
                    if (over > most) most = over, worst[i] = static_cast<std::uint8_t>(k);
                }
            }
            codes.insert(codes.end(), worst.begin(), worst.end());
        }
        for (std::uint64_t j = 0; j < codes.size() / c.m; ++j) {
            const std::uint8_t* code = codes.data() + j * c.m;
            std::int32_t sum_q = 0, sum_f = 0;
            double exact = 0.0;
            for (std::uint64_t i = 0; i < c.m; ++i) {
                sum_q += q.lut[i * 16 + code[i]];
                if (fine) sum_f += q.fine[i * 16 + code[i]];
                exact += table[i * c.ksub + code[i]];
            }
            ASSERT_LE(sum_q, q.top);
            const float bound = q.lower_bound(sum_q), s = plain_sum(table, code, c.m, c.ksub);
            ASSERT_LE(bound, s) << "trial " << trial << " code " << j;
            ASSERT_LE(double{bound}, exact) << "trial " << trial << " code " << j;
            // Useful, not merely valid: within about one step per subspace.
            ASSERT_LE(double{s} - bound, (1.5 * c.m + 2) * q.delta + 1e-3 * std::fabs(exact))
                << "trial " << trial << " code " << j;
            if (!fine) continue;
            const float fine_bound = q.fine_lower_bound(256 * sum_q + sum_f);
            ASSERT_EQ(q.fine_lower_bound(256 * sum_q), bound) << "trial " << trial << " code " << j;
            ASSERT_LE(fine_bound, s) << "trial " << trial << " code " << j;
            ASSERT_LE(double{fine_bound}, exact) << "trial " << trial << " code " << j;
            ASSERT_LE(double{s} - fine_bound, (1.5 * c.m + 2) * q.fine_delta + 1e-3 * std::fabs(exact))
                << "trial " << trial << " code " << j;
        }
    }
}

// The precomputed scan forms and quantizes its table in one pass: the same
// table and quantization as forming it, then quantizing it. And top is the
// largest sum any code can reach.
TEST_P(CertifiedBound, OnePassAssemblyEqualsTheTwoSteps) {
    const BoundCase c = GetParam();
    std::mt19937 gen(static_cast<unsigned>(c.m * 17 + c.ksub));
    std::normal_distribution<float> normal;
    const std::uint64_t size = c.m * c.ksub;
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<float> terms(size), inner(size);
        for (std::uint64_t x = 0; x < size; ++x) {
            terms[x] = c.scale * (c.shift + normal(gen));
            inner[x] = c.scale * normal(gen);
        }
        const float dc = c.scale * (c.shift + 2.0f + std::fabs(normal(gen)));
        std::vector<float> two_steps(size), one_pass(size, -1.0f);
        tessel::detail::assemble_table(terms.data(), inner.data(), dc, c.m, c.ksub, two_steps.data());
        QuantizedTable a, b;
        const bool a_ok = tessel::detail::quantize_table(two_steps.data(), c.m, c.ksub, a);
        const bool b_ok =
            tessel::detail::assemble_and_quantize(terms.data(), inner.data(), dc, c.m, c.ksub, one_pass.data(), b);
        ASSERT_TRUE(a_ok) << "trial " << trial;
        ASSERT_EQ(a_ok, b_ok) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(two_steps.data(), one_pass.data(), size * sizeof(float))) << "trial " << trial;
        EXPECT_EQ(a.lut, b.lut);
        EXPECT_EQ(a.fine, b.fine);
        EXPECT_EQ(a.fine_delta, b.fine_delta);
        EXPECT_EQ(a.delta, b.delta);
        EXPECT_EQ(a.base, b.base);
        EXPECT_EQ(a.top, b.top);
        std::int32_t top = 0;
        for (std::uint64_t i = 0; i < c.m; ++i) {
            top += *std::max_element(a.lut.begin() + i * 16, a.lut.begin() + i * 16 + 16);
        }
        EXPECT_EQ(a.top, top) << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, CertifiedBound, kBoundCases, ::testing::PrintToStringParamName());

// Entries the quantization represents exactly, added to a partial sum so
// large that every addition rounds away: the float sum falls short of the
// exact one by far more than any quantization error, and the bound must
// count that loss.
TEST(CertifiedBound, CoversAdditionsLostToRounding) {
    const std::uint64_t m = 33, ksub = 16;
    std::vector<float> table(m * ksub);
    for (std::uint64_t k = 0; k < ksub; ++k) table[k] = 16777216.0f;  // 2^24: its ulp is 2
    for (std::uint64_t i = 1; i < m; ++i) {
        for (std::uint64_t k = 0; k < ksub; ++k) table[i * ksub + k] = 0.0625f * static_cast<float>(k);
    }
    QuantizedTable q;
    ASSERT_TRUE(tessel::detail::quantize_table(table.data(), m, ksub, q));
    std::vector<std::uint8_t> code(m, 15);  // 0.9375 a subspace, each lost
    std::int32_t sum_q = 0;
    for (std::uint64_t i = 0; i < m; ++i) sum_q += q.lut[i * 16 + code[i]];
    const float s = plain_sum(table, code.data(), m, ksub);
    ASSERT_EQ(s, 16777216.0f);
    EXPECT_LE(q.lower_bound(sum_q), s);
}

// Tables the bound does not cover are left to the plain scan.
TEST(CertifiedBound, RefusesTablesItCannotCertify) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float value;  // put in entry (1, 5) of an otherwise ordinary table
        float fill;   // every other entry: fill + (entry index) x 1e-3
    } cases[] = {{"nan", nan, 1.0f},        {"inf", inf, 1.0f},          {"minus_inf", -inf, 1.0f},
                 {"overflowing_sum", 3e38f, 1.0f}, {"constant", 2.0f, 2.0f}, {"subnormal_spread", 1e-40f, 0.0f}};
    for (const auto& c : cases) {
        for (const std::uint64_t ksub : {16u, 5u}) {
            std::vector<float> table(4 * ksub);
            for (std::size_t x = 0; x < table.size(); ++x) {
                table[x] = c.fill + (c.fill == c.value || c.fill == 0.0f ? 0.0f : 1e-3f * static_cast<float>(x));
            }
            table[1 * ksub + 3] = c.value;
            QuantizedTable q;
            EXPECT_FALSE(tessel::detail::quantize_table(table.data(), 4, ksub, q)) << c.name << " ksub " << ksub;
            // Formed in one pass from terms, the query's table and dc, which
            // must leave the whole table formed for the plain scan.
            const std::vector<float> zeros(table.size(), 0.0f);
            std::vector<float> formed(table.size(), -1.0f);
            EXPECT_FALSE(
                tessel::detail::assemble_and_quantize(table.data(), zeros.data(), 0.0f, 4, ksub, formed.data(), q))
                << c.name << " ksub " << ksub;
            for (std::size_t x = 0; x < table.size(); ++x) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(formed[x]), std::bit_cast<std::uint32_t>(table[x] + 0.0f))
                    << c.name << " ksub " << ksub << " entry " << x;
            }
        }
    }
}

// -- two tables quantized apart -------------------------------------------------

class SplitBound : public ::testing::TestWithParam<BoundCase> {};

// Terms quantized on their own (quantize_rows, as the index does per list)
// and the query's table on its own, joined by split_bound: for random codes
// and the codes both tables overstate most, lower(c) never exceeds the plain
// float sum of the assembled table (nor the exact sum), at either level,
// and stays within the two quantizations' reach of it. The kernels' survivor
// masks are exactly the entries whose c, formed as the bound states, is
// below the limit.
TEST_P(SplitBound, NeverExceedsThePlainSumOfTheAssembledTable) {
    const BoundCase c = GetParam();
    const std::uint64_t m = c.m, ksub = c.ksub, size = m * ksub, padded = m + (m & 1);
    std::mt19937 gen(static_cast<unsigned>(m * 29 + ksub));
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> spread(0.01f, 1.0f);
    const bool fine = m <= tessel::detail::kFineMaxSubspaces;
    for (int trial = 0; trial < 10; ++trial) {
        std::vector<float> terms(size), inner(size);
        for (std::uint64_t i = 0; i < m; ++i) {
            const float row_a = spread(gen), row_b = spread(gen);
            for (std::uint64_t k = 0; k < ksub; ++k) {
                terms[i * ksub + k] = c.scale * (c.shift + row_a * normal(gen));
                inner[i * ksub + k] = c.scale * row_b * normal(gen);
            }
        }
        const float dc = c.scale * (c.shift + std::fabs(normal(gen)));
        std::vector<std::uint8_t> lut_a(padded * 16), fine_a(padded * 16);
        tessel::detail::TableBound a;
        ASSERT_TRUE(tessel::detail::quantize_rows(terms.data(), m, ksub, lut_a.data(), fine ? fine_a.data() : nullptr, a));
        QuantizedTable b;
        ASSERT_TRUE(tessel::detail::quantize_table(inner.data(), m, ksub, b));
        tessel::detail::SplitBound bound;
        ASSERT_TRUE(tessel::detail::split_bound(a, b.parts, fine, dc, m, bound));
        std::vector<float> table(size);
        tessel::detail::assemble_table(terms.data(), inner.data(), dc, m, ksub, table.data());

        auto codes = random_codes(200, m, ksub, static_cast<unsigned>(trial + 50));
        // The code both quantizations overstate most, coarse level and both.
        for (const bool with_fine : {false, true}) {
            std::vector<std::uint8_t> worst(m);
            for (std::uint64_t i = 0; i < m; ++i) {
                double most = -std::numeric_limits<double>::infinity();
                for (std::uint64_t k = 0; k < ksub; ++k) {
                    double over = double{a.delta} * lut_a[i * 16 + k] + double{b.delta} * b.lut[i * 16 + k] -
                                  terms[i * ksub + k] - inner[i * ksub + k];
                    if (with_fine && fine) {
                        over += double{a.delta} / 256 * fine_a[i * 16 + k] + double{b.delta} / 256 * b.fine[i * 16 + k];
                    }
                    if (over > most) most = over, worst[i] = static_cast<std::uint8_t>(k);
                }
            }
            codes.insert(codes.end(), worst.begin(), worst.end());
        }
        const std::uint64_t count = codes.size() / m;
        std::vector<float> coarse_c(count), fine_c(count);
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::uint8_t* code = codes.data() + j * m;
            std::int32_t qa = 0, qb = 0, fa = 0, fb = 0;
            double exact = dc;
            for (std::uint64_t i = 0; i < m; ++i) {
                qa += lut_a[i * 16 + code[i]];
                qb += b.lut[i * 16 + code[i]];
                if (fine) fa += fine_a[i * 16 + code[i]], fb += b.fine[i * 16 + code[i]];
                exact += double{terms[i * ksub + code[i]]} + inner[i * ksub + code[i]];
            }
            const float s = plain_sum(table, code, m, ksub);
            coarse_c[j] = std::fma(bound.da, static_cast<float>(qa), bound.db * static_cast<float>(qb));
            ASSERT_LE(coarse_c[j], bound.top);
            ASSERT_LE(bound.lower(coarse_c[j]), s) << "trial " << trial << " code " << j;
            ASSERT_LE(double{bound.lower(coarse_c[j])}, exact) << "trial " << trial << " code " << j;
            ASSERT_LE(double{s} - bound.lower(coarse_c[j]),
                      (1.5 * m + 2) * (double{a.delta} + b.delta) + 1e-3 * std::fabs(exact))
                << "trial " << trial << " code " << j;
            if (!fine) continue;
            fine_c[j] = std::fma(bound.fa(), static_cast<float>(256 * qa + fa), bound.fb() * static_cast<float>(256 * qb + fb));
            ASSERT_LE(fine_c[j], bound.top);
            ASSERT_LE(bound.lower(fine_c[j]), s) << "trial " << trial << " code " << j;
            ASSERT_LE(double{bound.lower(fine_c[j])}, exact) << "trial " << trial << " code " << j;
            ASSERT_LE(double{s} - bound.lower(fine_c[j]),
                      (1.5 * m + 2) * (double{a.delta} + b.delta) / 256 + 1e-3 * std::fabs(exact))
                << "trial " << trial << " code " << j;
        }
        if (ksub != 16) continue;
        // The kernels against the same arithmetic, with limits that split the
        // entries.
        const PackedCodes packed(m, codes.data(), count);
        for (std::uint64_t blk = 0; blk < packed.blocks(); ++blk) {
            const std::uint64_t first = 32 * blk, n = std::min<std::uint64_t>(32, count - first);
            std::vector<float> cs(coarse_c.begin() + static_cast<std::ptrdiff_t>(first),
                                  coarse_c.begin() + static_cast<std::ptrdiff_t>(first + n));
            std::nth_element(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(n / 2), cs.end());
            const float limit = cs[n / 2];
            std::uint16_t sums_a[32], sums_b[32];
            const std::uint32_t mask = tessel::detail::split_survivors(
                packed.block(blk), padded / 2, lut_a.data(), b.lut.data(), bound.da, bound.db, limit, sums_a, sums_b);
            for (std::uint64_t t = 0; t < n; ++t) {
                ASSERT_EQ((mask >> t) & 1u, coarse_c[first + t] < limit ? 1u : 0u) << "block " << blk << " entry " << t;
            }
            if (!fine) continue;
            const std::uint32_t fine_mask = tessel::detail::split_fine_survivors(
                packed.block(blk), padded / 2, fine_a.data(), b.fine.data(), sums_a, sums_b, bound.fa(), bound.fb(),
                limit, ~0u);
            for (std::uint64_t t = 0; t < n; ++t) {
                ASSERT_EQ((fine_mask >> t) & 1u, fine_c[first + t] < limit ? 1u : 0u) << "block " << blk << " entry " << t;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, SplitBound, kBoundCases, ::testing::PrintToStringParamName());

// No bound where the sum could overflow or dc is not a number.
TEST(SplitBound, RefusesWhatItCannotCertify) {
    tessel::detail::TableBound a, b;
    a.offsets = b.offsets = 1.0;
    a.magnitude = b.magnitude = 2.0;
    a.spread = b.spread = 1.0;
    a.delta = b.delta = 1.0f / 255;
    a.top = b.top = 255 * 4;
    tessel::detail::SplitBound out;
    EXPECT_TRUE(tessel::detail::split_bound(a, b, true, 3.0f, 4, out));
    for (const float dc : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 3e38f}) {
        EXPECT_FALSE(tessel::detail::split_bound(a, b, true, dc, 4, out)) << dc;
    }
    b.magnitude = 1e31;
    EXPECT_FALSE(tessel::detail::split_bound(a, b, true, 3.0f, 4, out));
}

// -- scoring survivors again ---------------------------------------------------

struct ScoreCase {
    std::uint64_t m, ksub;
};

std::ostream& operator<<(std::ostream& os, const ScoreCase& c) { return os << "m" << c.m << "_ksub" << c.ksub; }

class PackedScores : public ::testing::TestWithParam<ScoreCase> {};

// Any set of a block's entries, of every size, scored together (by gathers
// or by permutes over the whole block): each score has the bits of the plain
// float sum over its unpacked code.
TEST_P(PackedScores, EqualThePlainSumOfEachEntry) {
    const auto [m, ksub] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(m * 100 + ksub));
    std::normal_distribution<float> normal;
    std::vector<float> table(m * ksub);
    for (float& x : table) x = normal(gen) * 1e3f;
    // And a table given as its two parts and dc (packed_split_scores).
    std::vector<float> terms(m * ksub), inner(m * ksub), assembled(m * ksub);
    for (float& x : terms) x = normal(gen) * 1e3f;
    for (float& x : inner) x = normal(gen);
    const float dc = 12345.678f;
    tessel::detail::assemble_table(terms.data(), inner.data(), dc, m, ksub, assembled.data());
    const std::uint64_t count = 64;
    const auto codes = random_codes(count, m, ksub, static_cast<unsigned>(m + ksub));
    const PackedCodes packed(m, codes.data(), count);
    for (std::uint64_t b = 0; b < packed.blocks(); ++b) {
        for (int n = 1; n <= 32; ++n) {
            std::uint32_t places[32];
            for (int r = 0; r < 32; ++r) places[r] = static_cast<std::uint32_t>(r);
            std::shuffle(places, places + 32, gen);
            std::sort(places, places + n);
            const std::vector<std::uint32_t> chosen(places, places + n);
            float scores[32], split[32];
            tessel::detail::packed_scores(packed.block(b), places, n, m, table.data(), ksub, scores);
            std::copy(chosen.begin(), chosen.end(), places);
            tessel::detail::packed_split_scores(packed.block(b), places, n, m, terms.data(), inner.data(), dc, ksub,
                                                split);
            for (int r = 0; r < n; ++r) {
                const std::uint64_t j = 32 * b + chosen[r];
                ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[r]),
                          std::bit_cast<std::uint32_t>(plain_sum(table, codes.data() + j * m, m, ksub)))
                    << "block " << b << " n " << n << " entry " << j;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(split[r]),
                          std::bit_cast<std::uint32_t>(plain_sum(assembled, codes.data() + j * m, m, ksub)))
                    << "block " << b << " n " << n << " entry " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackedScores,
                         ::testing::Values(ScoreCase{1, 16}, ScoreCase{3, 16}, ScoreCase{16, 16}, ScoreCase{56, 16},
                                           ScoreCase{112, 16}, ScoreCase{1, 9}, ScoreCase{7, 9}, ScoreCase{56, 4}),
                         ::testing::PrintToStringParamName());

// -- the candidate set ----------------------------------------------------------

// Offered a list's entries in any order, a CandidateSet keeps what a
// ScanBuffer offered them in list order keeps, ids, distances and order, or
// reports that ties at the k-th score leave it unable to tell (which a
// ScanBuffer's cut backs decide); with distinct scores it always can tell.
// Ids are shuffled against list order, some entries deleted, some scores NaN
// or infinite.
TEST(CandidateSet, KeepsWhatTheScanBufferKeepsOrSaysItCannotTell) {
    std::mt19937 gen(17);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    int undecided = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const std::uint64_t n = 1 + gen() % 300, k = 1 + gen() % 40;
        const bool distinct = trial % 3 == 0;
        tessel::detail::IdMap ids(true);
        std::vector<std::int64_t> labels(n);
        std::iota(labels.begin(), labels.end(), std::int64_t{1000});
        std::shuffle(labels.begin(), labels.end(), gen);
        ids.add(n, labels.data());
        std::vector<std::int64_t> gone;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (gen() % 5 == 0) gone.push_back(labels[j]);
        }
        ids.remove(gone, nullptr);
        tessel::InvertedList l;
        std::vector<float> score(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            l.slots.push_back(static_cast<std::uint32_t>(j));
            // A few values: many ties; distinct: a permutation of n values.
            score[j] = distinct ? static_cast<float>(j) * 0.25f : static_cast<float>(gen() % 6) * 0.5f - 1.0f;
        }
        if (distinct) {
            std::shuffle(score.begin(), score.end(), gen);
        } else {
            for (float& x : score) {
                if (gen() % 50 == 0) x = gen() % 2 == 0 ? inf : nan;
            }
        }
        tessel::detail::ScanBuffer buffer(ids, k, n);
        for (std::uint64_t j = 0; j < n; ++j) buffer.consider(l, j, score[j]);
        const std::vector<tessel::Neighbor> want = buffer.finish();
        std::vector<std::uint64_t> order(n);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        std::shuffle(order.begin(), order.end(), gen);
        tessel::detail::CandidateSet set(ids, k, n);
        for (const std::uint64_t j : order) set.consider(l, j, score[j]);
        std::vector<tessel::Neighbor> got;
        if (!set.finish(got)) {
            ASSERT_FALSE(distinct) << "trial " << trial;
            ++undecided;
            continue;
        }
        ASSERT_EQ(got.size(), want.size()) << "trial " << trial;
        for (std::size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r].id, want[r].id) << "trial " << trial << " rank " << r;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[r].distance), std::bit_cast<std::uint32_t>(want[r].distance))
                << "trial " << trial << " rank " << r;
        }
    }
    // The ties it must refuse do come up.
    EXPECT_GT(undecided, 0);
}

}  // namespace
