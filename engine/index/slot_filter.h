#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessel {

// Which slots a search may return: one bit per slot of an index, plus how
// many distinct slots are allowed. Slots at or past slots() are never
// allowed. An index builds one from ids or a mask (Index::filter_ids,
// filter_mask) under the lock of the search that uses it; searches still skip
// deleted slots themselves, so a filter never brings a deleted vector back.
//
// A plain value: searches only read it, from any number of threads.
class SlotFilter {
public:
    SlotFilter() = default;
    // Covers `slots` slots, none of them allowed yet.
    explicit SlotFilter(std::uint64_t slots) : slots_(slots), words_((slots + 63) / 64, 0) {}
    // Covers `slots` slots, slot s allowed where bit s % 64 of words[s / 64]
    // is set; words past the slots and bits past the last slot are dropped.
    SlotFilter(std::uint64_t slots, std::vector<std::uint64_t> words);

    // Allows a slot below slots(); a slot allowed twice counts once.
    void allow(std::uint64_t slot) noexcept {
        std::uint64_t& word = words_[slot >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        allowed_ += (word & bit) == 0 ? 1 : 0;
        word |= bit;
    }

    bool allows(std::uint64_t slot) const noexcept {
        return slot < slots_ && ((words_[slot >> 6] >> (slot & 63)) & 1u) != 0;
    }
    std::uint64_t slots() const noexcept { return slots_; }
    std::uint64_t allowed() const noexcept { return allowed_; }

    // visit(slot) for every allowed slot, in increasing order. Runs of
    // disallowed slots cost one test per 64, so a sparse filter is walked in
    // time proportional to its words and its allowed slots, not its slots.
    template <class Visit>
    void for_each(Visit visit) const {
        for (std::uint64_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                visit(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
            }
        }
    }

private:
    std::uint64_t slots_ = 0;
    std::uint64_t allowed_ = 0;
    // Bits past slots_ are always clear.
    std::vector<std::uint64_t> words_;
};

inline SlotFilter::SlotFilter(std::uint64_t slots, std::vector<std::uint64_t> words)
    : slots_(slots), words_(std::move(words)) {
    words_.resize((slots + 63) / 64, 0);
    if (slots % 64 != 0) words_.back() &= (std::uint64_t{1} << (slots % 64)) - 1;
    for (const std::uint64_t w : words_) allowed_ += static_cast<std::uint64_t>(std::popcount(w));
}

}  // namespace tessel
