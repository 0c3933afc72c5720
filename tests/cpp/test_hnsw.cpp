// Graph internals that the module cannot reach: the neighbour-selection rule,
// the level draw, the structure a build leaves, a stop in the middle of a
// build, and thread-count independence of the saved bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/graph/hnsw_index.h"
#include "engine/graph/visited_set.h"
#include "engine/io/serialize.h"
#include "test_support.h"

namespace {

using tessel::HNSWIndex;
using tessel::testing::clustered_rows;
using tessel::testing::normal_rows;

std::string saved(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

float squared(const std::vector<float>& pts, std::uint32_t a, std::uint32_t b) {
    const float dx = pts[2 * a] - pts[2 * b], dy = pts[2 * a + 1] - pts[2 * b + 1];
    return dx * dx + dy * dy;
}

// Random points in the plane, point 0 the base: every kept candidate is nearer
// the base than any kept one before it, and every dropped one (before the
// count is reached) has a kept one strictly nearer than the base.
class SelectNeighbours : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SelectNeighbours, KeepsExactlyTheDiverseCandidatesInOrder) {
    const std::uint64_t count = GetParam();
    for (unsigned seed = 0; seed < 20; ++seed) {
        const std::vector<float> pts = normal_rows(60, 2, seed);
        std::vector<HNSWIndex::Scored> candidates;
        for (std::uint32_t s = 1; s < 60; ++s) candidates.push_back({squared(pts, 0, s), s});
        std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return a.distance != b.distance ? a.distance < b.distance : a.slot < b.slot;
        });
        const auto between = [&](std::uint32_t a, std::uint32_t b) { return squared(pts, a, b); };
        const std::vector<std::uint32_t> kept = tessel::detail::select_neighbours(candidates, count, between);

        // The plain rule, written out: walk the candidates, keep the diverse ones.
        std::vector<std::uint32_t> want;
        for (const auto& c : candidates) {
            if (want.size() == count) break;
            const bool dominated = std::any_of(want.begin(), want.end(),
                                               [&](std::uint32_t k) { return squared(pts, c.slot, k) < c.distance; });
            if (!dominated) want.push_back(c.slot);
        }
        EXPECT_EQ(kept, want) << "seed " << seed;
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front(), candidates.front().slot);  // the nearest is always kept
        EXPECT_LE(kept.size(), count);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, SelectNeighbours, ::testing::Values(1, 2, 5, 16, 100));

TEST(SelectNeighbours, EqualDistanceDoesNotPrune) {
    // Two candidates at distance 1 from the base and exactly 1 apart: the
    // second is not strictly nearer the first than the base, so both stay.
    const std::vector<float> pts = {0, 0, 1, 0, 0.5f, std::sqrt(3.0f) / 2};
    const auto between = [&](std::uint32_t a, std::uint32_t b) {
        return std::round(squared(pts, a, b) * 1e4f) / 1e4f;
    };
    const std::vector<HNSWIndex::Scored> candidates = {{1.0f, 1}, {1.0f, 2}};
    EXPECT_EQ(tessel::detail::select_neighbours(candidates, 4, between), (std::vector<std::uint32_t>{1, 2}));
}

// Walks one after another on one set, over graphs that grow and shrink: each
// walk sees exactly the nodes it inserted, whatever the walks before it set,
// including walks that touch every word and nodes in a last, partial word.
TEST(VisitedSet, EachWalkSeesOnlyItsOwnNodes) {
    tessel::detail::VisitedSet visited;
    std::mt19937 gen(23);
    for (const std::uint64_t slots : {1u, 64u, 65u, 1000u, 130u, 4096u, 7u}) {
        for (int walk = 0; walk < 6; ++walk) {
            visited.begin(slots);
            std::set<std::uint32_t> seen;
            // Some walks insert every slot (every word listed), some a few.
            const std::uint64_t inserts = walk % 3 == 0 ? 3 * slots : 1 + gen() % slots;
            std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(slots - 1));
            for (std::uint64_t i = 0; i < inserts; ++i) {
                const std::uint32_t s = walk % 3 == 0 ? static_cast<std::uint32_t>(i % slots) : pick(gen);
                ASSERT_EQ(visited.insert(s), seen.insert(s).second) << slots << " slots, walk " << walk;
            }
        }
    }
}

TEST(Levels, DependOnSeedAndSlotAloneWithTheGeometricShare) {
    for (const std::uint64_t m : {2u, 16u, 256u}) {
        std::uint64_t above = 0;
        const std::uint64_t n = 200000;
        for (std::uint64_t s = 0; s < n; ++s) {
            const std::uint32_t level = tessel::detail::hnsw_level(7, s, m);
            ASSERT_LE(level, HNSWIndex::kMaxLevel);
            ASSERT_EQ(level, tessel::detail::hnsw_level(7, s, m));
            above += level >= 1 ? 1 : 0;
        }
        // P(level >= 1) = 1 / M.
        const double share = static_cast<double>(above) / static_cast<double>(n);
        EXPECT_NEAR(share, 1.0 / static_cast<double>(m), 4.0 * std::sqrt(1.0 / static_cast<double>(m * n))) << m;
    }
    int differ = 0;
    for (std::uint64_t s = 0; s < 1000; ++s) differ += tessel::detail::hnsw_level(1, s, 2) != tessel::detail::hnsw_level(2, s, 2);
    EXPECT_GT(differ, 100);
}

// Every list within its cap, every link to an existing node on that level,
// no node linking to itself or twice to one node, the entry point on the top.
void expect_well_formed(const HNSWIndex& index) {
    std::uint32_t top = 0;
    for (std::uint64_t s = 0; s < index.slots(); ++s) {
        top = std::max(top, index.level_of(s));
        for (std::uint32_t l = 0; l <= index.level_of(s); ++l) {
            const std::vector<std::uint32_t> links = index.neighbours(s, l);
            ASSERT_LE(links.size(), l == 0 ? 2 * index.m() : index.m());
            EXPECT_EQ(std::set<std::uint32_t>(links.begin(), links.end()).size(), links.size());
            for (const std::uint32_t t : links) {
                ASSERT_LT(t, index.slots());
                EXPECT_NE(t, s);
                EXPECT_GE(index.level_of(t), l);
            }
            if (index.slots() > 1 && l == 0) {
                EXPECT_FALSE(links.empty()) << "slot " << s;
            }
        }
    }
    ASSERT_LT(index.entry_point(), index.slots());
    EXPECT_EQ(index.max_level(), top);
    EXPECT_EQ(index.level_of(index.entry_point()), top);
}

TEST(Build, LeavesAWellFormedGraph) {
    for (const std::uint64_t m : {2u, 5u, 16u}) {
        HNSWIndex index(8, m, 30, 10, false, tessel::Metric::L2, 3);
        const std::vector<float> rows = clustered_rows(1500, 8, 20, 4);
        index.add_batch(rows, 700, nullptr);
        index.add_batch(std::span<const float>(rows).subspan(700 * 8), 800, nullptr);
        expect_well_formed(index);
    }
}

TEST(Build, SameBytesAtAnyThreadCount) {
    const std::vector<float> rows = normal_rows(3000, 12, 9);
    std::vector<std::string> images;
    for (const std::uint64_t threads : {1u, 2u, 3u, 8u}) {
        tessel::set_num_threads(threads);
        HNSWIndex index(12, 6, 40, 10, false, tessel::Metric::Cosine, 11);
        index.add_batch(rows, 3000, nullptr);
        images.push_back(saved(index));
    }
    tessel::set_num_threads(0);
    for (const std::string& image : images) EXPECT_EQ(image, images.front());
}

// Stops after `polls` polls: somewhere inside the rounds, after old lists
// were relinked.
class StopAfter : public tessel::ProgressHook {
public:
    explicit StopAfter(int polls) : left_(polls) {}
    bool proceed(std::uint64_t, std::uint64_t) override { return --left_ > 0; }

private:
    int left_;
};

TEST(Build, StopInsideTheRoundsPutsEveryListBack) {
    const std::vector<float> rows = clustered_rows(2400, 6, 12, 5);
    // The stopped batch reaches far beyond the rows that follow it: walks
    // read codes, so a range it left behind would change the later graph.
    std::vector<float> wide(rows.begin() + 400 * 6, rows.end());
    for (float& x : wide) x *= 40.0f;
    tessel::set_num_threads(2);
    for (const int polls : {1, 5, 40, 200}) {
        for (const bool widening : {true, false}) {
            const auto batch = widening ? std::span<const float>(wide) : std::span<const float>(rows).subspan(400 * 6);
            HNSWIndex index(6, 4, 20, 8, false, tessel::Metric::L2, 1);
            index.add_batch(std::span<const float>(rows).first(400 * 6), 400, nullptr);
            const std::string before = saved(index);
            StopAfter hook(polls);
            EXPECT_THROW(index.add_batch(batch, 2000, nullptr, &hook), tessel::Cancelled);
            EXPECT_EQ(saved(index), before) << polls << " polls";
            // And it builds on as if the stop never happened.
            HNSWIndex fresh(6, 4, 20, 8, false, tessel::Metric::L2, 1);
            fresh.add_batch(std::span<const float>(rows).first(400 * 6), 400, nullptr);
            fresh.add_batch(std::span<const float>(rows).subspan(400 * 6), 2000, nullptr);
            index.add_batch(std::span<const float>(rows).subspan(400 * 6), 2000, nullptr);
            EXPECT_EQ(saved(index), saved(fresh)) << polls << " polls";
        }
    }
    tessel::set_num_threads(0);
}

TEST(Search, FindsEveryStoredRowAtDistanceZero) {
    const std::vector<float> rows = normal_rows(800, 10, 12);
    HNSWIndex index(10, 8, 40, 20, false, tessel::Metric::L2, 2);
    index.add_batch(rows, 800, nullptr);
    int found = 0;
    for (std::uint64_t r = 0; r < 800; ++r) {
        const auto hits = index.query(std::span<const float>(rows).subspan(r * 10, 10), 1);
        ASSERT_EQ(hits.size(), 1u);
        found += hits[0].id == static_cast<std::int64_t>(r) && hits[0].distance == 0.0f;
    }
    EXPECT_EQ(found, 800);
}

TEST(Load, ReadsBackTheSameGraph) {
    const std::vector<float> rows = clustered_rows(500, 4, 10, 8);
    HNSWIndex index(4, 3, 12, 6, true, tessel::Metric::IP, 6);
    std::vector<std::int64_t> ids(500);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i * 5);
    index.add_batch(rows, 500, ids.data());
    const std::string image = saved(index);
    std::istringstream in(image);
    const auto loaded = tessel::load_index(in);
    const auto* graph = dynamic_cast<const HNSWIndex*>(loaded.get());
    ASSERT_NE(graph, nullptr);
    expect_well_formed(*graph);
    EXPECT_EQ(saved(*graph), image);
    EXPECT_EQ(graph->seed(), 6u);
}

}  // namespace
