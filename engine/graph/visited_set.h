#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/large_pages.h"

namespace tessel::detail {

// The nodes one walk has seen: a tag per slot, a node being seen when its tag
// equals the current walk's epoch. Starting a walk moves to the next epoch
// instead of clearing, so a walk costs what it touches, not the graph's size;
// only when the 16-bit epoch wraps are the tags cleared.
//
// One per thread: walks on one thread never overlap.
class VisitedSet {
public:
    // Starts a walk over a graph of `slots` nodes, none seen.
    void begin(std::uint64_t slots) {
        if (tags_.size() < slots) tags_.resize(slots, 0);
        if (++epoch_ == 0) {
            std::fill(tags_.begin(), tags_.end(), std::uint16_t{0});
            epoch_ = 1;
        }
    }
    // Marks `slot` seen; false when it already was. Without a branch on the
    // tag, so that a walk checking a list's nodes has all their tags' cache
    // misses in flight at once rather than one after each mispredicted test.
    bool insert(std::uint32_t slot) noexcept {
        const bool fresh = tags_[slot] != epoch_;
        tags_[slot] = epoch_;
        return fresh;
    }

private:
    // Huge pages from 2 MiB (a million slots) up: walks read it at random.
    LargeVector<std::uint16_t> tags_;
    std::uint16_t epoch_ = 0;
};

}  // namespace tessel::detail
