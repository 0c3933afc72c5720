#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessel::detail {

// The nodes one walk has seen: one bit per slot, so that the whole set of a
// million-node graph (128 KiB) stays in the core's own cache, where a walk
// checks a dozen or more nodes per step. Each word is listed the first time
// a walk sets a bit in it, and starting the next walk clears only the words
// listed: a walk costs what it touches, not the graph's size.
//
// One per thread: walks on one thread never overlap.
class VisitedSet {
public:
    // Starts a walk over a graph of `slots` nodes, none seen.
    void begin(std::uint64_t slots) {
        const std::uint64_t words = (slots + 63) / 64;
        if (bits_.size() < words) {
            bits_.resize(words, 0);
            // A word is listed at most once per walk; the one spare entry
            // takes the store insert() makes when nothing is listed.
            touched_.resize(words + 1);
        }
        for (std::uint64_t i = 0; i < touched_count_; ++i) bits_[touched_[i]] = 0;
        touched_count_ = 0;
    }
    // Marks `slot` seen; false when it already was. Without a branch on the
    // bit, so that checking a list's nodes costs no mispredicted tests.
    bool insert(std::uint32_t slot) noexcept {
        std::uint64_t& word = bits_[slot >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        const std::uint64_t old = word;
        touched_[touched_count_] = slot >> 6;
        touched_count_ += old == 0 ? 1 : 0;
        word = old | bit;
        return (old & bit) == 0;
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> touched_;
    std::uint64_t touched_count_ = 0;
};

}  // namespace tessel::detail
