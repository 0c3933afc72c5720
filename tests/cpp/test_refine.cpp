/*
 * Tests RefineIndex, which is laid over a FlatIndex and orders candidates by exact distance. Rows
 * are added and removed through the wrapper, and the base is then inspected directly to see that
 * both hold the same slots. The early tests cover the one-wrapper rule, dropped candidates,
 * refused adds and loading from a stream. The parameterised test at the end recomputes each
 * ranking one candidate at a time and demands identical ids and distances, with no tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/metric.h"

#include "engine/index/flat_index.h"
#include "engine/index/ranking.h"
#include "engine/io/kinds.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::FlatIndex;
using tessel::Metric;
using tessel::RefineIndex;
using tessel::testing::integer_rows;
using tessel::testing::normal_rows;

TEST(Refine, WrapFlagFollowsWrapperLifetime) {
    FlatIndex base(4);
    {
        RefineIndex wrapper(base, 3, false);
        EXPECT_TRUE(base.wrapped());
        try {
            RefineIndex second(base, 3, false);
            FAIL() << "wrapped twice";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "base index is already wrapped by another RefineIndex");
        }
        // The refused second wrapper must not clear the flag on its way out, because the first
        // wrapper still holds the base.
        EXPECT_TRUE(base.wrapped());
    }
    EXPECT_FALSE(base.wrapped());
    // Would throw, and so fail the test, if the flag had outlived the first wrapper.
    RefineIndex again(base, 1, false);
}

TEST(Refine, RerankSkipsCandidatesOutsideStoredOrLiveVectors) {
    FlatIndex base(4);
    RefineIndex r(base, 2, false);
    const auto data = normal_rows(3, 4, 1);
    r.add_batch(data, 3, nullptr);
    // Three rows give ids 0 to 2, so 3 is the first id past the end. Only 1 and 2 survive. All the
    // distances passed in are equal, so the order of the result can only come from measuring
    // again.
    const tessel::Neighbor candidates[] = {{7, 0.0f}, {-1, 0.0f}, {1, 0.0f}, {3, 0.0f}, {2, 0.0f}};
    // The query is row 1 itself, which is why id 1 must come first at a distance of exactly 0.
    // Asking for 5 returns just the two survivors.
    const auto out = r.rerank(std::span<const float>(data.data() + 4, 4), candidates, 5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 1);
    EXPECT_EQ(out[0].distance, 0.0f);
    // A slot the wrapper has deleted is never returned, whatever the base says.
    const std::int64_t gone[] = {1};
    r.remove(gone);
    const auto after = r.rerank(std::span<const float>(data.data() + 4, 4), candidates, 5);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, 2);
}

TEST(Refine, RefusedAddLeavesWrapperAndBaseInStep) {
    FlatIndex base(4);
    RefineIndex r(base, 2, true);
    const auto data = normal_rows(2, 4, 2);
    const std::int64_t dup[] = {9, 9};
    EXPECT_THROW(r.add_batch(data, 2, dup), std::invalid_argument);
    // This wrapper was built for caller-supplied ids, so an add that brings none is refused as
    // well.
    EXPECT_THROW(r.add(std::span<const float>(data.data(), 4)), std::invalid_argument);
    EXPECT_EQ(r.slots(), 0u);
    EXPECT_EQ(base.slots(), 0u);
    const std::int64_t ids[] = {9, 4};
    // Reusing id 9 also shows that the refused batch left no trace of it behind.
    r.add_batch(data, 2, ids);
    const std::int64_t gone[] = {4};
    EXPECT_EQ(r.remove(gone), 1u);
    EXPECT_EQ(base.size(), 1u);
    // The query equals the removed vector of id 4, which would rank first if either side still
    // returned it. With one live row, asking for 2 gives 1.
    const auto found = r.query(std::span<const float>(data.data() + 4, 4), 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 9);
}

TEST(Refine, LoadedWrapperOwnsItsBase) {
    FlatIndex base(8);
    std::stringstream s;
    const auto data = normal_rows(50, 8, 3);
    {
        RefineIndex r(base, 4, false);
        r.add_batch(data, 50, nullptr);
        r.save(s);
    }
    // load_body continues from the current stream position, so the nine bytes ahead of the body
    // are consumed first.
    std::string header(9, '\0');
    s.read(header.data(), 9);
    const auto loaded = RefineIndex::load_body(s, 2, &tessel::body_loader);
    // The original wrapper is gone and `base` was never passed to the loader, so this flag belongs
    // to a base that was built from the stream.
    EXPECT_TRUE(loaded->base().wrapped());
    EXPECT_EQ(loaded->k_factor(), 4u);
    const auto q = std::span<const float>(data.data() + 8 * 3, 8);
    const auto found = loaded->query(q, 3);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, 3);
}

// Re-ranking measures candidates in groups while the next ones are fetched.
// Whatever the grouping, each exact distance must be metric_distance's for
// that candidate alone, in the base's order, with dropped candidates (outside
// the stored rows, deleted, refused by the filter) anywhere in the list.
// Whole-number rows give exact ties, so the order of ties is checked too.
class RefineMeasures : public ::testing::TestWithParam<std::tuple<Metric, std::uint64_t, std::uint64_t>> {};

TEST_P(RefineMeasures, EveryCandidateAsItsOwnKernelCall) {
    const auto [metric, dim, count] = GetParam();
    constexpr std::uint64_t kRows = 60;
    FlatIndex base(dim, 1024, false, metric);
    RefineIndex r(base, 2, false);
    const auto data = integer_rows(kRows, dim, 11, -3, 3);
    r.add_batch(data, kRows, nullptr);
    const std::int64_t gone[] = {5, 17};
    r.remove(gone);
    std::vector<std::int64_t> allowed_ids;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(kRows); ++id) {
        // Refuses ids 3, 10, 17, 24 and so on. Id 17 is both refused and deleted, while 5 is
        // allowed here yet deleted, so passing the filter must not bring a deleted row back.
        if (id % 7 != 3) allowed_ids.push_back(id);
    }
    const tessel::SlotFilter filter = r.filter_ids(allowed_ids);

    // Candidates run over the rows in a scattered order, and every fifth is
    // one that re-ranking drops: beyond the rows, negative, deleted.
    std::vector<tessel::Neighbor> candidates;
    const std::int64_t dropped[] = {static_cast<std::int64_t>(kRows) + 4, -1, 5, 17};
    for (std::uint64_t i = 0; i < count; ++i) {
        // 13 shares no factor with 60, so the scattered ids do not repeat within 40 steps: 0, 13,
        // 26, 39, then dropped[0] = 64 at i = 4. Step i = 5 lands on 65 % 60 = 5, a deleted row,
        // so two dropped candidates stand side by side there.
        const std::int64_t id = i % 5 == 4 ? dropped[(i / 5) % 4] : static_cast<std::int64_t>((i * 13) % kRows);
        // The distance handed in is just the position in the list. A result that leaned on it
        // would disagree with the exact order.
        candidates.push_back({id, static_cast<float>(i)});
    }
    const auto query = integer_rows(1, dim, 12, -3, 3);
    std::vector<float> scratch;
    // The expected values use the prepared query, while rerank below gets the raw one and has to
    // arrive at the same distances. `query` and `scratch` must stay alive and unchanged as long as
    // q is read.
    const float* q = tessel::prepared_rows(metric, query, 1, dim, scratch).data();

    for (const tessel::SlotFilter* f : {static_cast<const tessel::SlotFilter*>(nullptr), &filter}) {
        std::vector<tessel::detail::Ranked> expected;
        for (const tessel::Neighbor& c : candidates) {
            if (c.id < 0 || c.id >= static_cast<std::int64_t>(kRows) || c.id == 5 || c.id == 17) continue;
            std::vector<float> row;
            // An empty optional is the successful outcome. Ids outside the rows and deleted ids
            // were skipped above, so each lookup here is for a live row.
            ASSERT_FALSE(r.get_vectors(std::span<const std::int64_t>(&c.id, 1), row).has_value());
            const float exact = tessel::metric_distance(metric, q, row.data(), dim);
            if (f == nullptr || c.id % 7 != 3) expected.push_back({exact, static_cast<std::uint64_t>(c.id)});
        }
        std::sort(expected.begin(), expected.end(), tessel::detail::ranks_before);
        // count + 1 exceeds the list length, so every survivor comes back. With count 0 the
        // expected list is empty for each k.
        for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{5}, count + 1}) {
            const auto found = r.rerank(query, candidates, k, f);
            ASSERT_EQ(found.size(), std::min<std::uint64_t>(k, expected.size()));
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].id, static_cast<std::int64_t>(expected[i].slot)) << "k " << k << " rank " << i;
                EXPECT_EQ(found[i].distance, expected[i].distance) << "k " << k << " rank " << i;
            }
        }
    }
    // The same measures where the base's candidates are handed out unranked.
    const auto batch = r.candidates_batch(query, 1, count);
    ASSERT_EQ(batch.size(), 1u);
    // 58 rows are live after the two removals and count goes no higher than 40, so count decides
    // the size.
    ASSERT_EQ(batch[0].size(), std::min<std::uint64_t>(count, r.size()));
    for (const RefineIndex::Candidate& c : batch[0]) {
        std::vector<float> row;
        ASSERT_FALSE(r.get_vectors(std::span<const std::int64_t>(&c.id, 1), row).has_value());
        EXPECT_EQ(c.exact_distance, tessel::metric_distance(metric, q, row.data(), dim)) << "id " << c.id;
    }
}

// Unfiltered, counts 4, 5, 8, 9, 13 and 40 leave 4, 4, 6, 7, 10 and 31 candidates to measure, so
// list length and measured length differ in most cases.
INSTANTIATE_TEST_SUITE_P(
    GroupsAndTails, RefineMeasures,
    ::testing::Combine(::testing::Values(Metric::L2, Metric::IP, Metric::Cosine),
                       ::testing::Values(std::uint64_t{7}, std::uint64_t{16}),
                       ::testing::Values(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4},
                                         std::uint64_t{5}, std::uint64_t{8}, std::uint64_t{9}, std::uint64_t{13},
                                         std::uint64_t{40})),
    [](const auto& info) {
        // GoogleTest needs unique names made of letters, digits and underscores, so every varying
        // parameter goes in, ending for example in _dim16_count40.
        return std::string(tessel::metric_name(std::get<0>(info.param))) + "_dim" +
               std::to_string(std::get<1>(info.param)) + "_count" + std::to_string(std::get<2>(info.param));
    });

}  // namespace
