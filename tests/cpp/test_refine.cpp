#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "engine/index/flat_index.h"
#include "engine/io/kinds.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::FlatIndex;
using tessel::RefineIndex;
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
        EXPECT_TRUE(base.wrapped());
    }
    EXPECT_FALSE(base.wrapped());
    RefineIndex again(base, 1, false);
}

TEST(Refine, RerankSkipsCandidatesOutsideStoredOrLiveVectors) {
    FlatIndex base(4);
    RefineIndex r(base, 2, false);
    const auto data = normal_rows(3, 4, 1);
    r.add_batch(data, 3, nullptr);
    const tessel::Neighbor candidates[] = {{7, 0.0f}, {-1, 0.0f}, {1, 0.0f}, {3, 0.0f}, {2, 0.0f}};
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
    EXPECT_THROW(r.add(std::span<const float>(data.data(), 4)), std::invalid_argument);
    EXPECT_EQ(r.slots(), 0u);
    EXPECT_EQ(base.slots(), 0u);
    const std::int64_t ids[] = {9, 4};
    r.add_batch(data, 2, ids);
    const std::int64_t gone[] = {4};
    EXPECT_EQ(r.remove(gone), 1u);
    EXPECT_EQ(base.size(), 1u);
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
    std::string header(9, '\0');
    s.read(header.data(), 9);
    const auto loaded = RefineIndex::load_body(s, 2, &tessel::body_loader);
    EXPECT_TRUE(loaded->base().wrapped());
    EXPECT_EQ(loaded->k_factor(), 4u);
    const auto q = std::span<const float>(data.data() + 8 * 3, 8);
    const auto found = loaded->query(q, 3);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, 3);
}

}  // namespace
