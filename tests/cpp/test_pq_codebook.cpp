/*
 * Tests PQCodebook against independent calculations: k-means run directly on each subspace,
 * distances summed in double precision, and small codebooks whose centroids are chosen by hand.
 * Trained codebooks check seeding, sampling and the distance tables, while with_centroids builds a
 * codebook by loading a handwritten record, which gives full control over ties, NaN values and
 * rounding. The record helper also produces the damaged inputs for the load tests. Centroids lie
 * subspace by subspace, then centroid by centroid, and the index arithmetic throughout follows
 * that layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"
#include "engine/quant/pq_codebook.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::PQCodebook;
using tessel::testing::random_rows;

// A codebook record with the given fields; count is written as given, so it
// may disagree with the values that follow.
std::string record(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub, std::uint64_t count,
                   const std::vector<float>& values) {
    // Four 64-bit fields in the machine's own byte order, followed by the raw floats. There is no
    // padding, so the header takes 32 bytes.
    std::ostringstream out(std::ios::binary);
    for (std::uint64_t v : {dim, m, ksub, count}) out.write(reinterpret_cast<const char*>(&v), sizeof(v));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return out.str();
}

// Goes through load because that sets exact centroids without training. It needs dim * ksub
// floats, as m subspaces hold ksub centroids of dim / m components each; any other number makes
// load throw.
PQCodebook with_centroids(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub, const std::vector<float>& centroids) {
    std::istringstream in(record(dim, m, ksub, centroids.size(), centroids), std::ios::binary);
    return PQCodebook::load(in);
}

// The ADC distance: one table entry per subspace, summed in order.
float adc_distance(const PQCodebook& cb, const std::vector<float>& table, const std::vector<std::uint8_t>& code) {
    // The table has one row of ksub entries per subspace. With ksub 16, code 5 in subspace 2 reads
    // entry 2 * 16 + 5 = 37.
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < cb.num_subspaces(); ++i) sum += table[i * cb.centroids_per_subspace() + code[i]];
    return sum;
}

std::vector<float> adc_table(const PQCodebook& cb, std::span<const float> x) {
    std::vector<float> table(cb.table_size());
    cb.compute_adc_table(x, table);
    return table;
}

class PQCodebookTest : public ::testing::Test {
protected:
    // Some tests change the process-wide thread count; 0 restores the automatic setting for the
    // next one.
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_F(PQCodebookTest, ConstructorChecksInOrder) {
    struct Case {
        std::uint64_t dim, m, ksub;
        const char* message;
    };
    const char* kZero = "dim and num_subspaces must be >= 1";
    const char* kIndivisible = "dim must be divisible by num_subspaces";
    const char* kRange = "centroids_per_subspace must be in [1, 256]";
    // Several cases break more than one rule to pin the order of the checks. For example, 6, 4, 0
    // is both indivisible and out of range, and must report the indivisibility.
    const Case cases[] = {
        {0, 1, 4, kZero},  {4, 0, 4, kZero},         {0, 0, 0, kZero},         {6, 4, 4, kIndivisible},
        {6, 4, 0, kIndivisible}, {4, 2, 0, kRange}, {4, 2, 257, kRange},
    };
    for (const Case& c : cases) {
        try {
            PQCodebook cb(c.dim, c.m, c.ksub);
            ADD_FAILURE() << c.dim << " " << c.m << " " << c.ksub << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.dim << " " << c.m << " " << c.ksub;
        }
    }
    // Both ends of the range are accepted. 256 is the most that a one-byte code can tell apart.
    EXPECT_NO_THROW(PQCodebook(4, 2, 256));
    EXPECT_NO_THROW(PQCodebook(4, 2, 1));
    // dim * ksub would wrap to a tiny array.
    EXPECT_THROW(PQCodebook(std::uint64_t{1} << 62, 1, 256), std::length_error);
}

TEST_F(PQCodebookTest, UntrainedCodebook) {
    PQCodebook cb(4, 2, 4);
    const std::vector<std::uint8_t> zeros(2, 0);
    EXPECT_THROW(cb.distance_sdc(zeros, zeros), std::logic_error);
    const std::vector<float> x = {1, 2, 3, 4};
    // All centroids are still zero, so each ties with the others and the first one, code 0, is
    // taken. Encoding works before training, whereas distance_sdc throws.
    EXPECT_EQ(cb.encode(x), zeros);

    // Three rows for four centroids per subspace, one too few.
    const std::vector<float> three = random_rows(3, 4, 1);
    try {
        cb.train(three, 3, 2, 1u);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "training set must have at least centroids_per_subspace_ vectors");
    }
    // The refused training must leave no trace: the centroids are still zero and the codebook
    // still counts as untrained.
    EXPECT_TRUE(std::all_of(cb.centroids().begin(), cb.centroids().end(), [](float v) { return v == 0.0f; }));
    EXPECT_THROW(cb.distance_sdc(zeros, zeros), std::logic_error);
}

TEST_F(PQCodebookTest, SingleCentroidIsTheMean) {
    PQCodebook cb(4, 2, 1);
    const std::vector<float> data = {0, 0, 0, 0, 2, 4, 6, 8, 4, 8, 12, 16};  // mean (2, 4, 6, 8)
    cb.train(data, 3, 3, 5u);
    const std::vector<float> x = {1, 1, 1, 1};
    const std::vector<std::uint8_t> code = cb.encode(x);
    // With one centroid per subspace, 0 is the only possible code, whatever the input.
    EXPECT_EQ(code, std::vector<std::uint8_t>(2, 0));
    EXPECT_EQ(cb.distance_sdc(code, code), 0.0f);
    // (1-2)^2 + (1-4)^2 and (1-6)^2 + (1-8)^2
    EXPECT_EQ(adc_table(cb, x), (std::vector<float>{10, 74}));
}

TEST_F(PQCodebookTest, SubspaceSeedsFollowTheCodebookSeed) {
    struct Case {
        std::uint64_t dim, m, ksub;
        std::uint32_t seed;
        std::vector<std::uint32_t> subspace_seeds;
        std::uint64_t threads;
    };
    // Subspace i clusters with seed + i in 32-bit arithmetic, so after 4294967295 comes 0. The
    // thread counts differ between cases because the result must not depend on them.
    const Case cases[] = {
        {4, 4, 8, 4294967295u, {4294967295u, 0, 1, 2}, 1},   // dsub = 1, wrapping
        {8, 2, 16, 4294967295u, {4294967295u, 0}, 3},       // dsub = 4, wrapping
        {6, 3, 4, 12345u, {12345u, 12346u, 12347u}, 2},
    };
    const std::uint64_t n = 200, iters = 4;
    for (const Case& c : cases) {
        tessel::set_num_threads(c.threads);
        const std::vector<float> data = random_rows(n, c.dim, 21);
        PQCodebook cb(c.dim, c.m, c.ksub);
        cb.train(data, n, iters, c.seed);
        const std::uint64_t dsub = c.dim / c.m;
        for (std::uint64_t i = 0; i < c.m; ++i) {
            // The slice is read in place: the pointer starts at the subspace's first column and
            // advances by dim from row to row, while only dsub components are used.
            const auto direct =
                tessel::detail::kmeans(data.data() + i * dsub, n, c.dim, dsub, c.ksub, iters, c.subspace_seeds[i]);
            // Subspace i starts at i * ksub * dsub. For dim 8, two subspaces and 16 centroids,
            // subspace 1 begins at 1 * 16 * 4 = 64.
            const auto first = cb.centroids().begin() + static_cast<std::ptrdiff_t>(i * c.ksub * dsub);
            EXPECT_TRUE(std::equal(direct.centroids.begin(), direct.centroids.end(), first))
                << "dim " << c.dim << " subspace " << i;
        }
    }
}

// With a limit below n, every subspace clusters one sample: sample_rows'
// draws come first from subspace 0's generator, whose k-means continues it;
// the other subspaces start from seed + i as always. At n rows or more the
// limit changes nothing.
TEST_F(PQCodebookTest, SampleIsTheFirstDrawOfTheFirstSubspace) {
    struct Case {
        std::uint64_t per_centroid;
        std::uint32_t seed;
        std::uint64_t threads;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {3, 7u, 1}, {3, 4294967295u, 3},  // 48 of 600 rows; subspace seeds wrap
        {37, 5u, 2},                      // 592 of 600
        {38, 5u, 2}, {kMax, 5u, 1},       // every row
    };
    const std::uint64_t dim = 8, m = 4, ksub = 16, dsub = 2, n = 600, iters = 4;
    const std::vector<float> data = random_rows(n, dim, 31);
    for (const Case& c : cases) {
        tessel::set_num_threads(c.threads);
        PQCodebook cb(dim, m, ksub);
        cb.train(data, n, iters, c.seed, nullptr, c.per_centroid);

        std::mt19937 first(c.seed);
        // Dividing n instead of multiplying the limit avoids overflow for kMax. Here 600 / 16 is
        // 37, so a limit of 37 samples 37 * 16 = 592 rows, while 38 already means all 600.
        const std::uint64_t count = c.per_centroid <= n / ksub ? c.per_centroid * ksub : n;
        const std::vector<float> rows =
            count < n ? tessel::testing::pick_rows(data, dim, tessel::detail::sample_rows(first, n, count)) : data;
        for (std::uint64_t i = 0; i < m; ++i) {
            // Subspace 0 takes a copy of the generator in the state the sampling left it; a fresh
            // one with the same seed would give other centroids. When all rows are used nothing
            // has been drawn, so the two are the same. The cast makes seed + i wrap to 32 bits.
            std::mt19937 gen = i == 0 ? first : std::mt19937(static_cast<std::uint32_t>(c.seed + i));
            const auto direct = tessel::detail::kmeans(rows.data() + i * dsub, count, dim, dsub, ksub, iters, gen);
            const auto trained = cb.centroids().begin() + static_cast<std::ptrdiff_t>(i * ksub * dsub);
            EXPECT_TRUE(std::equal(direct.centroids.begin(), direct.centroids.end(), trained))
                << "limit " << c.per_centroid << " seed " << c.seed << " subspace " << i;
        }
    }
}

TEST_F(PQCodebookTest, ZeroPointsPerCentroidIsRefusedAndChangesNothing) {
    const std::uint64_t dim = 8, n = 300;
    const std::vector<float> data = random_rows(n, dim, 4);
    PQCodebook cb(dim, 4, 16);
    cb.train(data, n, 3, 1u);
    const std::vector<float> before = cb.centroids();
    try {
        // Other rows and another seed than in the first training, so that a run that went ahead
        // despite the zero limit would change the centroids.
        cb.train(random_rows(n, dim, 5), n, 3, 2u, nullptr, 0);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "max_points_per_centroid must be at least 1");
    }
    EXPECT_EQ(cb.centroids(), before);
}

TEST_F(PQCodebookTest, TrainingOnKsubVectorsKeepsThem) {
    const std::uint64_t dim = 8, m = 4, ksub = 8, dsub = 2;
    // Vector v, subspace i: (10 p, 10 p + 1) with p = (2i + 1) v mod 8, so the
    // slices are distinct and far apart, and every sum is exact.
    std::vector<float> data(ksub * dim);
    // The multipliers 1, 3, 5 and 7 are odd, so modulo 8 each maps the vectors 0 to 7 onto eight
    // different values. Vector 3 in subspace 1 gives 3 * 3 mod 8 = 1 and the slice (10, 11).
    for (std::uint64_t v = 0; v < ksub; ++v)
        for (std::uint64_t i = 0; i < m; ++i)
            for (std::uint64_t d = 0; d < dsub; ++d)
                data[v * dim + i * dsub + d] = static_cast<float>(10 * (((2 * i + 1) * v) % 8) + d);

    PQCodebook cb(dim, m, ksub);
    cb.train(data, ksub, 3, 8u);
    for (std::uint64_t i = 0; i < m; ++i) {
        // K-means may number the centroids in any order, so both sets are sorted before they are
        // compared.
        std::vector<std::vector<float>> trained, slices;
        for (std::uint64_t j = 0; j < ksub; ++j) {
            const float* c = cb.centroids().data() + (i * ksub + j) * dsub;
            trained.emplace_back(c, c + dsub);
            const float* s = data.data() + j * dim + i * dsub;
            slices.emplace_back(s, s + dsub);
        }
        std::sort(trained.begin(), trained.end());
        std::sort(slices.begin(), slices.end());
        EXPECT_EQ(trained, slices) << "subspace " << i;
    }
    for (std::uint64_t v = 0; v < ksub; ++v) {
        const std::span<const float> x(data.data() + v * dim, dim);
        // Each slice is itself a centroid, so encoding finds it and the distance is exactly zero.
        EXPECT_EQ(adc_distance(cb, adc_table(cb, x), cb.encode(x)), 0.0f) << "vector " << v;
    }
}

TEST_F(PQCodebookTest, SdcIsSymmetricWithZeroDiagonal) {
    const std::uint64_t dim = 8, m = 4, ksub = 16, dsub = 2, n = 300;
    const std::vector<float> data = random_rows(n, dim, 3);
    PQCodebook cb(dim, m, ksub);
    cb.train(data, n, 5, 7u);

    // Every entry is the squared distance between two centroids.
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t a = 0; a < ksub; ++a)
            for (std::uint64_t b = 0; b < ksub; ++b) {
                double want = 0;
                for (std::uint64_t d = 0; d < dsub; ++d) {
                    const double diff = double(cb.centroids()[(i * ksub + a) * dsub + d]) -
                                        double(cb.centroids()[(i * ksub + b) * dsub + d]);
                    want += diff * diff;
                }
                // Each subspace has its own ksub by ksub block, with the row for centroid a and
                // the column for b. The reference is summed in double, hence the small tolerance.
                // A mismatch is fatal, to avoid up to 1024 repeated failures.
                ASSERT_NEAR(cb.sdc_table()[(i * ksub + a) * ksub + b], want, 1e-6);
            }

    std::vector<std::vector<std::uint8_t>> codes;
    for (std::uint64_t r = 0; r < 20; ++r) codes.push_back(cb.encode(std::span<const float>(data.data() + r * dim, dim)));
    for (const auto& a : codes) {
        EXPECT_EQ(cb.distance_sdc(a, a), 0.0f);
        // Exact equality, so both halves of each block must hold identical floats, not merely
        // close ones.
        for (const auto& b : codes) EXPECT_EQ(cb.distance_sdc(a, b), cb.distance_sdc(b, a));
    }
}

TEST_F(PQCodebookTest, TablesAgreeWithDirectSums) {
    const std::uint64_t dim = 12, m = 3, ksub = 10, dsub = 4, n = 100;
    const std::vector<float> data = random_rows(n, dim, 9);
    PQCodebook cb(dim, m, ksub);
    cb.train(data, n, 4, 2u);
    const std::vector<float> x = random_rows(1, dim, 10), y = random_rows(1, dim, 11);

    std::vector<float> adc(cb.table_size()), inner(cb.table_size()), list(cb.table_size());
    cb.compute_adc_table(x, adc);
    cb.compute_inner_table(x, inner);
    cb.compute_list_term(y, list);
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < ksub; ++j) {
            // The three tables differ in what they keep of the squared distance: adc holds all of
            // |x - c|^2, inner only -2 x.c, and the list term |c|^2 + 2 y.c. The sums run in
            // double as a more precise reference.
            double dist = 0, dot_x = 0, dot_y = 0, norm = 0;
            for (std::uint64_t d = 0; d < dsub; ++d) {
                const double c = cb.centroids()[(i * ksub + j) * dsub + d];
                const double xd = x[i * dsub + d], yd = y[i * dsub + d];
                dist += (xd - c) * (xd - c);
                dot_x += xd * c;
                dot_y += yd * c;
                norm += c * c;
            }
            EXPECT_NEAR(adc[i * ksub + j], dist, 1e-5);
            EXPECT_NEAR(inner[i * ksub + j], -2 * dot_x, 1e-5);
            EXPECT_NEAR(list[i * ksub + j], norm + 2 * dot_y, 1e-5);
        }
}

TEST_F(PQCodebookTest, DecomposedTablesRecombineToResidualAdc) {
    const std::uint64_t dim = 16, m = 4, ksub = 32, n = 500;
    const std::vector<float> data = random_rows(n, dim, 12);
    PQCodebook cb(dim, m, ksub);
    cb.train(data, n, 5, 4u);

    const std::vector<float> x = random_rows(1, dim, 13), y = random_rows(1, dim, 14);
    std::vector<float> residual(dim);
    // Despite its name this is the squared distance between x and y, the part of the result that
    // no centroid affects.
    float xy = 0.0f;
    for (std::uint64_t d = 0; d < dim; ++d) {
        residual[d] = x[d] - y[d];
        xy += residual[d] * residual[d];
    }
    std::vector<float> inner(cb.table_size()), list(cb.table_size());
    cb.compute_inner_table(x, inner);
    cb.compute_list_term(y, list);
    const std::vector<float> adc = adc_table(cb, residual);
    for (std::uint64_t r = 0; r < 30; ++r) {
        const auto code = cb.encode(std::span<const float>(data.data() + r * dim, dim));
        float combined = xy;
        // Rests on |x - y - c|^2 = |x - y|^2 + (|c|^2 + 2 y.c) - 2 x.c. In one dimension with x =
        // 3, y = 1, c = 0.5, the left side is 2.25 and the right side 4 + 1.25 - 3 = 2.25. The
        // list term does not depend on x, nor the inner table on y, so each can be computed
        // separately.
        for (std::uint64_t i = 0; i < m; ++i) combined += list[i * ksub + code[i]] + inner[i * ksub + code[i]];
        // The two sums add their terms in a different order, so they agree closely but not bit for
        // bit.
        EXPECT_NEAR(combined, adc_distance(cb, adc, code), 1e-4) << "row " << r;
    }
}

TEST_F(PQCodebookTest, EntriesAccumulateWithOneRoundingPerComponent) {
    using Table = void (PQCodebook::*)(std::span<const float>, std::span<float>) const;
    struct Case {
        const char* name;
        Table table;
        std::vector<float> centroid, input;
        float expected;
    };
    // Two components each; the second step rounds differently when the
    // product is rounded before the addition. e = 2^-12.
    const float e = 1.0f / 4096;
    // For adc the exact sum is 8.5625 + 6e + 9e^2. Floats of that size are 2^-20 apart and 9e^2 is
    // 9/16 of such a step, so a single rounding goes up. Rounding the square first trims that part
    // to 8/16, a tie that falls to the even neighbour one step lower. The expected values are
    // therefore exact and allow no tolerance.
    const Case cases[] = {
        // 2.75^2 + (1 + 3e)^2
        {"adc", &PQCodebook::compute_adc_table, {0, 0}, {2.75f, 1 + 3 * e}, 0x1.120c02p+3f},
        // -2 (1 + e)(1 + 2e) - 2 (1 + e)(1 + e)
        {"inner", &PQCodebook::compute_inner_table, {1 + 2 * e, 1 + e}, {1 + e, 1 + e}, -0x1.002802p+2f},
        // (1 + e)(2 (1 + e) + 1 + e) + (1 + e)(2 (1 + 3e) + 1 + e)
        {"list_term", &PQCodebook::compute_list_term, {1 + e, 1 + e}, {1 + e, 1 + 3 * e}, 0x1.804002p+2f},
    };
    for (const Case& c : cases) {
        // Two components, one subspace and one centroid leave a table with a single entry, which
        // is why one float is enough for the output.
        const PQCodebook cb = with_centroids(2, 1, 1, c.centroid);
        float out = 0;
        (cb.*c.table)(c.input, std::span<float>(&out, 1));
        EXPECT_EQ(out, c.expected) << c.name;
    }
    const PQCodebook pair = with_centroids(2, 1, 2, {2.75f, 1 + 3 * e, 0, 0});
    // Entry 1 is the distance from centroid 0 to centroid 1. The latter is the origin, so the sum
    // is the same as in the adc case and must round the same way.
    EXPECT_EQ(pair.sdc_table()[1], 0x1.120c02p+3f);
}

// Subspace 0: (5,5), (1,0), (-1,0), (0,1); subspace 1: (3,3), (3,3), (0,2), (2,0).
const std::vector<float> kTieCentroids = {5, 5, 1, 0, -1, 0, 0, 1, 3, 3, 3, 3, 0, 2, 2, 0};

// One search in a single subspace of two components. The unplaced centroids are at a squared
// distance of at least 5000 from the origin and the placed ones, NaN aside, at 25 or less, so only
// placed ones can win.
struct EncodeCase {
    const char* name;
    std::uint64_t ksub;
    std::vector<std::pair<std::uint64_t, std::array<float, 2>>> placed;  // others sit at (50 + j, 50)
    std::array<float, 2> x;
    std::uint8_t expected;
};

// Rows are searched in groups of eight and of 64 entries, so ties are placed
// within and across groups and in the remainder after the last full group.
TEST_F(PQCodebookTest, EncodeTakesTheFirstMinimum) {
    const PQCodebook two = with_centroids(4, 2, 4, kTieCentroids);
    // (0, 0) is at 1 from centroids 1, 2 and 3; (1, 1) is at 8, 8, 2, 2.
    EXPECT_EQ(two.encode(std::vector<float>{0, 0, 1, 1}), (std::vector<std::uint8_t>{1, 2}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In groups of eight, entry 9 sits in lane 1 and entry 3 in lane 3, yet 3 must win the tie
    // because its index is lower. With 21 entries, 16 to 20 form the remainder. Entries 1 and 9
    // share a lane, so the NaN at 9 must not displace the minimum found at 1.
    const EncodeCase cases[] = {
        {"lower_index_in_later_lane", 16, {{3, {3, 4}}, {6, {0, 5}}, {9, {4, 3}}, {14, {-5, 0}}}, {0, 0}, 3},
        {"first_lane_of_later_group", 24, {{8, {0, 5}}, {16, {5, 0}}}, {0, 0}, 8},
        {"remainder_only", 21, {{17, {3, -4}}, {19, {-4, 3}}}, {0, 0}, 17},
        {"group_before_remainder", 21, {{18, {3, 4}}, {5, {0, -5}}}, {0, 0}, 5},
        {"smaller_in_remainder", 21, {{2, {0, 5}}, {20, {1, 0}}}, {0, 0}, 20},
        {"nan_centroids_never_chosen", 12, {{0, {nan, 0}}, {4, {nan, nan}}, {7, {1, 1}}, {10, {1, 1}}}, {0, 0}, 7},
        {"nan_after_the_minimum_in_its_lane", 16, {{1, {1, 1}}, {9, {nan, 0}}, {10, {2, 2}}}, {0, 0}, 1},
        // Wide rows are filled 64 entries at a time, then eight, then one.
        {"tie_across_wide_blocks", 256, {{200, {3, 4}}, {70, {4, 3}}, {130, {0, 5}}}, {0, 0}, 70},
        {"minimum_in_last_wide_block", 256, {{255, {1, 0}}, {0, {2, 0}}}, {0, 0}, 255},
        {"wide_then_narrow_then_remainder", 203, {{202, {1, 0}}, {66, {0, 2}}, {100, {0, 1}}}, {0, 0}, 100},
        {"nan_in_wide_block", 256, {{5, {nan, 0}}, {64, {0, nan}}, {190, {1, 1}}}, {0, 0}, 190},
    };
    // For 203 entries the split is three blocks of 64, one group of eight and a remainder of
    // three, from 200 to 202. Entries 100 and 202 are both at distance 1, so the earlier one is
    // expected although it lies in another part.
    for (const EncodeCase& c : cases) {
        std::vector<float> centroids;
        for (std::uint64_t j = 0; j < c.ksub; ++j) {
            centroids.push_back(50.0f + static_cast<float>(j));
            centroids.push_back(50.0f);
        }
        for (const auto& [index, value] : c.placed) {
            centroids[index * 2] = value[0];
            centroids[index * 2 + 1] = value[1];
        }
        const PQCodebook cb = with_centroids(2, 1, c.ksub, centroids);
        EXPECT_EQ(cb.encode(c.x), std::vector<std::uint8_t>{c.expected}) << c.name;
    }
}

TEST_F(PQCodebookTest, NanEncodeStaysInTheCodebook) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> inputs = {{nan, 0, 1, 1}, {0, nan, nan, 1}, {nan, nan, nan, nan}, {0, 0, inf, nan}};
    // Two subspaces of 12 centroids with two components each. Twelve entries make one group of
    // eight plus a remainder, while the codebook with four centroids has a remainder alone.
    std::vector<float> wide(2 * 12 * 2);
    for (std::size_t v = 0; v < wide.size(); ++v) wide[v] = static_cast<float>(v % 7);
    for (const PQCodebook& cb : {with_centroids(4, 2, 4, kTieCentroids), with_centroids(4, 2, 12, wide)}) {
        for (const auto& x : inputs) {
            const auto code = cb.encode(x);
            ASSERT_EQ(code.size(), 2u);
            // Which code a NaN input gets is left open. It must merely be below ksub, since codes
            // are used as indexes into the tables.
            EXPECT_TRUE(cb.valid_code(code)) << int(code[0]) << " " << int(code[1]);
        }
    }
    // Code 4 is the first one past the four centroids, which shows that valid_code can say no.
    EXPECT_FALSE(with_centroids(4, 2, 4, kTieCentroids).valid_code(std::vector<std::uint8_t>{0, 4}));
}

TEST_F(PQCodebookTest, SaveLoadRoundTrip) {
    const std::uint64_t dim = 8, n = 200;
    const std::vector<float> data = random_rows(n, dim, 30);
    PQCodebook cb(dim, 2, 16);
    cb.train(data, n, 4, 6u);

    std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
    cb.save(buffer);
    // Copied before the load, so that the bytes can be compared with a second save at the end.
    const std::string bytes = buffer.str();
    const PQCodebook back = PQCodebook::load(buffer);
    EXPECT_EQ(buffer.peek(), std::char_traits<char>::eof());  // the record is read to its end, not beyond
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.num_subspaces(), 2u);
    EXPECT_EQ(back.centroids_per_subspace(), 16u);
    EXPECT_EQ(back.centroids(), cb.centroids());
    // The record carries centroids but no distance table, so load has to rebuild this one, and to
    // the same floats.
    EXPECT_EQ(back.sdc_table(), cb.sdc_table());
    for (std::uint64_t r = 0; r < 10; ++r) {
        const std::span<const float> x(data.data() + r * dim, dim);
        EXPECT_EQ(back.encode(x), cb.encode(x));
    }
    std::ostringstream again(std::ios::binary);
    back.save(again);
    EXPECT_EQ(again.str(), bytes);
}

TEST_F(PQCodebookTest, LoadRejectsDamagedRecords) {
    enum class Kind { Runtime, InvalidArgument };
    struct Case {
        const char* name;
        std::string bytes;
        // The shape checks surface here as invalid_argument with the constructor's own wording,
        // whereas faults in the stream or the array length are runtime_error.
        Kind kind;
        const char* message;
    };
    // 64 bytes: a header of 32 and eight floats. Cut at 7 it ends inside dim, at 12 inside the
    // subspace count, at 23 one byte before the end of ksub, and at 24 just where the count should
    // begin. Seven or nine floats miss the required eight in either direction.
    const std::string good = record(4, 2, 2, 8, std::vector<float>(8, 1.0f));
    const Case cases[] = {
        {"empty", "", Kind::Runtime, "truncated file"},
        {"cut_in_dim", good.substr(0, 7), Kind::Runtime, "truncated file"},
        {"cut_in_subspaces", good.substr(0, 12), Kind::Runtime, "truncated file"},
        {"cut_in_ksub", good.substr(0, 23), Kind::Runtime, "truncated file"},
        {"zero_subspaces", record(4, 0, 2, 0, {}), Kind::InvalidArgument, "dim and num_subspaces must be >= 1"},
        {"indivisible", record(5, 2, 2, 10, std::vector<float>(10)), Kind::InvalidArgument,
         "dim must be divisible by num_subspaces"},
        {"ksub_too_large", record(4, 2, 300, 0, {}), Kind::InvalidArgument, "centroids_per_subspace must be in [1, 256]"},
        {"no_count", good.substr(0, 24), Kind::Runtime, "truncated file"},
        {"short_array", record(4, 2, 2, 7, std::vector<float>(7)), Kind::Runtime,
         "corrupt file: unexpected number of centroids"},
        {"long_array", record(4, 2, 2, 9, std::vector<float>(9)), Kind::Runtime,
         "corrupt file: vector length exceeds expected size"},
        {"cut_in_array", good.substr(0, good.size() - 3), Kind::Runtime, "truncated file"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.bytes, std::ios::binary);
        try {
            PQCodebook::load(in);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, Kind::InvalidArgument) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, Kind::Runtime) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

}  // namespace

namespace {

TEST(PQCodebookBatch, FourInnerTablesEqualSingleCalls) {
    // 20 is not a multiple of eight, so it leaves a remainder of four entries, unlike 16 and 256.
    for (std::uint64_t ksub : {16u, 20u, 256u}) {
        const std::uint64_t dim = 12, m = 3;
        tessel::PQCodebook pq(dim, m, ksub);
        // 2 ksub training rows, then four query rows.
        const auto rows = tessel::testing::normal_rows(ksub * 2 + 4, dim, static_cast<unsigned>(ksub));
        // Points to the last four rows. The rows before them train the codebook, with twice the
        // minimum number it needs.
        const auto queries = rows.end() - static_cast<std::ptrdiff_t>(4 * dim);
        const std::vector<float> train(rows.begin(), queries), xs(queries, rows.end());
        pq.train(train, ksub * 2, 3, 1u);
        for (int count : {1, 4}) {
            // Room for four tables even when the count is 1. The pointers for all four are filled
            // in, but only the first count results are compared.
            std::vector<float> tables(4 * pq.table_size());
            const float* in[4];
            float* out[4];
            for (int q = 0; q < 4; ++q) {
                in[q] = xs.data() + q * dim;
                out[q] = tables.data() + q * pq.table_size();
            }
            pq.compute_inner_tables(in, count, out);
            for (int q = 0; q < count; ++q) {
                std::vector<float> single(pq.table_size());
                pq.compute_inner_table(std::span<const float>(in[q], dim), single);
                // Exact equality: computing four tables together must not change the rounding of
                // any entry.
                EXPECT_TRUE(std::equal(single.begin(), single.end(), out[q])) << "ksub " << ksub << " query " << q;
            }
        }
    }
}

}  // namespace
