/*
 * Checks the exact nearest-neighbour index: search results, id handling, refused inserts and the
 * saved byte format. The larger tests fill an index from seeded random rows, delete every seventh
 * slot and compare the answers with a brute-force ranking; the small ones use hand-worked rows
 * whose distances can be checked by eye. Results are compared rank by rank for both id and exact
 * distance, so the order among equal distances is part of the contract. The file tests write bytes
 * by hand, which pins the layout independently of the code that saves and loads it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::FlatIndex;
using tessel::Neighbor;
using tessel::testing::Bytes;
using tessel::testing::random_rows;

constexpr std::uint64_t kDim = 12;  // one full AVX2 block plus a tail
constexpr std::uint64_t kRows = 300;

// Returns a view, not a copy, so the vector must outlive the span. subspan does not check its
// bounds: i must be below data.size() / dim. Tests with rows of another width pass dim themselves.
std::span<const float> row(const std::vector<float>& data, std::uint64_t i, std::uint64_t dim = kDim) {
    return std::span<const float>(data).subspan(i * dim, dim);
}

// Custom ids in an order unrelated to the slots.
std::int64_t custom_id(std::uint64_t slot) { return static_cast<std::int64_t>(5000 - 7 * slot); }

// kRows random rows with every seventh slot removed.
std::unique_ptr<FlatIndex> build(const std::vector<float>& data, bool custom) {
    auto index = std::make_unique<FlatIndex>(kDim, 16, custom);
    std::vector<std::int64_t> ids;
    for (std::uint64_t s = 0; s < kRows; ++s) ids.push_back(custom_id(s));
    // Ids go in only for a custom-id index; one created without custom ids refuses them, as the
    // IdsWithoutCustomIds case shows.
    index->add_batch(data, kRows, custom ? ids.data() : nullptr);
    std::vector<std::int64_t> gone;
    // Removal takes ids, not slots, so with custom ids slot 7 has to be named as 5000 - 49 = 4951.
    // Without them the id equals the slot.
    for (std::uint64_t s = 0; s < kRows; s += 7) gone.push_back(custom ? custom_id(s) : std::int64_t(s));
    index->remove(gone);
    return index;
}

// The expected answer by brute force: every live row with the same kernel call,
// sorted by (distance, slot).
std::vector<Neighbor> oracle(const std::vector<float>& data, std::span<const float> q, std::uint64_t k, bool custom) {
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::uint64_t s = 0; s < kRows; ++s) {
        // Must skip the same slots that build removes; change both together.
        if (s % 7 == 0) continue;
        all.emplace_back(tessel::l2_distance_avx2(data.data() + s * kDim, q.data(), kDim), s);
    }
    // Pairs compare by distance first and then by slot. The sort has to come before the
    // translation to ids: custom ids fall as slots rise, so breaking ties by id would reverse
    // their order.
    std::sort(all.begin(), all.end());
    // The min keeps resize from growing the list: with k = 1000 and 257 live rows, padding with
    // zero pairs would add false hits at distance 0.
    all.resize(std::min<std::uint64_t>(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, s] : all) out.push_back({custom ? custom_id(s) : std::int64_t(s), d});
    return out;
}

void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    // A fatal assertion, because the loop indexes want by got's size. It leaves only this helper,
    // which must return void for it to compile; the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
        // Compared without a tolerance. A kernel that summed in another order could differ in the
        // last bits, and that could also change which rows count as tied.
        EXPECT_EQ(got[i].distance, want[i].distance) << "rank " << i;
    }
}

std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& result) {
    std::vector<std::int64_t> ids;
    for (const Neighbor& n : result) ids.push_back(n.id);
    return ids;
}

TEST(FlatIndex, RejectsDimZero) {
    for (const bool custom : {false, true}) {
        try {
            FlatIndex index(0, 8, custom);
            // Non-fatal, so the loop still tries the other value of custom.
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "dim must be >= 1");
        }
    }
}

// Covers both ways to have nothing to return: no row was ever added, and the only row, with
// automatic id 0, was removed. Asking for k = 5 must then give an empty list, not an error.
TEST(FlatIndex, QueryWithoutLiveVectorsIsEmpty) {
    FlatIndex index(3);
    const std::vector<float> q{0, 0, 0};
    EXPECT_TRUE(index.query(q, 5).empty());
    index.add(q);
    index.remove(std::vector<std::int64_t>{0});
    EXPECT_TRUE(index.query(q, 5).empty());
}

// Every k from empty to beyond the live count, with and without custom ids.
class FlatQuery : public ::testing::TestWithParam<std::tuple<std::uint64_t, bool>> {};

TEST_P(FlatQuery, MatchesBruteForce) {
    const auto [k, custom] = GetParam();
    const std::vector<float> data = random_rows(kRows, kDim, 11);
    const auto index = build(data, custom);
    // (300 + 6) / 7 rounds up to the 43 removed slots 0, 7, ..., 294, which leaves 257 live.
    ASSERT_EQ(index->size(), kRows - (kRows + 6) / 7);
    const std::vector<float> probes = random_rows(4, kDim, 12);
    for (std::uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_same(index->query(row(probes, i), k), oracle(data, row(probes, i), k, custom));
    }
    // A stored row finds itself first; a deleted one does not.
    if (k > 0) {
        // Slot 5 is live because it is not a multiple of 7. The k > 0 guard is needed since k = 0
        // gives an empty result and self[0] would be out of range.
        const auto self = index->query(row(data, 5), k);
        EXPECT_EQ(self[0].id, custom ? custom_id(5) : 5);
        EXPECT_EQ(self[0].distance, 0.0f);
        for (const Neighbor& n : index->query(row(data, 7), k)) EXPECT_NE(n.id, custom ? custom_id(7) : 7);
    }
}

// With 257 live rows, 256 leaves out exactly one, 257 takes them all and 1000 asks for more than
// exist.
INSTANTIATE_TEST_SUITE_P(Ks, FlatQuery,
                         ::testing::Combine(::testing::Values<std::uint64_t>(0, 1, 10, 256, 257, 1000),
                                            ::testing::Bool()));

TEST(FlatIndex, QueryBatchRowsEqualSingleQueries) {
    const std::vector<float> data = random_rows(kRows, kDim, 21);
    const auto index = build(data, false);
    const std::vector<float> probes = random_rows(9, kDim, 22);
    for (const std::uint64_t threads : {1, 4}) {
        // The thread count is set by a free function, not on the index, so it outlasts each pass
        // of the loop and is set again after it to keep 4 from carrying over into later tests.
        tessel::set_num_threads(threads);
        const auto rows = index->query_batch(probes, 9, 5);
        ASSERT_EQ(rows.size(), 9u);
        for (std::uint64_t i = 0; i < 9; ++i) expect_same(rows[i], index->query(row(probes, i), 5));
    }
    tessel::set_num_threads(0);
}

// Rows lie end to end, three floats each, so the row count is rows.size() / 3. The expected ids
// and distances are in rank order, and ids equal slots because the index assigns them.
struct TieCase {
    const char* name;
    std::vector<float> rows;  // dim 3
    std::vector<float> query;
    std::uint64_t k;
    std::vector<std::int64_t> ids;
    std::vector<float> distances;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const TieCase& c) { return os << c.name; }

class FlatTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(FlatTies, EarlierSlotWins) {
    const TieCase& c = GetParam();
    FlatIndex index(3);
    index.add_batch(c.rows, c.rows.size() / 3, nullptr);
    const auto result = index.query(c.query, c.k);
    EXPECT_EQ(ids_of(result), c.ids);
    // Bounded by both lengths, so a result of the wrong size is reported by the id check above
    // instead of reading past the end.
    for (std::size_t i = 0; i < result.size() && i < c.distances.size(); ++i) {
        EXPECT_EQ(result[i].distance, c.distances[i]);
    }
}

// In the first case slots 1, 3 and 4 hold the same row and k = 2 must keep 1 and 3. In the
// five-row cases slot 2 is at distance 0 and slots 0, 1, 3 and 4 are all at 1, so k = 3 gives 2,
// 0, 1. Distances are squared: (0, 0, 2) is at 4 from the origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatTies,
    ::testing::Values(
        TieCase{"ThreeCopiesKeepTwoEarliest", {5, 5, 5, 1, 2, 3, 9, 9, 9, 1, 2, 3, 1, 2, 3}, {1, 2, 3}, 2, {1, 3},
                {0, 0}},
        // Three rows at distance 1 after one at 0: k = 3 cuts through the run.
        TieCase{"CutThroughEqualRun", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, -1, 0, 0}, {0, 0, 0}, 3, {2, 0, 1},
                {0, 1, 1}},
        TieCase{"WholeRunSortedBySlot", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, -1, 0, 0}, {0, 0, 0}, 9,
                {2, 0, 1, 3, 4}, {0, 1, 1, 1, 1}},
        // The later copy arrives when the selection is full; an equal distance
        // must not displace the kept one.
        TieCase{"EqualNeverReplaces", {0, 0, 2, 0, 0, 2}, {0, 0, 0}, 1, {0}, {4}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(FlatIndex, RemoveBestThenAddContinuesSlots) {
    FlatIndex index(2);
    const std::vector<float> rows{0, 0, 3, 0, 0, 4};
    index.add_batch(rows, 3, nullptr);
    const std::vector<float> q{0.5f, 0};
    // Squared distances from (0.5, 0) are 0.25, 6.25 and 16.25, so slot 0 is best and, once it is
    // removed, slots 1 and 2 follow in that order.
    ASSERT_EQ(index.query(q, 1)[0].id, 0);

    EXPECT_EQ(index.remove(std::vector<std::int64_t>{0}), 1u);
    EXPECT_EQ(ids_of(index.query(q, 3)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(index.size(), 2u);
    // Removal lowers size() but not slots(). The next automatic id comes from the slot count, so
    // the new row below gets 3 and the freed id 0 is not reused.
    EXPECT_EQ(index.slots(), 3u);

    const std::vector<float> fresh{7, 7};
    index.add(fresh);
    const auto found = index.query(fresh, 1);
    EXPECT_EQ(found[0].id, 3);
    EXPECT_EQ(found[0].distance, 0.0f);
}

TEST(FlatIndex, CustomIdsAreReported) {
    FlatIndex index(2, 0, true);
    const std::vector<float> rows{0, 0, 10, 10, 20, 20};
    const std::int64_t ids[] = {100, 50, 75};
    index.add_batch(rows, 3, ids);
    const std::vector<float> q{9, 12};
    // Squared distances from (9, 12) are 225, 5 and 185 for ids 100, 50 and 75, so the ranking
    // differs from the insertion order.
    EXPECT_EQ(ids_of(index.query(q, 3)), (std::vector<std::int64_t>{50, 75, 100}));
}

struct RefusedAdd {
    const char* name;
    bool custom;
    // Receives an index of dim 2 that already holds one row, with id 100 if ids are custom, and
    // two more rows to try to add. It must throw std::invalid_argument with exactly the text in
    // error.
    std::function<void(FlatIndex&, const std::vector<float>&)> call;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const RefusedAdd& c) { return os << c.name; }

class FlatRefusedAdd : public ::testing::TestWithParam<RefusedAdd> {};

TEST_P(FlatRefusedAdd, StoresNothing) {
    const RefusedAdd& c = GetParam();
    FlatIndex index(2, 0, c.custom);
    const std::vector<float> first{1, 1};
    const std::int64_t first_id = 100;
    index.add_batch(first, 1, c.custom ? &first_id : nullptr);

    const std::vector<float> refused{9, 9, 8, 8};
    try {
        c.call(index, refused);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(index.slots(), 1u);
    EXPECT_EQ(index.size(), 1u);

    // Had the refused rows been appended, this row would not sit in slot 1.
    const std::vector<float> next{3, 3};
    const std::int64_t next_id = 200;
    index.add_batch(next, 1, c.custom ? &next_id : nullptr);
    // Also shows floats left behind by the refused call: if slot 1 still held (9, 9), the distance
    // to (3, 3) would be 72, not 0.
    const auto found = index.query(next, 1);
    EXPECT_EQ(found[0].id, c.custom ? 200 : 1);
    EXPECT_EQ(found[0].distance, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatRefusedAdd,
    ::testing::Values(
        RefusedAdd{"AddWithoutIds", true, [](FlatIndex& ix, const std::vector<float>& r) { ix.add(row(r, 0, 2)); },
                   "ids are required: this index was created with custom ids"},
        RefusedAdd{"ExistingId", true,
                   [](FlatIndex& ix, const std::vector<float>& r) {
                       // The valid id comes first and the clash second, so an implementation that
                       // stored rows while checking them would already have kept the row for id 5.
                       const std::int64_t ids[] = {5, 100};
                       ix.add_batch(r, 2, ids);
                   },
                   "id 100 is already in the index"},
        RefusedAdd{"DuplicateInBatch", true,
                   [](FlatIndex& ix, const std::vector<float>& r) {
                       // Id 5 is not in the index yet, so only a comparison within the batch can
                       // find this clash.
                       const std::int64_t ids[] = {5, 5};
                       ix.add_batch(r, 2, ids);
                   },
                   "duplicate id 5 in this batch"},
        RefusedAdd{"IdsWithoutCustomIds", false,
                   [](FlatIndex& ix, const std::vector<float>& r) {
                       const std::int64_t ids[] = {5, 6};
                       ix.add_batch(r, 2, ids);
                   },
                   "ids are not accepted: this index was created without custom ids"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(FlatFile, ByteLayout) {
    FlatIndex index(2, 0, false);
    index.add_batch(std::vector<float>{1, 2, 3, 4}, 2, nullptr);
    index.remove(std::vector<std::int64_t>{0});
    std::ostringstream out;
    index.save(out);
    // The removed row's floats 1 and 2 are still written; the removal appears only in the id map's
    // final list, {1, 0}, with one flag per slot.
    EXPECT_EQ(out.str(),
              Bytes().header(2, 1).u64(2).u64(2).vec<float>({1, 2, 3, 4}).id_map(false, {}, {1, 0}).str());
}

class FlatRoundTrip : public ::testing::TestWithParam<bool> {};

// Saves an index that has deleted slots and expects the loaded one to give the same ids and
// distances. The last query asks for kRows results, more than the 257 live rows, so a revived slot
// 7 could not hide beyond the cut-off.
TEST_P(FlatRoundTrip, LoadedIndexAnswersIdentically) {
    const bool custom = GetParam();
    const std::vector<float> data = random_rows(kRows, kDim, 31);
    const auto index = build(data, custom);
    std::stringstream stream;
    index->save(stream);
    const std::unique_ptr<tessel::Index> loaded = tessel::load_index(stream);
    // load_index returns the base type, so the cast checks that the header led to a FlatIndex. The
    // pointer is only a view; loaded keeps ownership.
    const auto* flat = dynamic_cast<const FlatIndex*>(loaded.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->dim(), index->dim());
    EXPECT_EQ(flat->slots(), index->slots());
    EXPECT_EQ(flat->size(), index->size());
    EXPECT_EQ(flat->custom_ids(), custom);

    const std::vector<float> probes = random_rows(6, kDim, 32);
    const auto want = index->query_batch(probes, 6, 20);
    const auto got = flat->query_batch(probes, 6, 20);
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i]);
    // Slot 7 was deleted before the save and stays deleted.
    for (const Neighbor& n : flat->query(row(data, 7), kRows)) EXPECT_NE(n.id, custom ? custom_id(7) : 7);
}

INSTANTIATE_TEST_SUITE_P(CustomIds, FlatRoundTrip, ::testing::Bool());

TEST(FlatFile, VersionOneBodyHasAllSlotsLive) {
    // Dim 2, three slots and six floats, with no id map after them. The loader has to fill in what
    // is absent: no deletions and automatic ids.
    std::stringstream stream(Bytes().header(1, 1).u64(2).u64(3).vec<float>({0, 0, 1, 0, 0, 2}).str());
    const auto loaded = tessel::load_index(stream);
    EXPECT_EQ(loaded->slots(), 3u);
    EXPECT_EQ(loaded->size(), 3u);
    EXPECT_FALSE(loaded->custom_ids());
    const auto result = loaded->query(std::vector<float>{0, 0}, 5);
    EXPECT_EQ(ids_of(result), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(result[2].distance, 4.0f);
    // Automatic ids continue after the loaded slots.
    loaded->add(std::vector<float>{8, 8});
    EXPECT_EQ(loaded->query(std::vector<float>{8, 8}, 1)[0].id, 3);
}

struct BodyCase {
    const char* name;
    std::string body;  // after a version-2 flat header
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }

class FlatCorruptBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FlatCorruptBody, FailsWithItsMessage) {
    const BodyCase& c = GetParam();
    std::stringstream stream(Bytes().header(2, 1).raw(c.body).str());
    try {
        // Only std::runtime_error is caught. If a huge shape reached an allocation, std::bad_alloc
        // or std::length_error would escape the handler and fail the test.
        tessel::load_index(stream);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

constexpr const char* kShape = "corrupt file: invalid FlatIndex shape";
constexpr const char* kTruncated = "truncated file";

// Each body breaks at one point of the order dim, slot count, float count, floats, id map. For
// ShapeOverflows, 2^32 * 2^32 wraps to 0 in 64 bits, so the product alone would look harmless.
// HugeShapeTinyFile has a float count of 2^60 that agrees with its shape, so only the absent data
// can give it away. CutInData announces 4 floats and supplies 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatCorruptBody,
    ::testing::Values(
        BodyCase{"CutInDim", Bytes().u32(2).str(), kTruncated},
        BodyCase{"CutInSlotCount", Bytes().u64(2).str(), kTruncated},
        BodyCase{"DimZero", Bytes().u64(0).u64(0).vec<float>({}).str(), kShape},
        BodyCase{"ShapeOverflows", Bytes().u64(std::uint64_t{1} << 32).u64(std::uint64_t{1} << 32).str(), kShape},
        // 2^63 floats fit 64 bits but no address space.
        BodyCase{"ShapeBeyondAddressable", Bytes().u64(std::uint64_t{1} << 62).u64(2).str(), kShape},
        // A shape that fits memory's addresses but not the file must fail
        // before any memory is reserved for it.
        BodyCase{"HugeShapeTinyFile",
                 Bytes().u64(std::uint64_t{1} << 30).u64(std::uint64_t{1} << 30).u64(std::uint64_t{1} << 60).str(),
                 kTruncated},
        BodyCase{"MoreFloatsThanShape", Bytes().u64(2).u64(1).vec<float>({1, 2, 3}).str(),
                 "corrupt file: vector length exceeds expected size"},
        BodyCase{"FewerFloatsThanShape", Bytes().u64(2).u64(2).vec<float>({1, 2}).str(),
                 "corrupt file: FlatIndex data length mismatch"},
        BodyCase{"CutInData", Bytes().u64(2).u64(2).u64(4).f32(1).f32(2).str(), kTruncated},
        BodyCase{"MissingIdMap", Bytes().u64(2).u64(1).vec<float>({1, 2}).str(), kTruncated},
        BodyCase{"IdMapForOtherSlotCount",
                 Bytes().u64(2).u64(1).vec<float>({1, 2}).id_map(false, {}, {0, 0}).str(),
                 "corrupt file: id map slot count mismatch"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
