/*
 * Checks that query_batch on a FlatIndex gives for a whole batch what query gives row by row: the
 * same count, the same ids in the same order and the same distance bits. make_rows builds the data
 * of a Case, the test files it and runs the batch, and expect_same repeats the queries singly on
 * the same index. The single scan is thus the reference; only the last test also states its
 * expected answer outright.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/index/flat_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::FlatIndex;
using tessel::testing::integer_rows;
using tessel::testing::normal_rows;

enum class Shape { Normal, IntegerTies, FarFromOrigin, Duplicates };

struct Case {
    std::string name;
    std::uint64_t dim, rows, queries, k;
    Shape shape;
    float scale = 1.0f;  // products underflow below about 1e-19, squares overflow above about 1e19
};

// The case's rows: the shared generators, shaped and scaled.
std::vector<float> make_rows(const Case& c, std::uint64_t n, unsigned seed) {
    std::vector<float> v;
    switch (c.shape) {
        case Shape::Normal: v = normal_rows(n, c.dim, seed); break;
        case Shape::IntegerTies: v = integer_rows(n, c.dim, seed, -2, 2); break;
        // Norms dwarf the distances: the matrix-product estimate loses most
        // of its digits and many rows must be recomputed.
        case Shape::FarFromOrigin:
            v = normal_rows(n, c.dim, seed);
            // With d = 32 a squared norm is near 32 million, while two rows lie about 0.006 apart
            // in squared distance.
            for (auto& x : v) x = 1000.0f + 0.01f * x;
            break;
        case Shape::Duplicates:
            // Only seven distinct rows exist, since the row number counts modulo 7: with d = 12,
            // element 87 (row 7, coordinate 3) is 0 + 1.5, the same as element 3 of row 0. Among
            // 4000 rows each appears over 570 times, far more than k = 15, so tie order decides
            // which ids come back.
            v.resize(n * c.dim);
            for (std::uint64_t i = 0; i < v.size(); ++i)
                v[i] = static_cast<float>((i / c.dim) % 7) + 0.5f * static_cast<float>(i % c.dim);
            break;
    }
    // Scaling comes last and treats equal values alike, so ties and duplicates survive it.
    for (auto& x : v) x *= c.scale;
    return v;
}

// Distances are compared as bytes because NaN differs from itself under == and -0 equals +0. A
// fatal assertion returns from this helper only, so a caller's loop goes on to its next setting.
void expect_same(const std::vector<std::vector<tessel::Neighbor>>& batch, const FlatIndex& ix,
                 const std::vector<float>& queries, std::uint64_t k) {
    const std::uint64_t d = ix.dim();
    for (std::uint64_t i = 0; i < batch.size(); ++i) {
        const auto one = ix.query(std::span<const float>(queries.data() + i * d, d), k);
        ASSERT_EQ(batch[i].size(), one.size()) << "query " << i;
        for (std::size_t j = 0; j < one.size(); ++j) {
            ASSERT_EQ(batch[i][j].id, one[j].id) << "query " << i << " rank " << j;
            // Bit-identical, NaN included.
            ASSERT_EQ(std::memcmp(&batch[i][j].distance, &one[j].distance, sizeof(float)), 0);
        }
    }
}

using tessel::Metric;

class FlatBatch : public ::testing::TestWithParam<std::tuple<Case, Metric>> {
protected:
    // The thread count belongs to no single index and would carry over into later tests; the reset
    // here also runs when an assertion ends the test early.
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(FlatBatch, EqualsOneScanPerQuery) {
    const auto& [c, metric] = GetParam();
    FlatIndex ix(c.dim, 0, true, metric);
    const auto data = make_rows(c, c.rows, 1);
    std::vector<std::int64_t> ids(c.rows);
    // Ids fall as slots rise: with 5000 rows slot 0 gets 15000 and the last slot gets 3. If one
    // path broke ties by id and the other by slot, their orders would be opposite.
    for (std::uint64_t i = 0; i < c.rows; ++i) ids[i] = static_cast<std::int64_t>(3 * (c.rows - i));
    ix.add_batch(data, c.rows, ids.data());
    std::vector<std::int64_t> gone;
    for (std::uint64_t i = 0; i < c.rows; i += 11) gone.push_back(ids[i]);
    ix.remove(gone);
    // Queries: fresh rows plus copies of stored ones (exact zero distances).
    auto queries = make_rows(c, c.queries, 2);
    // Query i copies row 13 * i mod rows. With 5000 rows, query 5 gets row 65, which is live,
    // while query 0 gets row 0, which was removed above.
    for (std::uint64_t i = 0; i < c.queries; i += 5)
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>((i * 13 % c.rows) * c.dim), c.dim,
                    queries.begin() + static_cast<std::ptrdiff_t>(i * c.dim));
    for (std::uint64_t threads : {1, 2}) {
        tessel::set_num_threads(threads);
        expect_same(ix.query_batch(queries, c.queries, c.k), ix, queries, c.k);
    }
}

// Fourteen cases times three metrics give 42 tests. The scales push arithmetic to the ends of the
// float range: at 1e-30 products near 1e-60 become 0, at 1e-22 products near 1e-44 are subnormal,
// and at 1e19 a coordinate of 2 squares to 4e38, past the largest float of about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FlatBatch,
    ::testing::Combine(::testing::Values(Case{"normal_d16", 16, 5000, 300, 10, Shape::Normal},
                      Case{"normal_d1", 1, 3000, 64, 5, Shape::Normal},
                      Case{"normal_d784", 784, 2000, 40, 10, Shape::Normal},
                      Case{"ties_d8", 8, 6000, 100, 20, Shape::IntegerTies},
                      Case{"far_d32", 32, 3000, 50, 10, Shape::FarFromOrigin},
                      Case{"duplicates_d12", 12, 4000, 70, 15, Shape::Duplicates},
                      Case{"underflow_d16", 16, 1000, 64, 1, Shape::Normal, 1e-30f},
                      Case{"subnormal_d16", 16, 1000, 64, 1, Shape::Normal, 1e-23f},
                      Case{"subnormal_d1", 1, 2000, 64, 3, Shape::Normal, 1e-22f},
                      Case{"subnormal_d784", 784, 1000, 40, 5, Shape::Normal, 1e-21f},
                      Case{"tiny_ties_d8", 8, 3000, 50, 10, Shape::IntegerTies, 1e-41f},
                      Case{"huge_d16", 16, 2000, 64, 5, Shape::Normal, 1e18f},
                      Case{"overflow_d1", 1, 2000, 64, 3, Shape::Normal, 1e19f},
                      Case{"overflow_d784", 784, 1000, 40, 5, Shape::Normal, 3e18f}),
                       ::testing::Values(Metric::L2, Metric::IP, Metric::Cosine)),
    [](const auto& info) {
        return std::get<0>(info.param).name + "_" + tessel::metric_name(std::get<1>(info.param));
    });

class FlatBatchSpecial : public ::testing::TestWithParam<Metric> {};

TEST_P(FlatBatchSpecial, NonFiniteRowsAndQueries) {
    const std::uint64_t d = 8, n = 1000;
    FlatIndex ix(d, 1024, false, GetParam());
    // make_rows takes the row count as an argument and reads only dim, shape and scale from the
    // case, so the zeros for queries and k have no effect.
    Case c{"", d, n, 0, 0, Shape::Normal};
    auto data = make_rows(c, n, 3);
    data[5 * d + 2] = std::numeric_limits<float>::quiet_NaN();
    data[9 * d] = std::numeric_limits<float>::infinity();
    data[12 * d + 1] = 3e30f;  // finite, but its squared norm overflows
    ix.add_batch(data, n, nullptr);
    auto queries = make_rows(c, 40, 4);
    // Under L2 this makes all distances of query 3 NaN, so its result rests wholly on how the two
    // paths order NaN.
    queries[3 * d] = std::numeric_limits<float>::quiet_NaN();
    queries[7 * d + 4] = -std::numeric_limits<float>::infinity();
    for (std::uint64_t k : {1, 10, 100}) expect_same(ix.query_batch(queries, 40, k), ix, queries, k);
}

// Zero rows and queries (cosine: at distance exactly 1) and rows tied at one
// distance: batch keeps the earlier slot first, as the scan does.
TEST_P(FlatBatchSpecial, ZeroVectorsAndTies) {
    const std::uint64_t d = 8, n = 2000;
    Case c{"", d, n, 0, 0, Shape::IntegerTies};
    auto data = make_rows(c, n, 5);
    for (std::uint64_t r = 0; r < n; r += 7) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(r * d), d, 0.0f);
    FlatIndex ix(d, 1024, false, GetParam());
    ix.add_batch(data, n, nullptr);
    auto queries = make_rows(c, 64, 6);
    std::fill_n(queries.begin(), d, 0.0f);
    // Slots 0, 7, 14 and so on give 286 zero rows, all at L2 distance 0 from the zero query. k =
    // 200 cuts inside that tie, so slot order decides which rows are returned, not just their
    // ranks.
    for (std::uint64_t k : {1, 10, 200}) expect_same(ix.query_batch(queries, 64, k), ix, queries, k);
}

INSTANTIATE_TEST_SUITE_P(Metrics, FlatBatchSpecial, ::testing::Values(Metric::L2, Metric::IP, Metric::Cosine),
                         [](const auto& info) { return std::string(tessel::metric_name(info.param)); });

TEST(FlatBatchOverflow, RowWhoseBoundOverflowsStillFindsItself) {
    // |x|^2 + |q|^2 overflows for the large row against itself, although its
    // distance to itself is 0: the screen once ruled it out on a lower bound
    // of +infinity.
    std::vector<float> data(64);
    for (std::uint64_t i = 0; i < 64; ++i) data[i] = static_cast<float>(i);
    // Its square, 2.25e38, still fits a float; the sum of two such squares, 4.5e38, does not.
    data[40] = 1.5e19f;
    FlatIndex ix(1);
    ix.add_batch(data, 64, nullptr);
    // The queries are rows 32 to 63, so query 8 is the large row 40.
    const std::vector<float> queries(data.begin() + 32, data.end());
    const auto batch = ix.query_batch(queries, 32, 1);
    ASSERT_EQ(batch[8].size(), 1u);
    EXPECT_EQ(batch[8][0].id, 40);
    EXPECT_EQ(batch[8][0].distance, 0.0f);
    expect_same(batch, ix, queries, 1);
}

}  // namespace
