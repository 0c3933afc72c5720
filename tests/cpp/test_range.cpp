// The cap on the hits of one range search call, which Python cannot reach
// without gigabytes of results: here it is lowered through the engine's
// max_hits argument.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/index/flat_index.h"
#include "engine/index/range_hits.h"
#include "engine/ivf/ivf_index.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::Index;

constexpr std::uint64_t kDim = 8, kRows = 200, kLists = 100;
constexpr float kEverything = std::numeric_limits<float>::infinity();

std::string cap_message(std::uint64_t cap) {
    return "range search found more hits than the cap of " + std::to_string(cap) + " per call; use a smaller radius";
}

// An index and, for a wrapper, the base it owns the lifetime of.
struct Built {
    std::unique_ptr<Index> base;
    std::unique_ptr<Index> index;
};

struct Kind {
    const char* name;
    std::function<Built(const std::vector<float>&)> make;
};

std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }

std::unique_ptr<tessel::IVFIndex> trained_ivf(const std::vector<float>& rows, bool pq) {
    // Every list probed: a radius of +infinity finds every row.
    auto ivf = std::make_unique<tessel::IVFIndex>(kDim, kLists, kLists, false);
    if (pq) ivf->enable_pq(2, 16);
    ivf->train(rows, kRows, 3, 1);
    return ivf;
}

const Kind kKinds[] = {
    {"Flat", [](const std::vector<float>& rows) {
         Built b{nullptr, std::make_unique<tessel::FlatIndex>(kDim)};
         b.index->add_batch(rows, kRows, nullptr);
         return b;
     }},
    {"IvfRaw", [](const std::vector<float>& rows) {
         Built b{nullptr, trained_ivf(rows, false)};
         b.index->add_batch(rows, kRows, nullptr);
         return b;
     }},
    {"IvfPq", [](const std::vector<float>& rows) {
         Built b{nullptr, trained_ivf(rows, true)};
         b.index->add_batch(rows, kRows, nullptr);
         return b;
     }},
    {"Refine", [](const std::vector<float>& rows) {
         Built b{trained_ivf(rows, true), nullptr};
         b.index = std::make_unique<tessel::RefineIndex>(*b.base, 2, false);
         b.index->add_batch(rows, kRows, nullptr);
         return b;
     }},
};

class RangeCap : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(RangeCap, ACallPassingTheCapThrowsAndOneAtTheCapDoesNot) {
    const std::vector<float> rows = tessel::testing::clustered_rows(kRows, kDim, 20, 4);
    Built built = GetParam().make(rows);
    const Index& index = *built.index;
    const std::span<const float> one(rows.data(), kDim);
    EXPECT_EQ(index.range_query(one, kEverything, kRows).ids.size(), kRows);
    try {
        index.range_query(one, kEverything, kRows - 1);
        ADD_FAILURE() << "no error past the cap";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), cap_message(kRows - 1));
    }
    // Three queries, each well under the cap: the call's total counts, at
    // any thread count.
    const std::span<const float> three(rows.data(), 3 * kDim);
    for (const std::uint64_t threads : {1, 2}) {
        tessel::set_num_threads(threads);
        const tessel::RangeHits all = index.range_query_batch(three, 3, kEverything, 3 * kRows);
        EXPECT_EQ(all.lims, (std::vector<std::int64_t>{0, kRows, 2 * kRows, 3 * kRows}));
        EXPECT_THROW(index.range_query_batch(three, 3, kEverything, 3 * kRows - 1), std::length_error);
        EXPECT_THROW(index.range_query_batch(three, 3, kEverything, kRows + 1), std::length_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RangeCap, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCapDefault, IsTwoToTheTwentyEight) { EXPECT_EQ(tessel::kMaxRangeHits, std::uint64_t{1} << 28); }

// A query's hits are charged while they are gathered, not after: with a small
// cap the hit past it throws as it is kept.
TEST(RangeCollector, ThrowsAtTheHitPastTheCap) {
    for (const std::uint64_t cap : {0, 1, 10, 1023, 1024}) {
        tessel::detail::HitBudget budget(cap);
        tessel::detail::RangeCollector out(budget, 1.0f);
        for (std::uint64_t s = 0; s < cap; ++s) out.keep(0.5f, s);
        EXPECT_THROW(out.keep(0.5f, cap), std::length_error) << cap;
    }
    // Queries one after another share the cap: exactly filling it is fine,
    // and the next query throws at its first hit.
    tessel::detail::HitBudget budget(5000);
    for (int q = 0; q < 2; ++q) {
        tessel::detail::RangeCollector out(budget, 1.0f);
        for (std::uint64_t s = 0; s < 2500; ++s) out.keep(0.25f, s);
        EXPECT_EQ(out.finish().size(), 2500u);
    }
    tessel::detail::RangeCollector last(budget, 1.0f);
    EXPECT_THROW(last.keep(0.25f, 0), std::length_error);
}

}  // namespace
