/*
 * Tests IdMap, which ties slots to ids, either given by the caller or equal to the slot number,
 * and marks deleted slots. The tests cover the order in which add rejects a bad batch and that it
 * then changes nothing, the slot limit, removal and re-adding, and the saved record with its round
 * trip and its load errors. Saved bytes often stand in for the whole visible state, and check,
 * which makes the tests of add without adding, shows which ids the lookup holds as live.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/index/id_map.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::detail::IdMap;
using tessel::testing::Bytes;

constexpr std::uint64_t kMax = IdMap::kMaxSlots;
// Added to a nonzero slot count this wraps around in 64 bits, so it exposes a limit test that sums
// first.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

std::string saved(const IdMap& map) {
    std::ostringstream out;
    map.save(out);
    return out.str();
}

// Custom ids: 7 live in slot 0, 9 deleted in slot 1.
IdMap custom_map() {
    IdMap map(true);
    const std::int64_t ids[] = {7, 9};
    map.add(2, ids);
    const std::int64_t gone[] = {9};
    // The second argument of remove collects the removed slots; null means the caller does not
    // want them.
    map.remove(gone, nullptr);
    return map;
}

// Automatic ids: slots 0..2, slot 1 deleted.
IdMap plain_map() {
    IdMap map(false);
    map.add(3, nullptr);
    const std::int64_t gone[] = {1};
    map.remove(gone, nullptr);
    return map;
}

// One add on top of custom_map or plain_map, with the exact message expected if it must fail.
struct AddCase {
    const char* name;
    bool custom;
    std::uint64_t n;  // defaults to ids.size() when 0 and ids are given
    bool null_ids;
    std::vector<std::int64_t> ids;
    const char* error;  // nullptr: the add succeeds
};

std::ostream& operator<<(std::ostream& os, const AddCase& c) { return os << c.name; }

class IdMapAdd : public ::testing::TestWithParam<AddCase> {};

// A successful case checks the new slots; a failing one checks the message, which shows the test
// that fired first, and then that nothing changed.
TEST_P(IdMapAdd, ChecksInOrderAndFailsWithoutChange) {
    const AddCase& c = GetParam();
    IdMap map = c.custom ? custom_map() : plain_map();
    const std::string before = saved(map);
    // DuplicateBeforeExisting leaves n at 0 and gets 3 from its ids, while a case with null ids
    // keeps its n as written, 0 included.
    const std::uint64_t n = (c.n == 0 && !c.null_ids) ? c.ids.size() : c.n;
    // An empty vector may hand out a null data pointer; an empty batch still
    // needs a real one.
    const std::int64_t dummy = 0;
    const std::int64_t* ids = c.null_ids ? nullptr : c.ids.empty() ? &dummy : c.ids.data();

    if (c.error == nullptr) {
        map.add(n, ids);
        // custom_map starts with 2 slots and plain_map with 3; deleted slots count in both.
        EXPECT_EQ(map.slots(), 2 + (c.custom ? 0 : 1) + n);
        // The new slots are the last n. FreshIds ends with 5 slots, so its ids sit in slots 2, 3
        // and 4. Automatic ids have nothing to compare here.
        for (std::uint64_t i = 0; i < c.ids.size() && c.custom; ++i) {
            EXPECT_EQ(map.id_of(map.slots() - n + i), c.ids[i]);
            EXPECT_FALSE(map.is_deleted(map.slots() - n + i));
            // check refuses an id that is already live, so a throw proves that the lookup has
            // learned it.
            EXPECT_THROW(map.check(1, &c.ids[i]), std::invalid_argument) << "id " << c.ids[i] << " not live";
        }
        return;
    }
    try {
        map.add(n, ids);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(saved(map), before);
    // None of the refused batch's ids may have become live.
    if (c.custom) {
        // The saved record holds ids and flags but not the lookup, so an id left behind there by a
        // refused batch would go unseen above. Negative ids and 7, live from the start, are
        // skipped because check refuses them in any case.
        for (const std::int64_t id : c.ids) {
            if (id >= 0 && id != 7) {
                EXPECT_NO_THROW(map.check(1, &id)) << id;
            }
        }
    }
}

constexpr const char* kLimit = "an index holds at most 2^32 - 1 vectors";
constexpr const char* kRequired = "ids are required: this index was created with custom ids";
constexpr const char* kRefused = "ids are not accepted: this index was created without custom ids";

// The cases fix the order of the tests: first the limit, then whether ids may or must be given,
// then the ids one by one in batch order. So {3, 3, 7} fails on the second 3 and {3, 7} on the 7.
// The limit cases without ids go one past the end: 2 slots + (kMax - 1) and 3 slots + (kMax - 2)
// both make kMax + 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdMapAdd,
    ::testing::Values(
        AddCase{"RequiredEvenForEmptyBatch", true, 0, true, {}, kRequired},
        AddCase{"NegativeId", true, 0, false, {-1}, "ids must be >= 0, got -1"},
        AddCase{"MostNegativeId", true, 0, false, {std::numeric_limits<std::int64_t>::min()},
                "ids must be >= 0, got -9223372036854775808"},
        AddCase{"DuplicateBeforeExisting", true, 0, false, {3, 3, 7}, "duplicate id 3 in this batch"},
        AddCase{"Existing", true, 0, false, {3, 7}, "id 7 is already in the index"},
        AddCase{"ExistingBeforeLaterNegative", true, 0, false, {7, -1}, "id 7 is already in the index"},
        AddCase{"ExistingTwiceFailsOnFirst", true, 0, false, {7, 7}, "id 7 is already in the index"},
        AddCase{"NegativeBeforeLaterDuplicate", true, 0, false, {4, -2, 4}, "ids must be >= 0, got -2"},
        AddCase{"LimitBeforeRequired", true, kMax - 1, true, {}, kLimit},
        // n far beyond the array: the limit must be tested before any id is read.
        AddCase{"LimitBeforeIdsAndNoWrap", true, kAll, false, {1}, kLimit},
        AddCase{"DeletedIdMayReturn", true, 0, false, {9}, nullptr},
        AddCase{"FreshIds", true, 0, false, {0, 5, 8}, nullptr},
        AddCase{"EmptyBatchWithPointer", true, 0, false, {}, nullptr},
        AddCase{"NoIdsEmptyBatch", false, 0, true, {}, nullptr},
        AddCase{"NoIds", false, 4, true, {}, nullptr},
        AddCase{"IdsRefused", false, 0, false, {0}, kRefused},
        AddCase{"IdsRefusedEvenForEmptyBatch", false, 0, false, {}, kRefused},
        AddCase{"LimitBeforeRefusal", false, kAll, false, {0}, kLimit},
        AddCase{"LimitWithoutIds", false, kMax - 2, true, {}, kLimit}),
    [](const auto& c) { return std::string(c.param.name); });

// The limit is a comparison of n against kMaxSlots - slots(); boundaries at a
// few small slot counts exercise it without the 512 MiB of flag words that
// 2^32 - 2 real slots would take.
TEST(IdMapLimit, BoundaryAtEverySlotCount) {
    struct Case {
        std::uint64_t existing, n;
        bool ok;
    };
    // For each slot count the largest n that fits is paired with the next one up. With 3 slots, n
    // = kAll - 2 would make a 64-bit sum wrap to exactly 0 and n = kAll to 2, both of which look
    // small.
    const Case cases[] = {
        {0, kMax, true},      {0, kMax + 1, false},   {3, kMax - 3, true},
        {3, kMax - 2, false}, {3, kAll, false},       {3, kAll - 2, false},
        {64, kMax - 64, true}, {64, kMax - 63, false},
    };
    for (const Case& c : cases) {
        IdMap map(false);
        map.add(c.existing, nullptr);
        // check runs the limit test without making slots, so n near 2^32 costs no memory.
        if (c.ok) {
            EXPECT_NO_THROW(map.check(c.n, nullptr)) << c.existing << " + " << c.n;
        } else {
            try {
                map.check(c.n, nullptr);
                // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
                ADD_FAILURE() << c.existing << " + " << c.n << ": no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), kLimit);
            }
        }
    }
}

TEST(IdMapRemove, AutomaticIdsSkipNegativeOutOfRangeAndDeleted) {
    IdMap map(false);
    map.add(5, nullptr);
    // The 42 already in the vector must survive: remove appends and does not clear.
    std::vector<std::uint32_t> removed{42};
    // Id 5 equals the slot count and is the first one out of range. The second 2 finds its slot
    // already deleted, so only one removal counts.
    const std::int64_t ids[] = {-1, 5, 2, 2, std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(map.remove(ids, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{42, 2}));
    const std::int64_t again[] = {2};
    EXPECT_EQ(map.remove(again, nullptr), 0u);
    EXPECT_EQ(map.slots(), 5u);
    EXPECT_EQ(map.live(), 4u);
    EXPECT_TRUE(map.is_deleted(2));

    // A new row takes the next slot, 5, and does not reuse the deleted slot 2.
    map.add(1, nullptr);
    EXPECT_EQ(map.id_of(5), 5);
    EXPECT_FALSE(map.is_deleted(5));
}

TEST(IdMapRemove, CustomIdsRemovedOnceAndReaddedUnderNewSlot) {
    IdMap map(true);
    const std::int64_t ids[] = {10, 20, 30};
    map.add(3, ids);
    std::vector<std::uint32_t> removed;
    // Only the first 20 hits; the repeat, the negative id and the unknown 99 are passed over
    // without an error.
    const std::int64_t gone[] = {20, 20, -1, 99};
    EXPECT_EQ(map.remove(gone, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(map.remove(std::span(gone, 1), nullptr), 0u);

    // Id 20 comes back in slot 3, so two slots now carry it, one deleted and one live.
    map.add(1, &ids[1]);
    EXPECT_EQ(map.slots(), 4u);
    EXPECT_EQ(map.id_of(1), 20);  // a deleted slot keeps its id
    EXPECT_EQ(map.id_of(3), 20);
    EXPECT_TRUE(map.is_deleted(1));
    EXPECT_FALSE(map.is_deleted(3));

    removed.clear();
    // The lookup must lead to the live slot 3, not to slot 1 with the same id.
    EXPECT_EQ(map.remove(std::span(gone, 1), &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(map.deleted_count(), 2u);
}

TEST(IdMapRemove, FlagsAcrossWordBoundariesAndNewSlotsStartLive) {
    IdMap map(false);
    map.add(130, nullptr);
    // Ids 130 and 191 are past the 130 slots, so 6 of the 8 count. The others sit on both sides of
    // multiples of 64.
    const std::int64_t gone[] = {0, 63, 64, 127, 128, 129, 130, 191};
    EXPECT_EQ(map.remove(gone, nullptr), 6u);
    // Brings the count to 192, so slots 130 and 191 now exist. They must be live: the earlier
    // attempt to remove them may not have left a mark.
    map.add(62, nullptr);
    for (std::uint64_t s = 0; s < map.slots(); ++s) {
        const bool expect = s == 0 || s == 63 || s == 64 || s == 127 || s == 128 || s == 129;
        EXPECT_EQ(map.is_deleted(s), expect) << "slot " << s;
    }
    // 192 slots less the 6 removed.
    EXPECT_EQ(map.live(), 186u);
}

TEST(IdMapRecord, ByteLayout) {
    IdMap custom(true);
    const std::int64_t ids[] = {5, 9};
    custom.add(2, ids);
    custom.remove(std::span(&ids[1], 1), nullptr);
    EXPECT_EQ(saved(custom), Bytes().id_map(true, {5, 9}, {0, 1}).str());

    IdMap plain(false);
    plain.add(2, nullptr);
    // Spelled out field by field: the custom flag, the slot count, an id count of 0, then a flag
    // count of 2 and one byte per slot.
    EXPECT_EQ(saved(plain), Bytes().u8(0).u64(2).u64(0).u64(2).u8(0).u8(0).str());
}

class IdMapRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(IdMapRoundTrip, ReproducesEverything) {
    const bool custom = GetParam();
    IdMap map(custom);
    std::vector<std::int64_t> ids;
    // Distinct falling ids from 1000 down to 613, so an id never matches its slot number.
    for (std::int64_t i = 0; i < 130; ++i) ids.push_back(1000 - 3 * i);
    map.add(ids.size(), custom ? ids.data() : nullptr);
    // One list serves both kinds, and three ids hit each time. As custom ids 1000, 997 and 811 sit
    // in slots 0, 1 and 63, and the rest are unknown; as automatic ids 2, 64 and 129 exist, and
    // the rest are out of range.
    const std::int64_t gone[] = {1000, 997, 811, 2, 64, 129};
    map.remove(gone, nullptr);
    if (custom) map.add(1, &gone[0]);  // a removed id comes back under a new slot

    // The extra byte shows where load stops; reading past the record would swallow it.
    std::stringstream stream(saved(map) + "x");
    const IdMap back = IdMap::load(stream, map.slots());
    EXPECT_EQ(stream.get(), 'x');  // the record was read exactly

    EXPECT_EQ(back.custom_ids(), custom);
    EXPECT_EQ(back.slots(), map.slots());
    EXPECT_EQ(back.deleted_count(), map.deleted_count());
    for (std::uint64_t s = 0; s < map.slots(); ++s) {
        EXPECT_EQ(back.is_deleted(s), map.is_deleted(s)) << s;
        EXPECT_EQ(back.id_of(s), map.id_of(s)) << s;
        if (!custom) continue;
        // Live ids are known to the lookup; deleted-only ids are free again.
        const std::int64_t id = map.id_of(s);
        // Liveness is worked out by a scan over all slots, because an id can occur twice: 1000 is
        // deleted in slot 0 but live in slot 130, while 997 is only deleted.
        bool live = false;
        for (std::uint64_t t = 0; t < map.slots(); ++t) live |= map.id_of(t) == id && !map.is_deleted(t);
        if (live) {
            EXPECT_THROW(back.check(1, &id), std::invalid_argument) << id;
        } else {
            EXPECT_NO_THROW(back.check(1, &id)) << id;
        }
    }
    EXPECT_EQ(saved(back), saved(map));
}

INSTANTIATE_TEST_SUITE_P(CustomIds, IdMapRoundTrip, ::testing::Bool());

TEST(IdMapRecord, LoadAcceptsNegativeIdsAndDeletedDuplicates) {
    // add would refuse -5, but load takes it. Id 4 is deleted in slot 1 and live in slot 2, which
    // is no conflict, as only live ids must be unique.
    std::stringstream stream(Bytes().id_map(true, {-5, 4, 4}, {0, 1, 0}).str());
    const IdMap map = IdMap::load(stream, 3);
    EXPECT_EQ(map.id_of(0), -5);
    EXPECT_EQ(map.live(), 2u);
    const std::int64_t four = 4;
    EXPECT_THROW(map.check(1, &four), std::invalid_argument);
}

struct RecordCase {
    const char* name;
    std::string bytes;
    // The slot count the caller of load expects, which the record has to match.
    std::uint64_t expected_slots;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.name; }

class IdMapCorruptRecord : public ::testing::TestWithParam<RecordCase> {};

// Load errors are runtime_error, unlike the invalid_argument of a refused add, and the exact text
// shows which test caught the record.
TEST_P(IdMapCorruptRecord, FailsWithItsMessage) {
    const RecordCase& c = GetParam();
    std::stringstream stream(c.bytes);
    try {
        IdMap::load(stream, c.expected_slots);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

constexpr const char* kTruncated = "truncated file";
// Given when a stored count is larger than the slots allow, such as two ids or two flags for one
// slot. A count that is too small is reported with another message.
constexpr const char* kTooLong = "corrupt file: vector length exceeds expected size";
constexpr const char* kSlotMismatch = "corrupt file: id map slot count mismatch";
constexpr const char* kShape = "corrupt file: invalid id map shape";

// Most records are sound up to the one field under test. CutInSlotCount has four bytes where the
// count takes eight, and CutInIds promises two ids but holds one. In SlotCountBeyondLimit the
// caller expects kMax + 1 as well, so the two counts agree and only the limit can refuse the
// record.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdMapCorruptRecord,
    ::testing::Values(
        RecordCase{"Empty", "", 0, kTruncated},
        RecordCase{"CutInSlotCount", Bytes().u8(0).u32(2).str(), 2, kTruncated},
        RecordCase{"MoreIdsThanSlots", Bytes().u8(1).u64(1).vec<std::int64_t>({1, 2}).str(), 1, kTooLong},
        RecordCase{"CutInIds", Bytes().u8(1).u64(2).u64(2).i64(1).str(), 2, kTruncated},
        // Ids are read before the slot count is compared.
        RecordCase{"SlotCountDiffers", Bytes().id_map(false, {}, {0, 0}).str(), 3, kSlotMismatch},
        RecordCase{"SlotCountBeyondLimit", Bytes().u8(0).u64(kMax + 1).u64(0).str(), kMax + 1, kSlotMismatch},
        RecordCase{"CustomFlagTwo", Bytes().u8(2).u64(1).vec<std::int64_t>({}).vec<std::uint8_t>({0}).str(), 1,
                   kShape},
        RecordCase{"CustomWithoutIds", Bytes().u8(1).u64(2).vec<std::int64_t>({1}).vec<std::uint8_t>({0, 0}).str(),
                   2, kShape},
        RecordCase{"AutomaticWithIds", Bytes().u8(0).u64(1).vec<std::int64_t>({1}).vec<std::uint8_t>({0}).str(), 1,
                   kShape},
        RecordCase{"MissingFlags", Bytes().u8(0).u64(1).u64(0).str(), 1, kTruncated},
        RecordCase{"TooFewFlags", Bytes().u8(0).u64(2).u64(0).vec<std::uint8_t>({0}).str(), 2,
                   "corrupt file: invalid deleted flags length"},
        RecordCase{"TooManyFlags", Bytes().u8(0).u64(1).u64(0).vec<std::uint8_t>({0, 0}).str(), 1, kTooLong},
        RecordCase{"CutInFlags", Bytes().u8(0).u64(3).u64(0).u64(3).u8(0).str(), 3, kTruncated},
        RecordCase{"FlagValueTwo", Bytes().id_map(false, {}, {0, 2, 0}).str(), 3,
                   "corrupt file: invalid deleted flag value"},
        RecordCase{"DuplicateLiveId", Bytes().id_map(true, {4, 6, 4}, {0, 0, 0}).str(), 3,
                   "corrupt file: duplicate live id"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
