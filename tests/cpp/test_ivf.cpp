#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/metric.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/kmeans.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::IVFIndex;
using tessel::testing::clustered_rows;
using tessel::testing::random_rows;

constexpr std::uint64_t kLists = 100;  // one per cluster of clustered_rows(..., kLists, ...)

// The setup most tests share: an index of kLists lists over clustered rows,
// with a codebook of m subspaces when m > 0, trained with `iters` rounds from
// `seed`, and every row added under its position unless `add` is off.
struct IVFSetup {
    std::uint64_t nprobe = 1;
    std::uint64_t m = 0, ksub = 0;
    std::uint64_t iters = 0;
    std::uint32_t seed = 1;
    bool custom_ids = false;
    bool add = true;
    tessel::Metric metric = tessel::Metric::L2;
};

// Tests that share that setup run in this fixture, which owns the index.
class IVFTest : public ::testing::Test {
protected:
    // A fresh index in place of any earlier one.
    IVFIndex& build(const std::vector<float>& data, std::uint64_t dim, const IVFSetup& s) {
        const std::uint64_t n = data.size() / dim;
        index_ = std::make_unique<IVFIndex>(dim, kLists, s.nprobe, s.custom_ids, s.metric);
        if (s.m > 0) index_->enable_pq(s.m, s.ksub);
        index_->train(data, n, s.iters, s.seed);
        if (s.add) index_->add_batch(data, n, nullptr);
        return *index_;
    }

private:
    std::unique_ptr<IVFIndex> index_;
};

using IVFAdd = IVFTest;
using IVFTrain = IVFTest;
using IVFSearch = IVFTest;
using IVFTables = IVFTest;
using IVFFile = IVFTest;

// The list holding a slot, and the entry's position in it.
std::pair<std::uint64_t, std::uint64_t> find_slot(const IVFIndex& ix, std::uint32_t slot) {
    for (std::uint64_t l = 0; l < ix.nlist(); ++l) {
        if (const auto* list = ix.list(l)) {
            const auto it = std::find(list->slots.begin(), list->slots.end(), slot);
            if (it != list->slots.end()) return {l, static_cast<std::uint64_t>(it - list->slots.begin())};
        }
    }
    return {ix.nlist(), 0};
}

TEST_F(IVFAdd, RawEntriesKeepInputBitsAndFilingOrder) {
    const std::uint64_t dim = 8, n = 1000;
    const auto data = clustered_rows(n, dim, kLists, 1);
    IVFIndex& ix = build(data, dim, {.nprobe = 4, .iters = 5, .seed = 11u});
    for (std::uint32_t slot : {0u, 17u, 999u}) {
        const auto [l, j] = find_slot(ix, slot);
        ASSERT_LT(l, ix.nlist());
        const auto* list = ix.list(l);
        EXPECT_TRUE(std::equal(data.begin() + slot * dim, data.begin() + (slot + 1) * dim,
                               list->vectors.span().begin() + static_cast<std::ptrdiff_t>(j * dim)));
    }
    std::uint64_t total = 0;
    for (std::uint64_t l = 0; l < ix.nlist(); ++l) {
        if (const auto* list = ix.list(l)) {
            EXPECT_TRUE(std::is_sorted(list->slots.begin(), list->slots.end()));
            EXPECT_EQ(list->vectors.size(), list->slots.size() * dim);
            total += list->slots.size();
        }
    }
    EXPECT_EQ(total, n);
    // Slots are never reused: the next vector after removals gets slot n.
    const std::int64_t gone[] = {1, 2, 3};
    EXPECT_EQ(ix.remove(gone), 3u);
    ix.add(std::span<const float>(data.data(), dim));
    EXPECT_EQ(find_slot(ix, static_cast<std::uint32_t>(n)).first, find_slot(ix, 0).first);
    EXPECT_EQ(ix.slots(), n + 1);
    EXPECT_EQ(ix.size(), n - 2);
}

TEST_F(IVFAdd, StoredCodeIsCodeOfResidual) {
    const std::uint64_t dim = 8, n = 600;
    const auto data = clustered_rows(n, dim, kLists, 2);
    IVFIndex& ix = build(data, dim, {.nprobe = 4, .m = 4, .ksub = 16, .iters = 5, .seed = 3u});
    ix.add(std::span<const float>(data.data() + 5 * dim, dim));
    for (std::uint32_t slot : {5u, 200u, static_cast<std::uint32_t>(n)}) {
        const auto [l, j] = find_slot(ix, slot);
        ASSERT_LT(l, ix.nlist());
        const float* x = data.data() + (slot == n ? 5 : slot) * dim;
        std::vector<float> residual(dim);
        for (std::uint64_t d = 0; d < dim; ++d) residual[d] = x[d] - ix.centroids()[l * dim + d];
        const auto code = ix.pq()->encode(residual);
        const auto* list = ix.list(l);
        std::vector<std::uint8_t> stored(4);
        list->code_into(j, 4, stored.data());
        EXPECT_EQ(stored, code);
        EXPECT_TRUE(list->vectors.empty());
    }
}

TEST_F(IVFTrain, CodebookLearnsResidualsWithSeedPlusOne) {
    const std::uint64_t dim = 8, n = 400;
    const auto data = clustered_rows(n, dim, kLists, 3);
    for (std::uint32_t seed : {7u, 4294967295u}) {
        IVFIndex& ix = build(data, dim, {.m = 2, .ksub = 8, .iters = 3, .seed = seed, .add = false});
        const auto coarse = tessel::detail::kmeans(data.data(), n, dim, dim, kLists, 3, seed);
        ASSERT_EQ(coarse.centroids, ix.centroids());
        std::vector<float> residuals(n * dim);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t d = 0; d < dim; ++d)
                residuals[i * dim + d] = data[i * dim + d] - coarse.centroids[coarse.assignments[i] * dim + d];
        tessel::PQCodebook expected(dim, 2, 8);
        expected.train(residuals, n, 3, static_cast<std::uint32_t>(seed + 1u));
        EXPECT_EQ(ix.pq()->centroids(), expected.centroids()) << "seed " << seed;
    }
}

struct SampleCase {
    const char* name;
    tessel::Metric metric;
    std::uint64_t per_centroid, ksub;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class IVFTrainSample : public ::testing::TestWithParam<SampleCase> {};

// 1000 rows into kLists lists, a codebook of 2 subspaces.
INSTANTIATE_TEST_SUITE_P(
    Limits, IVFTrainSample,
    ::testing::Values(SampleCase{"both_l2", tessel::Metric::L2, 3, 16},       // 300 and 48 rows
                      SampleCase{"both_cosine", tessel::Metric::Cosine, 3, 16},
                      SampleCase{"both_ip", tessel::Metric::IP, 3, 16},
                      SampleCase{"coarse_only", tessel::Metric::L2, 4, 256},  // 400 and all
                      SampleCase{"codebook_only", tessel::Metric::L2, 10, 16},  // all and 160
                      SampleCase{"neither", tessel::Metric::L2, 10, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule, step by step from the primitives: the coarse sample is the first
// draw of make_generator(seed) and its k-means continues it; the codebook's
// sample, from all rows, is the first draw of seed + 1's generator, filed by
// the trained centroids, and subspace 0's k-means continues that generator.
TEST_P(IVFTrainSample, EachStepsSampleIsItsGeneratorsFirstDraw) {
    const SampleCase& c = GetParam();
    const std::uint64_t dim = 8, n = 1000, m = 2, dsub = 4, iters = 3;
    const std::uint32_t seed = 7;
    const bool ip = c.metric == tessel::Metric::IP;
    const auto data = clustered_rows(n, dim, kLists, 5);
    IVFIndex ix(dim, kLists, 1, false, c.metric);
    ix.enable_pq(m, c.ksub);
    ix.train(data, n, iters, seed, nullptr, c.per_centroid);

    std::vector<float> prepared = data;
    if (c.metric == tessel::Metric::Cosine) {
        for (std::uint64_t i = 0; i < n; ++i) {
            tessel::normalize_into(prepared.data() + i * dim, dim, prepared.data() + i * dim);
        }
    }
    const auto sample = [&](std::mt19937& gen, std::uint64_t k) {
        const std::uint64_t count = std::min(n, c.per_centroid * k);
        if (count == n) return prepared;
        return tessel::testing::pick_rows(prepared, dim, tessel::detail::sample_rows(gen, n, count));
    };
    std::mt19937 coarse_gen(seed);
    const std::vector<float> coarse_rows = sample(coarse_gen, kLists);
    const auto coarse = tessel::detail::kmeans(coarse_rows.data(), coarse_rows.size() / dim, dim, dim, kLists, iters,
                                               coarse_gen, nullptr, ip);
    ASSERT_EQ(ix.centroids(), coarse.centroids);

    std::mt19937 pq_gen(seed + 1);
    std::vector<float> residuals = sample(pq_gen, c.ksub);
    const std::uint64_t count = residuals.size() / dim;
    std::vector<std::uint32_t> lists(count);
    tessel::detail::assign_nearest(residuals.data(), count, dim, coarse.centroids.data(), kLists, dim, lists.data(),
                                   nullptr, false, ip);
    for (std::uint64_t i = 0; i < count; ++i)
        for (std::uint64_t d = 0; d < dim; ++d) residuals[i * dim + d] -= coarse.centroids[lists[i] * dim + d];
    for (std::uint64_t i = 0; i < m; ++i) {
        std::mt19937 gen = i == 0 ? pq_gen : std::mt19937(static_cast<std::uint32_t>(seed + 1 + i));
        const auto direct = tessel::detail::kmeans(residuals.data() + i * dsub, count, dim, dsub, c.ksub, iters, gen);
        const auto trained = ix.pq()->centroids().begin() + static_cast<std::ptrdiff_t>(i * c.ksub * dsub);
        EXPECT_TRUE(std::equal(direct.centroids.begin(), direct.centroids.end(), trained)) << "subspace " << i;
    }
}

TEST(IVFTrainLimit, ZeroPointsPerCentroidIsRefusedBeforeTraining) {
    const std::uint64_t dim = 8, n = 400;
    const auto data = clustered_rows(n, dim, kLists, 6);
    IVFIndex ix(dim, kLists, 1, false);
    try {
        ix.train(data, n, 3, 1u, nullptr, 0);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "max_points_per_centroid must be at least 1");
    }
    EXPECT_FALSE(ix.trained());
    EXPECT_TRUE(ix.centroids().empty());
}

TEST_F(IVFSearch, TieAtThresholdAfterPruneIsRejected) {
    // Three stored copies at one distance with custom ids 5, 4, 3 and k = 1:
    // the buffer prunes at two candidates (keeping id 4), after which a score
    // equal to the threshold no longer enters, even with a smaller id.
    const std::uint64_t dim = 4, n = 100;
    const auto data = clustered_rows(n, dim, kLists, 4);
    IVFIndex& ix = build(data, dim, {.custom_ids = true, .add = false});
    std::vector<float> rows;
    for (int r = 0; r < 3; ++r) rows.insert(rows.end(), data.begin(), data.begin() + dim);
    const std::int64_t ids[] = {5, 4, 3};
    ix.add_batch(rows, 3, ids);
    const auto one = ix.query(std::span<const float>(data.data(), dim), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, 4);
    // Before any prune all candidates are collected and ties go by id.
    const auto all = ix.query(std::span<const float>(data.data(), dim), 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, 3);
    EXPECT_EQ(all[2].id, 5);
}

TEST_F(IVFSearch, BatchEqualsScanOfTheSameProbes) {
    // Raw batches whose probes share lists take the grouped path, PQ batches
    // build four inner-product tables at a time (with the precomputed tables,
    // and for ip), and queries run in the order of their lists across two
    // blocks; the answers must be those of scan() over the same probes, ties,
    // deletions and NaN included, for every metric.
    const std::uint64_t dim = 12, n = 4000, nq = 1100, block = 1024;
    auto data = clustered_rows(n, dim, kLists, 9);
    for (std::uint64_t i = 0; i < n; i += 7) std::copy_n(data.begin() + 14 * dim, dim, data.begin() + i * dim);
    data[5 * dim + 3] = std::numeric_limits<float>::quiet_NaN();
    data[6 * dim] = 3e30f;
    std::fill_n(data.begin() + 8 * dim, dim, 0.0f);
    for (const tessel::Metric metric : {tessel::Metric::L2, tessel::Metric::IP, tessel::Metric::Cosine}) {
        for (const bool pq : {false, true}) {
            IVFIndex& ix = build(data, dim, {.m = pq ? 3u : 0u, .ksub = 16, .iters = 3, .seed = 4u,
                                              .custom_ids = true, .add = false, .metric = metric});
            std::vector<std::int64_t> ids(n);
            for (std::uint64_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 100003);
            ix.add_batch(data, n, ids.data());
            std::vector<std::int64_t> gone(ids.begin(), ids.begin() + 50);
            ix.remove(gone);
            auto queries = clustered_rows(nq, dim, kLists, 10);
            std::copy_n(data.begin() + 14 * dim, dim, queries.begin());
            std::fill_n(queries.begin() + dim, dim, 0.0f);
            // coarse_batch() and scan() take the queries as the metric compares them.
            std::vector<float> scratch;
            const float* prepared = tessel::prepared_rows(metric, queries, nq, dim, scratch).data();
            for (std::uint64_t nprobe : {1u, 4u, 10u, 100u}) {
                ix.set_nprobe(nprobe);
                std::vector<IVFIndex::Probe> probes(nq * nprobe);
                ix.coarse_batch(prepared, block, probes.data());
                ix.coarse_batch(prepared + block * dim, nq - block, probes.data() + block * nprobe);
                for (std::uint64_t k : {1u, 10u, 40u}) {
                    const auto batch = ix.query_batch(queries, nq, k);
                    for (std::uint64_t i = 0; i < nq; ++i) {
                        const auto one = ix.scan(std::span<const float>(prepared + i * dim, dim),
                                                 std::span(probes.data() + i * nprobe, nprobe), k);
                        ASSERT_EQ(batch[i].size(), one.size());
                        for (std::size_t j = 0; j < one.size(); ++j) {
                            ASSERT_EQ(batch[i][j].id, one[j].id) << tessel::metric_name(metric) << " pq " << pq
                                                                 << " nprobe " << nprobe << " k " << k;
                            ASSERT_EQ(batch[i][j].distance, one[j].distance);
                        }
                    }
                }
            }
        }
    }
}

// The nprobe nearest lists by kernel distance, NaN ranked with +infinity and
// ties by list, from the largest (distance, list) down: what coarse() and
// coarse_batch() must both return.
std::vector<IVFIndex::Probe> nearest_lists(const IVFIndex& ix, const float* q) {
    const std::uint64_t dim = ix.dim();
    const tessel::Metric metric = ix.coarse_metric();
    std::vector<std::pair<float, std::uint16_t>> all;
    for (std::uint64_t c = 0; c < ix.nlist(); ++c) {
        const float d = tessel::metric_distance(metric, q, ix.centroids().data() + c * dim, dim);
        all.push_back({std::isnan(d) ? std::numeric_limits<float>::infinity() : d, static_cast<std::uint16_t>(c)});
    }
    std::sort(all.begin(), all.end());
    std::vector<IVFIndex::Probe> out;
    for (std::uint64_t j = ix.nprobe(); j-- > 0;) {
        const std::uint16_t l = all[j].second;
        out.push_back({tessel::metric_distance(metric, q, ix.centroids().data() + std::uint64_t{l} * dim, dim), l});
    }
    return out;
}

void expect_same_probes(const std::vector<IVFIndex::Probe>& want, const IVFIndex::Probe* got, const char* path) {
    for (std::size_t j = 0; j < want.size(); ++j) {
        ASSERT_EQ(got[j].list, want[j].list) << path << " probe " << j;
        const bool both_nan = std::isnan(got[j].distance) && std::isnan(want[j].distance);
        ASSERT_TRUE(both_nan || got[j].distance == want[j].distance) << path << " probe " << j;
    }
}

struct CoarseCase {
    const char* name;
    float scale;
    std::uint64_t dim;
    bool nan_in_training;
};

class CoarseSelection : public ::testing::TestWithParam<std::tuple<CoarseCase, tessel::Metric>> {};

// Both list choices against a brute-force sort, over magnitudes whose products
// underflow or overflow, and with a centroid sent to NaN by its training data:
// the single path once froze its probes at the first lists it saw, the batch
// path chose through a matrix product whose bounds failed at the extremes.
TEST_P(CoarseSelection, BothPathsPickTheNearestListsInOrder) {
    const auto& [c, metric] = GetParam();
    const std::uint64_t n = 2000, nq = 120, nlist = 103;
    auto data = clustered_rows(n, c.dim, nlist, 11);
    auto queries = clustered_rows(nq, c.dim, nlist, 12);
    for (auto& x : data) x *= c.scale;
    for (auto& x : queries) x *= c.scale;
    if (c.nan_in_training) data[123 * c.dim] = std::numeric_limits<float>::quiet_NaN();
    std::copy_n(data.begin() + 7 * c.dim, c.dim, queries.begin());  // a query on a training point
    queries[c.dim] = std::numeric_limits<float>::infinity();
    IVFIndex ix(c.dim, nlist, 1, false, metric);
    ix.train(data, n, 4, 5u);
    for (std::uint64_t nprobe : {1u, 7u, 64u, 65u, 103u}) {
        ix.set_nprobe(nprobe);
        std::vector<IVFIndex::Probe> probes(nq * nprobe);
        ix.coarse_batch(queries.data(), nq, probes.data());
        for (std::uint64_t i = 0; i < nq; ++i) {
            const float* q = queries.data() + i * c.dim;
            const auto want = nearest_lists(ix, q);
            const auto single = ix.coarse(std::span<const float>(q, c.dim));
            ASSERT_EQ(single.size(), nprobe);
            expect_same_probes(want, single.data(), "coarse");
            expect_same_probes(want, probes.data() + i * nprobe, "coarse_batch");
            if (HasFatalFailure()) FAIL() << "nprobe " << nprobe << " query " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Magnitudes, CoarseSelection,
    ::testing::Combine(
        ::testing::Values(CoarseCase{"unit", 1.0f, 10, false}, CoarseCase{"unit_nan_centroid", 1.0f, 10, true},
                          CoarseCase{"subnormal_products", 1e-22f, 16, false},
                          CoarseCase{"underflow_to_zero", 1e-30f, 16, true},
                          CoarseCase{"tiny_wide", 1e-20f, 300, false}, CoarseCase{"huge", 1e18f, 16, false},
                          CoarseCase{"overflowing", 3e19f, 3, true}, CoarseCase{"one_column", 1e-21f, 1, false}),
        ::testing::Values(tessel::Metric::L2, tessel::Metric::IP)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + tessel::metric_name(std::get<1>(info.param));
    });

TEST_F(IVFSearch, NanCentroidDoesNotFreezeSingleQueries) {
    // One NaN in the training data poisons one centroid; single queries must
    // still find their own list.
    const std::uint64_t dim = 16, n = 3000;
    const auto data = clustered_rows(n, dim, kLists, 21);
    auto train = data;
    train[123 * dim + 5] = std::numeric_limits<float>::quiet_NaN();
    IVFIndex& ix = build(train, dim, {.nprobe = 10, .iters = 5, .add = false});
    ix.add_batch(data, n, nullptr);
    for (std::uint64_t i = 0; i < 200; ++i) {
        const auto found = ix.query(std::span<const float>(data.data() + i * dim, dim), 1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].distance, 0.0f) << "query " << i;
    }
}

TEST_F(IVFSearch, KZeroAndUntrained) {
    IVFIndex untrained(4, kLists, 1, false);
    const float q[4] = {};
    EXPECT_THROW(untrained.query(q, 1), std::logic_error);
    EXPECT_THROW(untrained.query_batch(std::span<const float>(), 0, 1), std::logic_error);
    IVFIndex& ix = build(clustered_rows(200, 4, kLists, 5), 4, {.iters = 2});
    EXPECT_TRUE(ix.query(q, 0).empty());
    EXPECT_TRUE(ix.query_batch(q, 1, 0).at(0).empty());
    EXPECT_TRUE(ix.query_batch(std::span<const float>(), 0, 5).empty());
}

TEST_F(IVFTables, BuiltUpToTheMemoryCapOnly) {
    // 16384 lists x 16 subspaces x 256 centroids x 4 bytes is exactly 256 MiB.
    const std::uint64_t dim = 16;
    for (std::uint64_t nlist : {16384u, 16385u}) {
        const auto data = random_rows(nlist, dim, 9);
        IVFIndex ix(dim, nlist, 1, false);
        ix.enable_pq(16, 256);
        ix.train(data, nlist, 0, 1u);
        EXPECT_EQ(ix.has_precomputed_tables(), nlist == 16384u) << nlist;
    }
}

TEST_F(IVFTables, PrecomputedScoresMatchPerListTables) {
    const std::uint64_t dim = 16, n = 3000;
    const auto data = clustered_rows(n, dim, kLists, 6);
    IVFIndex& ix = build(data, dim, {.nprobe = 8, .m = 4, .ksub = 64, .iters = 8, .seed = 2u});
    ASSERT_TRUE(ix.has_precomputed_tables());
    const auto q = std::span<const float>(data.data() + 7 * dim, dim);
    const auto with = ix.query(q, 10);
    ix.set_precomputed_tables(false);
    EXPECT_FALSE(ix.has_precomputed_tables());
    const auto without = ix.query(q, 10);
    ASSERT_EQ(with.size(), without.size());
    for (std::size_t i = 0; i < with.size(); ++i) EXPECT_NEAR(with[i].distance, without[i].distance, 1e-3f);
    ix.set_precomputed_tables(true);
    EXPECT_TRUE(ix.has_precomputed_tables());
}

TEST_F(IVFTables, ScoresEqualTheAssembledTableSum) {
    // Short lists (fewer entries than ksub) are scored without assembling the
    // table; long ones with it. Both must give the float sum, in subspace
    // order, of (list term + inner term), plus the coarse distance in row 0.
    const std::uint64_t dim = 8, n = 2500, m = 4, ksub = 16;
    const auto data = clustered_rows(n, dim, kLists, 8);
    IVFIndex& ix = build(data, dim, {.m = m, .ksub = ksub, .iters = 4, .seed = 6u});
    ASSERT_TRUE(ix.has_precomputed_tables());
    const auto q = std::span<const float>(data.data() + 3 * dim, dim);
    std::vector<float> inner(m * ksub), terms(m * ksub);
    ix.pq()->compute_inner_table(q, inner);
    bool saw_short = false, saw_long = false;
    for (std::uint64_t l = 0; l < ix.nlist(); ++l) {
        const auto* list = ix.list(l);
        if (!list) continue;
        (list->slots.size() < ksub ? saw_short : saw_long) = true;
        const auto centroid = std::span<const float>(ix.centroids().data() + l * dim, dim);
        ix.pq()->compute_list_term(centroid, terms);
        float dc = 0.0f;
        for (std::uint64_t d = 0; d < dim; ++d) dc += (q[d] - centroid[d]) * (q[d] - centroid[d]);
        const IVFIndex::Probe probe{dc, static_cast<std::uint16_t>(l)};
        const auto found = ix.scan(q, std::span(&probe, 1), list->slots.size());
        std::vector<float> expected;
        std::vector<std::uint8_t> code(m);
        for (std::uint64_t j = 0; j < list->slots.size(); ++j) {
            list->code_into(j, m, code.data());
            float s = 0.0f;
            for (std::uint64_t i = 0; i < m; ++i) {
                const std::uint64_t x = i * ksub + code[i];
                float entry = terms[x] + inner[x];
                if (i == 0) entry += dc;
                s += entry;
            }
            expected.push_back(s);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(found.size(), expected.size());
        for (std::size_t j = 0; j < found.size(); ++j) ASSERT_EQ(found[j].distance, expected[j]) << "list " << l;
    }
    EXPECT_TRUE(saw_short && saw_long);
}

TEST_F(IVFFile, RoundTripKeepsListsAndState) {
    const std::uint64_t dim = 8, n = 500;
    const auto data = clustered_rows(n, dim, kLists, 7);
    for (const bool pq : {false, true}) {
        IVFIndex& ix = build(data, dim, {.nprobe = 3, .m = pq ? 2u : 0u, .ksub = 32, .iters = 4, .seed = 5u});
        if (pq) ix.set_pq_distance(tessel::PQDistance::SDC);
        const std::int64_t gone[] = {0, 10};
        ix.remove(gone);
        std::stringstream s;
        ix.save(s);
        std::string header(9, '\0');
        s.read(header.data(), 9);
        const auto back = IVFIndex::load_body(s, 2);
        EXPECT_EQ(back->nprobe(), 3u);
        EXPECT_EQ(back->pq_distance(), pq ? tessel::PQDistance::SDC : tessel::PQDistance::ADC);
        EXPECT_EQ(back->size(), n - 2);
        for (std::uint64_t l = 0; l < ix.nlist(); ++l) {
            const auto* a = ix.list(l);
            const auto* b = back->list(l);
            ASSERT_EQ(a == nullptr, b == nullptr);
            if (a) {
                EXPECT_EQ(a->slots, b->slots);
                EXPECT_TRUE(std::ranges::equal(a->codes.span(), b->codes.span()));
                EXPECT_TRUE(std::ranges::equal(a->vectors.span(), b->vectors.span()));
                // Norms are not stored: the loader recomputes them.
                EXPECT_EQ(a->norms, b->norms);
            }
        }
        // A batch of every stored vector over many lists: raw batches like
        // this one bound their distances through the norms.
        ix.set_nprobe(30);
        back->set_nprobe(30);
        const auto r1 = ix.query_batch(data, n, 5), r2 = back->query_batch(data, n, 5);
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(r1[i].size(), r2[i].size());
            for (std::size_t j = 0; j < r1[i].size(); ++j) EXPECT_EQ(r1[i][j].id, r2[i][j].id);
        }
    }
}

}  // namespace
