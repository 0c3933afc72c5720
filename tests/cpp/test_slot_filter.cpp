/*
 * Builds a SlotFilter from 64-bit words and again slot by slot, and requires the two to agree on
 * count and membership; the first is also walked. Each case lists its allowed slots in rising
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/index/slot_filter.h"

namespace {

using tessel::SlotFilter;

// Keeps the visiting order unsorted, so comparing the result also catches repeats and disorder.
std::vector<std::uint64_t> walk(const SlotFilter& f) {
    std::vector<std::uint64_t> seen;
    f.for_each([&](std::uint64_t s) { seen.push_back(s); });
    return seen;
}

// A filter built from whole words: what it allows, counts and walks must be
// the bits below its slot count, whatever lies past them.
struct WordsCase {
    const char* name;
    std::uint64_t slots;
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> allowed;
};

std::ostream& operator<<(std::ostream& os, const WordsCase& c) { return os << c.name; }

class SlotFilterWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(SlotFilterWords, AllowsCountsAndWalksOnlyTheSlotsItCovers) {
    const WordsCase& c = GetParam();
    const SlotFilter f(c.slots, c.words);
    EXPECT_EQ(f.slots(), c.slots);
    EXPECT_EQ(f.allowed(), c.allowed.size());
    EXPECT_EQ(walk(f), c.allowed);
    // The same filter, one slot at a time, with every slot allowed twice.
    SlotFilter one_by_one(c.slots);
    // The second round must leave the count unchanged.
    for (int round = 0; round < 2; ++round) {
        for (const std::uint64_t s : c.allowed) one_by_one.allow(s);
    }
    EXPECT_EQ(one_by_one.allowed(), c.allowed.size());
    // Runs 130 slots past the end, over two words, where both filters must still agree.
    for (std::uint64_t s = 0; s < c.slots + 130; ++s) EXPECT_EQ(f.allows(s), one_by_one.allows(s)) << s;
}

constexpr std::uint64_t kAll = ~std::uint64_t{0};

// Slot s is bit s % 64 of word s / 64, so 129 is bit 1 of word 2. Bit 5 there would be slot 133,
// past 130, and is dropped. In the short list, slots from 64 up have no word and are not allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotFilterWords,
    ::testing::Values(WordsCase{"empty", 0, {kAll}, {}},
                      WordsCase{"bits past the last slot", 3, {kAll, kAll}, {0, 1, 2}},
                      WordsCase{"word boundaries", 130, {std::uint64_t{1} << 63, 1, 2 | (std::uint64_t{1} << 5)},
                                {63, 64, 129}},
                      WordsCase{"short word list", 200, {0b1010}, {1, 3}},
                      WordsCase{"whole words", 128, {kAll, 0}, [] {
                                    std::vector<std::uint64_t> v;
                                    for (std::uint64_t s = 0; s < 64; ++s) v.push_back(s);
                                    return v;
                                }()}),
    [](const auto& info) {
        // GoogleTest names may not contain spaces.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

}  // namespace
