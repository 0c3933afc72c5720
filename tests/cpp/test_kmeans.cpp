#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::detail::assign_nearest;
using tessel::detail::assign_nearest_safe;
using tessel::detail::kmeans;
using tessel::detail::nearest_centroid;
using tessel::detail::reseed_empty_clusters;
using tessel::detail::sample_indices;
using tessel::detail::sample_rows;
using tessel::detail::training_rows;
using tessel::detail::uniform_draw;

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

TEST(Mt19937, MatchesTheStandardSequence) {
    std::mt19937 gen(5489);
    gen.discard(9999);
    EXPECT_EQ(gen(), 4123659995u);
}

struct DrawCase {
    const char* name;
    std::uint32_t seed;
    std::uint64_t lo, hi;
    std::uint64_t expected;
    unsigned long long words;  // generator outputs the draw must consume
};

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class UniformDraw : public ::testing::TestWithParam<DrawCase> {};

// Expected values were worked out by hand from the raw outputs of each seed.
INSTANTIATE_TEST_SUITE_P(
    Lemire, UniformDraw,
    ::testing::Values(
        // s = 10, first word 1791095845: (x * 10) >> 32 = 4.
        DrawCase{"small_range", 1, 3, 12, 7, 1},
        // s = 2^31 + 1, threshold 2^31 - 1. An even word x has low word x:
        // seed 2 starts with the even 1872583848 (rejected), then the odd
        // 794921487 whose low word is above s; (x * s) >> 32 = 397460743.
        DrawCase{"one_rejection", 2, 0, kTwo32 / 2, 397460743, 2},
        // Seed 9: 44556670 and 1565348188 are both even and below the
        // threshold; the odd 2155534974 is kept.
        DrawCase{"two_rejections", 9, 0, kTwo32 / 2, 1077767487, 3},
        // range 2^32 - 1: lo + the word itself.
        DrawCase{"full_word", 2, 7, 7 + kTwo32 - 1, 7 + 1872583848ull, 1},
        // range 2^64 - 1: high word from a full-word draw, then the low word.
        DrawCase{"full_64", 3, 0, std::numeric_limits<std::uint64_t>::max(), 10160427978662282904ull, 2},
        // range 2^40: high part from [0, 256], then the low word.
        DrawCase{"wide_range", 4, 100, 100 + (std::uint64_t{1} << 40), 1069020029202ull, 2},
        // range 2^32 + 5: each round draws a bit and a word; a high bit of 1
        // almost always overshoots. Rounds (2365658986 -> 1, 303761048) and
        // (3041471737 -> 1, 3607553667) are refused, (1249426360 -> 0,
        // 521102280) is kept.
        DrawCase{"wide_range_retries", 3, 0, kTwo32 + 5, 521102280, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(UniformDraw, ValueAndWordsConsumed) {
    const DrawCase& c = GetParam();
    std::mt19937 gen(c.seed), twin(c.seed);
    EXPECT_EQ(uniform_draw(gen, c.lo, c.hi), c.expected);
    twin.discard(c.words);
    EXPECT_EQ(gen(), twin());
}

TEST(SampleIndices, FixedSeedGivesKnownOrder) {
    struct Case {
        std::uint32_t seed;
        std::uint64_t n, k;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {42, 10, 4, {3, 8, 9, 4}},
        {7, 6, 6, {0, 2, 5, 3, 4, 1}},
        {2024, 1000, 6, {588, 757, 699, 739, 191, 597}},
    };
    for (const Case& c : cases) {
        std::mt19937 gen(c.seed);
        EXPECT_EQ(sample_indices(gen, c.n, c.k), c.expected) << "seed " << c.seed;
    }
}

// The partial Fisher-Yates shuffle written out over an array of all n
// indices: what sample_indices returns however it stores the shuffle.
std::vector<std::uint64_t> dense_shuffle(std::mt19937& gen, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> index(n);
    std::iota(index.begin(), index.end(), std::uint64_t{0});
    for (std::uint64_t j = 0; j < k; ++j) std::swap(index[j], index[uniform_draw(gen, j, n - 1)]);
    index.resize(k);
    return index;
}

struct SampleCase {
    const char* name;
    std::uint32_t seed;
    std::uint64_t n, k;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class Sampling : public ::testing::TestWithParam<SampleCase> {};

// Sizes on both sides of the switch to a sparse shuffle (k below n / 8).
INSTANTIATE_TEST_SUITE_P(
    Sizes, Sampling,
    ::testing::Values(SampleCase{"all_of_seven", 3, 7, 7}, SampleCase{"four_of_ten", 42, 10, 4},
                      SampleCase{"at_the_switch", 5, 1000, 125}, SampleCase{"below_the_switch", 5, 1000, 124},
                      SampleCase{"six_of_a_thousand", 2024, 1000, 6},
                      SampleCase{"tenth_of_many", 9, 200000, 20000}, SampleCase{"one", 1, 50, 1},
                      SampleCase{"none", 1, 50, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Sampling, ShuffleAndSortedSampleTakeTheDenseShufflesDraws) {
    const SampleCase& c = GetParam();
    std::mt19937 gen(c.seed), sorted_gen(c.seed), twin(c.seed);
    std::vector<std::uint64_t> expected = dense_shuffle(twin, c.n, c.k);
    EXPECT_EQ(sample_indices(gen, c.n, c.k), expected);
    const std::vector<std::uint64_t> rows = sample_rows(sorted_gen, c.n, c.k);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    // Both consumed exactly the shuffle's words: the next draw is the same.
    const std::uint32_t next = twin();
    EXPECT_EQ(gen(), next);
    EXPECT_EQ(sorted_gen(), next);
}

TEST(TrainingRows, PerCentroidTimesKCappedAtNWithoutWrapping) {
    struct Case {
        std::uint64_t n, k;
        std::optional<std::uint64_t> per_centroid;
        std::uint64_t expected;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {1000, 100, std::nullopt, 1000},
        {1000, 100, 3, 300},
        {1000, 100, 9, 900},
        {1000, 100, 10, 1000},
        {1001, 100, 10, 1000},
        {1000, 100, 11, 1000},
        {50, 100, 1, 50},
        {1000, 256, kMax, 1000},
        // 2^60 x 1024 wraps to 0 in 64 bits.
        {std::uint64_t{1} << 40, 1024, std::uint64_t{1} << 60, std::uint64_t{1} << 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(training_rows(c.n, c.k, c.per_centroid), c.expected) << c.n << " rows, k " << c.k;
    }
}

// Point i is (10 i, -7 i): distinct, far apart, exact in float.
std::vector<float> spread_points(std::uint64_t n) {
    std::vector<float> data;
    for (std::uint64_t i = 0; i < n; ++i) {
        data.push_back(10.0f * static_cast<float>(i));
        data.push_back(-7.0f * static_cast<float>(i));
    }
    return data;
}

TEST(KMeans, CentroidsStartAtTheSampledPoints) {
    struct Case {
        std::uint32_t seed;
        std::uint64_t n, k, iters;
        std::vector<std::uint64_t> sample;  // the known order of SampleIndices
    };
    // With n = k every cluster keeps its one point, so iterating changes nothing.
    const Case cases[] = {{42, 10, 4, 0, {3, 8, 9, 4}}, {7, 6, 6, 0, {0, 2, 5, 3, 4, 1}}, {7, 6, 6, 5, {0, 2, 5, 3, 4, 1}}};
    for (const Case& c : cases) {
        const std::vector<float> data = spread_points(c.n);
        const auto r = kmeans(data.data(), c.n, 2, 2, c.k, c.iters, c.seed);
        ASSERT_EQ(r.centroids.size(), c.k * 2);
        ASSERT_EQ(r.assignments.size(), c.n);
        for (std::uint64_t j = 0; j < c.k; ++j) {
            EXPECT_EQ(r.centroids[j * 2], data[c.sample[j] * 2]) << "seed " << c.seed << " centroid " << j;
            EXPECT_EQ(r.centroids[j * 2 + 1], data[c.sample[j] * 2 + 1]);
            EXPECT_EQ(r.assignments[c.sample[j]], j);
        }
    }
}

TEST(KMeans, MeanIsAPointOrderSumOverATrueQuotient) {
    struct Case {
        std::vector<float> points;  // 1-d, one cluster
        float mean;
    };
    const Case cases[] = {
        // 2^24 + 1 rounds back to 2^24 twice; any other order gives 2^24 + 2.
        {{16777216.0f, 1.0f, 1.0f}, 16777216.0f / 3.0f},
        // 5 / 3 and 5 * (1 / 3) round differently.
        {{1.0f, 2.0f, 2.0f}, 5.0f / 3.0f},
    };
    for (const Case& c : cases) {
        const auto r = kmeans(c.points.data(), c.points.size(), 1, 1, 1, 1, 1u);
        EXPECT_EQ(r.centroids[0], c.mean);
    }
}

// The centroid sums split their work by the thread setting; the centroids
// must not follow it, even for a setting so large that a product with it
// would wrap.
TEST(KMeans, CentroidsDoNotDependOnTheThreadSetting) {
    std::mt19937 gen(5);
    std::normal_distribution<float> normal;
    std::vector<float> points(500 * 9);
    for (float& x : points) x = normal(gen);
    std::vector<float> first;
    for (const std::uint64_t threads : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{8}, std::uint64_t{1} << 62}) {
        tessel::set_num_threads(threads);
        const auto r = kmeans(points.data(), 500, 9, 9, 7, 4, 3u);
        if (first.empty()) first = r.centroids;
        EXPECT_EQ(r.centroids, first) << threads << " threads";
    }
    tessel::set_num_threads(0);
}

// By inner product the centroids are kept at unit length: one of large norm
// would otherwise take the points of its neighbours, and lists filed by such
// centroids are far from even. Four directions 60 degrees apart, each with
// points of its own norm from 1 to 1000: every centroid must be a unit
// vector holding points of one direction only.
TEST(KMeans, ByInnerProductKeepsCentroidsAtUnitLength) {
    constexpr std::uint64_t kGroups = 4, n = 400, dim = 8, k = 12;
    const float norms[kGroups] = {1.0f, 10.0f, 100.0f, 1000.0f};
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> data(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        // (e_g + e_7) / sqrt(2) for group g: cosine 1/2 between groups.
        float* row = data.data() + i * dim;
        for (std::uint64_t d = 0; d < dim; ++d) row[d] = noise(gen);
        row[i % kGroups] += 0.70710678f;
        row[dim - 1] += 0.70710678f;
        for (std::uint64_t d = 0; d < dim; ++d) row[d] *= norms[i % kGroups];
    }
    const auto r = kmeans(data.data(), n, dim, dim, k, 10, 5u, nullptr, true);
    for (std::uint64_t c = 0; c < k; ++c) {
        long double sum = 0.0L;
        for (std::uint64_t d = 0; d < dim; ++d) {
            const long double x = r.centroids[c * dim + d];
            sum += x * x;
        }
        EXPECT_NEAR(static_cast<double>(std::sqrt(sum)), 1.0, 1e-6) << "centroid " << c;
    }
    std::vector<std::uint64_t> group_of(k, kGroups);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t& g = group_of[r.assignments[i]];
        if (g == kGroups) g = i % kGroups;
        ASSERT_EQ(g, i % kGroups) << "point " << i << " shares centroid " << r.assignments[i];
    }
}

TEST(KMeans, TooFewPointsIsRejected) {
    const std::vector<float> data = spread_points(3);
    try {
        kmeans(data.data(), 3, 2, 2, 4, 1, 1u);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "kmeans: need at least k points");
    }
}

// Five well-separated blobs of 3-d points: row i lies within 1 of
// 20 * (i % 5) in every column.
std::vector<float> blobs(std::uint64_t n, std::uint32_t seed) {
    std::vector<float> data = tessel::testing::random_rows(n, 3, seed);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t d = 0; d < 3; ++d) data[i * 3 + d] = static_cast<float>(i % 5) * 20.0f + data[i * 3 + d];
    return data;
}

TEST(KMeans, SeedFixesTheResultAndNoSeedVaries) {
    const std::vector<float> data = blobs(300, 11);
    const auto a = kmeans(data.data(), 300, 3, 3, 8, 4, 99u);
    const auto b = kmeans(data.data(), 300, 3, 3, 8, 4, 99u);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.assignments, b.assignments);
    // Two platform seeds picking the same 8 of 300 points in the same order
    // is far too unlikely to matter.
    const auto u = kmeans(data.data(), 300, 3, 3, 8, 0, std::nullopt);
    const auto v = kmeans(data.data(), 300, 3, 3, 8, 0, std::nullopt);
    EXPECT_NE(u.centroids, v.centroids);
}

TEST(KMeans, GeneratorCallContinuesTheGeneratorsSequence) {
    const std::vector<float> data = blobs(300, 13);
    std::mt19937 fresh(99);
    const auto from_fresh = kmeans(data.data(), 300, 3, 3, 8, 4, fresh);
    const auto seeded = kmeans(data.data(), 300, 3, 3, 8, 4, 99u);
    EXPECT_EQ(from_fresh.centroids, seeded.centroids);
    EXPECT_EQ(from_fresh.assignments, seeded.assignments);
    // After other draws (a sample, say), the initial centroids are the points
    // of the shuffle that follows them.
    std::mt19937 gen(99);
    gen.discard(5);
    std::mt19937 twin = gen;
    const auto r = kmeans(data.data(), 300, 3, 3, 8, 0, gen);
    const std::vector<std::uint64_t> picked = sample_indices(twin, 300, 8);
    for (std::uint64_t j = 0; j < 8; ++j) {
        for (std::uint64_t d = 0; d < 3; ++d) EXPECT_EQ(r.centroids[j * 3 + d], data[picked[j] * 3 + d]);
    }
}

TEST(KMeans, SkippingTheFinalAssignmentKeepsTheCentroids) {
    const std::vector<float> data = blobs(300, 17);
    for (const bool ip : {false, true}) {
        std::mt19937 gen(4), twin(4);
        const auto full = kmeans(data.data(), 300, 3, 3, 8, 3, gen, nullptr, ip);
        const auto bare = kmeans(data.data(), 300, 3, 3, 8, 3, twin, nullptr, ip, false);
        EXPECT_EQ(bare.centroids, full.centroids);
        EXPECT_TRUE(bare.assignments.empty());
        EXPECT_EQ(full.assignments.size(), 300u);
    }
}

TEST(KMeans, StrideWiderThanDimClustersOnlyTheFirstComponents) {
    const std::uint64_t n = 300, dim = 3, stride = 5;
    const std::vector<float> compact = blobs(n, 5);
    // NaN padding poisons the result if anything beyond dim is read.
    std::vector<float> wide(n * stride, std::numeric_limits<float>::quiet_NaN());
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t d = 0; d < dim; ++d) wide[i * stride + d] = compact[i * dim + d];
    const auto narrow_r = kmeans(compact.data(), n, dim, dim, 7, 5, 3u);
    const auto wide_r = kmeans(wide.data(), n, stride, dim, 7, 5, 3u);
    EXPECT_EQ(wide_r.centroids, narrow_r.centroids);
    EXPECT_EQ(wide_r.assignments, narrow_r.assignments);
}

TEST(KMeans, IdenticalPointsAreSplitFromTheLargestCluster) {
    const std::uint64_t n = 8, k = 4;
    const float v[3] = {1.0f, 2.0f, 3.0f};
    std::vector<float> data;
    for (std::uint64_t i = 0; i < n; ++i) data.insert(data.end(), v, v + 3);
    const auto r = kmeans(data.data(), n, 3, 3, k, 1, 17u);
    // All 8 points land in cluster 0. Cluster 1 splits from 0 (counts 4, 4),
    // cluster 2 from 0 again (tie: lower index; counts 2, 4, 2), cluster 3
    // from 1. Every product is exact for these components.
    const double up = 1.0 + 1.0 / 1024, down = 1.0 - 1.0 / 1024;
    const double factor[4] = {down * down, up * down, down * up, up * up};
    for (std::uint64_t c = 0; c < k; ++c)
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(r.centroids[c * 3 + d], static_cast<float>(v[d] * factor[c])) << "cluster " << c;
}

struct TieCase {
    const char* name;
    std::uint64_t k;
    float fill;  // centroid c is (fill + c, fill) unless placed
    std::vector<std::pair<std::uint32_t, std::array<float, 2>>> placed;
    std::array<float, 2> point;
    std::uint32_t expected;
};

// Centroids are scored eight and 32 side by side, so ties are placed within
// and across groups and in the remainder after the last full group.
TEST(Assignment, TiesGoToTheLowerIndexAndNanNeverWins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const TieCase cases[] = {
        {"mirror", 3, 50, {{0, {1, 0}}, {1, {-1, 0}}, {2, {0, 5}}}, {0, 0}, 0},
        {"mirror_after_far", 3, 50, {{0, {0, 5}}, {1, {1, 0}}, {2, {-1, 0}}}, {0, 0}, 1},
        {"duplicate_centroid", 3, 50, {{0, {9, 9}}, {1, {2, 3}}, {2, {2, 3}}}, {2, 3}, 1},
        {"offset_three_way", 4, 50, {{0, {20, 20}}, {1, {4, 5}}, {2, {5, 4}}, {3, {-4, 1}}}, {1, 1}, 1},
        {"lower_index_in_later_lane", 16, 50, {{3, {3, 4}}, {9, {4, 3}}, {14, {-5, 0}}}, {0, 0}, 3},
        {"first_lane_of_later_group", 24, 50, {{8, {0, 5}}, {16, {5, 0}}}, {0, 0}, 8},
        {"remainder_only", 21, 50, {{17, {3, -4}}, {19, {-4, 3}}}, {0, 0}, 17},
        {"group_before_remainder", 21, 50, {{18, {3, 4}}, {5, {0, -5}}}, {0, 0}, 5},
        {"nan_centroids_skipped", 12, 50, {{0, {nan, 0}}, {4, {nan, nan}}, {7, {1, 1}}, {10, {1, 1}}}, {0, 0}, 7},
        {"all_nan", 11, nan, {}, {0, 0}, 0},
        {"huge_but_finite", 9, 3e18f, {{5, {2e18f, 2e18f}}}, {0, 0}, 5},
        // Long rows take their minimum 32 scores at a time, then 8, then 1.
        {"tie_across_wide_groups", 72, 50, {{40, {3, 4}}, {9, {4, 3}}, {70, {0, 5}}}, {0, 0}, 9},
        {"minimum_in_the_remainder", 75, 50, {{73, {1, 0}}, {66, {0, 2}}, {3, {2, 0}}}, {0, 0}, 73},
        {"nan_in_wide_group", 64, 50, {{2, {nan, 0}}, {33, {nan, nan}}, {60, {1, 1}}}, {0, 0}, 60},
    };
    for (const TieCase& c : cases) {
        std::vector<float> centroids;
        for (std::uint64_t i = 0; i < c.k; ++i) {
            centroids.push_back(c.fill + static_cast<float>(i));
            centroids.push_back(c.fill);
        }
        for (const auto& [index, value] : c.placed) {
            centroids[index * 2] = value[0];
            centroids[index * 2 + 1] = value[1];
        }
        std::uint32_t out = 99;
        assign_nearest(c.point.data(), 1, 2, centroids.data(), c.k, 2, &out);
        EXPECT_EQ(out, c.expected) << c.name;
        out = 99;
        assign_nearest_safe(c.point.data(), 1, centroids.data(), c.k, 2, &out);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(nearest_centroid(c.point.data(), centroids.data(), c.k, 2), c.expected) << c.name;
    }
}

TEST(Assignment, BlocksCoverEveryPoint) {
    // 2500 points: two full blocks of 1024 and a remainder of 452.
    const std::uint64_t n = 2500, k = 5, dim = 4;
    std::vector<float> centroids(k * dim, 0.0f);
    for (std::uint64_t c = 0; c < k; ++c) centroids[c * dim] = 10.0f * static_cast<float>(c);
    std::vector<float> data(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        data[i * dim] = centroids[(i % k) * dim];
        data[i * dim + 1] = 0.5f * static_cast<float>(i % 3);
    }
    std::vector<std::uint32_t> out(n, 99);
    assign_nearest(data.data(), n, dim, centroids.data(), k, dim, out.data());
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i % k) << "point " << i;
}

// By inner product: every norm counts as 0, so a point goes to the centroid
// of largest <x, c>, not the nearest one; ties to the lower index.
TEST(Assignment, ByInnerProductPicksTheLargestProduct) {
    const std::uint64_t n = 700, k = 9, dim = 5;
    const auto data = tessel::testing::random_rows(n, dim, 41, -1.0f, 1.0f);
    auto centroids = tessel::testing::random_rows(k, dim, 42, -1.0f, 1.0f);
    for (std::uint64_t d = 0; d < dim; ++d) centroids[3 * dim + d] *= 6.0f;  // far, but large products
    std::copy_n(centroids.begin() + 3 * dim, dim, centroids.begin() + 7 * dim);  // a tie: 3 wins
    std::vector<std::uint32_t> out(n), safe(n);
    assign_nearest(data.data(), n, dim, centroids.data(), k, dim, out.data(), nullptr, false, true);
    assign_nearest_safe(data.data(), n, centroids.data(), k, dim, safe.data(), nullptr, false, true);
    for (std::uint64_t i = 0; i < n; ++i) {
        double best = -1e300;
        std::uint32_t want = 0;
        for (std::uint32_t c = 0; c < k; ++c) {
            double dot = 0.0;
            for (std::uint64_t d = 0; d < dim; ++d) dot += double(data[i * dim + d]) * centroids[c * dim + d];
            if (dot > best) {
                best = dot;
                want = c;
            }
        }
        ASSERT_EQ(out[i], want) << "point " << i;
        ASSERT_EQ(safe[i], want) << "point " << i;
        ASSERT_EQ(nearest_centroid(data.data() + i * dim, centroids.data(), k, dim, true), want) << "point " << i;
    }
}

struct FilingCase {
    const char* name;
    float scale;
    std::uint64_t dim;
    bool trusted;  // every row's scores err only by relative rounding
};

class SafeAssignment : public ::testing::TestWithParam<FilingCase> {};

// IVF filing keeps the matrix-product winner wherever its scores can be
// trusted (saved indexes do not change), and elsewhere, at magnitudes where
// products underflow or sums overflow, takes the kernel's nearest centroid.
TEST_P(SafeAssignment, PlainWhereTrustedKernelElsewhere) {
    const FilingCase& c = GetParam();
    const std::uint64_t n = 1100, k = 37;
    // k centroid rows, then n rows of noise around centroid i % k.
    const auto normal = tessel::testing::normal_rows(k + n, c.dim, 7);
    std::vector<float> centroids(k * c.dim), data(n * c.dim);
    for (std::uint64_t j = 0; j < centroids.size(); ++j) centroids[j] = normal[j] * c.scale;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t near = i % k;
        for (std::uint64_t d = 0; d < c.dim; ++d) {
            data[i * c.dim + d] = centroids[near * c.dim + d] + 0.3f * normal[(k + i) * c.dim + d] * c.scale;
        }
    }
    std::copy_n(centroids.begin() + 5 * c.dim, c.dim, centroids.begin() + 6 * c.dim);  // a duplicate centroid
    centroids[9 * c.dim] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint32_t> plain(n), out(n, 99);
    assign_nearest(data.data(), n, c.dim, centroids.data(), k, c.dim, plain.data());
    assign_nearest_safe(data.data(), n, centroids.data(), k, c.dim, out.data());
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t want =
            c.trusted ? plain[i] : nearest_centroid(data.data() + i * c.dim, centroids.data(), k, c.dim);
        ASSERT_EQ(out[i], want) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Magnitudes, SafeAssignment,
                         ::testing::Values(FilingCase{"unit", 1.0f, 16, true}, FilingCase{"small", 1e-12f, 16, true},
                                           FilingCase{"large", 1e12f, 16, true},
                                           FilingCase{"underflow", 1e-30f, 8, false},
                                           FilingCase{"subnormal_products", 1e-22f, 16, false},
                                           FilingCase{"subnormal_one_column", 1e-21f, 1, false},
                                           FilingCase{"overflowing", 2e19f, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReseedCase {
    const char* name;
    std::vector<float> points;  // 1-d
    std::vector<std::uint32_t> assignments;
    std::vector<float> centroids;
    std::vector<std::uint64_t> counts;
    std::vector<float> expected_centroids;
    std::vector<std::uint64_t> expected_counts;
};

TEST(ReseedEmptyClusters, Cases) {
    const float up = 1.0009765625f, down = 0.9990234375f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ReseedCase cases[] = {
        // Squared distances 0 (skipped), 9, 1, 4, 9, 9. The two slots end
        // with (9, point 1) and (9, point 4): point 5 ties the smallest kept
        // distance and stays out. The nearer candidate, by index on the tie,
        // goes to the first empty cluster.
        {"farthest_points_in_order",
         {0, 3, -1, 12, 7, 13},
         {0, 0, 0, 2, 2, 2},
         {0, 0, 10, 0},
         {3, 0, 3, 0},
         {0, 3, 10, 7},
         {3, 0, 3, 0}},
        // One candidate (squared distance 4) for two empty clusters: the
        // second one splits cluster 0; the reseeded cluster keeps count 0.
        {"candidates_then_split", {2, 2, 2, 4}, {0, 0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {2 * down, 4, 2 * up}, {2, 0, 2}},
        // No candidates: counts 5 -> (3, 2) -> (2, 2, 1).
        {"split_largest_first", {6, 6, 6, 6, 6}, {0, 0, 0, 0, 0}, {6, 0, 0}, {5, 0, 0}, {6 * down * down, 6 * up, 6 * down * up}, {2, 2, 1}},
        {"no_empty_cluster", {1, 5}, {0, 1}, {0, 0}, {1, 1}, {0, 0}, {1, 1}},
        // A point with NaN has no distance: it never seeds, wherever it lies.
        {"nan_points_never_seed", {nan, 0, 3, nan}, {0, 0, 0, 0}, {0, 0}, {4, 0}, {0, 3}, {4, 0}},
    };
    for (const ReseedCase& c : cases) {
        std::vector<float> centroids = c.centroids;
        std::vector<std::uint64_t> counts = c.counts;
        reseed_empty_clusters(c.points.data(), c.points.size(), 1, 1, centroids.data(), centroids.size(),
                              c.assignments, counts);
        EXPECT_EQ(centroids, c.expected_centroids) << c.name;
        EXPECT_EQ(counts, c.expected_counts) << c.name;
    }
}

}  // namespace
