#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "engine/index/flat_index.h"
#include "engine/index/lock_chain.h"
#include "engine/refine/refine_index.h"

namespace {

using tessel::FlatIndex;
using tessel::Index;
using tessel::RefineIndex;
using tessel::try_lock_chain_shared;

// Only the lock chains may reach an index's lock and only a wrapper may claim
// a base: neither is data a caller can touch.
template <class T>
concept ExposesLock = requires(const T& index) { index.mutex_; };
template <class T>
concept ExposesWrapFlag = requires(T& index) { index.wrapped_ = true; };
static_assert(!ExposesLock<Index> && !ExposesWrapFlag<Index>);

// What a new reader on another thread gets for `index`'s chain right now.
std::optional<std::size_t> links_free_to_a_reader(const Index& index) {
    std::optional<std::size_t> links;
    std::thread([&] {
        if (auto held = try_lock_chain_shared(index)) links = held->size();
    }).join();
    return links;
}

class LockChain : public ::testing::Test {
protected:
    FlatIndex base_{4};
    RefineIndex wrapper_{base_, 2, false};
};

TEST_F(LockChain, RunsFromAWrapperThroughItsBase) {
    EXPECT_EQ(tessel::lock_chain_shared(wrapper_).size(), 2u);
    EXPECT_EQ(tessel::lock_chain_exclusive(wrapper_).size(), 2u);
    EXPECT_EQ(tessel::lock_chain_shared(base_).size(), 1u);
    EXPECT_EQ(links_free_to_a_reader(wrapper_), 2u);
    EXPECT_EQ(links_free_to_a_reader(base_), 1u);
}

TEST_F(LockChain, ReaderIsRefusedWhileAChangeHoldsAnyLink) {
    {
        auto held = tessel::lock_chain_exclusive(wrapper_);
        EXPECT_EQ(links_free_to_a_reader(wrapper_), std::nullopt);
        EXPECT_EQ(links_free_to_a_reader(base_), std::nullopt);
    }
    {
        // The wrapper's own link is free; the base's refuses, so nothing is held.
        auto held = tessel::lock_chain_exclusive(base_);
        EXPECT_EQ(links_free_to_a_reader(wrapper_), std::nullopt);
    }
    {
        // Readers share every link.
        auto held = tessel::lock_chain_shared(wrapper_);
        EXPECT_EQ(links_free_to_a_reader(wrapper_), 2u);
    }
    EXPECT_EQ(links_free_to_a_reader(wrapper_), 2u);
}

}  // namespace
