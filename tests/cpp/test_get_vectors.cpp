/*
 * Checks that get_vectors on an IVFIndex returns the row that the inverted lists hold for each
 * requested id, whether the index was built in memory, loaded or mapped, and with raw rows or PQ
 * codes. rows_from_lists walks the lists to work out the expected rows, and the main test compares
 * them bit by bit with what the index returns. A second part writes a small index record by hand
 * to show that loading refuses a slot filed in two lists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::IVFIndex;
using tessel::testing::Bytes;
using tessel::testing::clustered_rows;
using tessel::testing::TempDir;

constexpr std::uint64_t kDim = 8, kLists = 100, kRows = 700;

// Comparing bit patterns tells -0 from +0 and lets identical NaNs match, which == on floats would
// not.
std::uint32_t bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// What get_vectors must give for every slot, read from the lists themselves
// rather than through the index's slot-to-entry map: the stored row, or the
// list's centroid plus the concatenated codebook centroids of the code.
std::vector<float> rows_from_lists(const IVFIndex& index) {
    // Indexed by slot, not by list position; a slot that no list holds keeps its zeros.
    std::vector<float> rows(index.slots() * kDim);
    const tessel::PQCodebook* pq = index.pq();
    for (std::uint64_t l = 0; l < index.nlist(); ++l) {
        const tessel::InvertedList* list = index.list(l);
        if (list == nullptr) continue;
        for (std::size_t j = 0; j < list->slots.size(); ++j) {
            float* row = rows.data() + std::uint64_t{list->slots[j]} * kDim;
            if (pq == nullptr) {
                std::memcpy(row, static_cast<const void*>(list->vectors.data() + j * kDim), kDim * sizeof(float));
                continue;
            }
            // With kDim = 8 and m = 4 each subspace covers dsub = 2 coordinates.
            const std::uint64_t m = pq->num_subspaces(), ksub = pq->centroids_per_subspace(), dsub = kDim / m;
            std::vector<std::uint8_t> code(m);
            list->code_into(j, m, code.data());
            for (std::uint64_t i = 0; i < m; ++i) {
                for (std::uint64_t d = 0; d < dsub; ++d) {
                    // The table runs by subspace, then centroid, then coordinate. With ksub = 16
                    // and dsub = 2, subspace 2, code 5 and d = 1 read entry (2 * 16 + 5) * 2 + 1 =
                    // 75, which goes to coordinate 5 of the row.
                    const float decoded = pq->centroids()[(i * ksub + code[i]) * dsub + d];
                    row[i * dsub + d] = index.centroids()[l * kDim + i * dsub + d] + decoded;
                }
            }
        }
    }
    return rows;
}

enum class Source { Built, Loaded, Mapped };

struct Case {
    const char* name;
    bool pq;
    Source source;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IvfGetVectors : public ::testing::TestWithParam<Case> {};

// Rows go in through both filing paths (add_batch and add), so that both keep
// the map; loads rebuild it from the lists.
TEST_P(IvfGetVectors, EveryLiveSlotComesBackAsItsListHoldsIt) {
    const Case c = GetParam();
    const std::vector<float> data = clustered_rows(kRows, kDim, kLists, 17);
    auto built = std::make_unique<IVFIndex>(kDim, kLists, 4, false);
    // PQ is switched on before training and before any row is filed.
    if (c.pq) built->enable_pq(4, 16);
    built->train(data, kRows, 10, 3);
    // Rows 0 to 299 go in as a batch, 300 to 339 one at a time and the rest as a second batch. No
    // ids are given, so id, slot and row number agree, and the checks below rely on that.
    built->add_batch(std::span(data).first(300 * kDim), 300, nullptr);
    for (std::uint64_t r = 300; r < 340; ++r) built->add(std::span(data).subspan(r * kDim, kDim));
    built->add_batch(std::span(data).subspan(340 * kDim), kRows - 340, nullptr);
    // One id from each of the three stretches, the last being the highest slot.
    const std::int64_t removed_ids[] = {3, 301, 699};
    built->remove(removed_ids);

    // Declared before loaded and so destroyed after it: a mapped index is gone before its
    // directory object is.
    const TempDir dir;
    const std::filesystem::path path = dir.path() / "ivf.vemo";
    tessel::save_index(*built, path);
    std::unique_ptr<tessel::Index> loaded;
    if (c.source == Source::Loaded) loaded = tessel::load_index(path);
    if (c.source == Source::Mapped) loaded = tessel::load_index_mapped(path);
    // For Built, loaded stays null and the original index is used. The cast to a reference throws
    // if the file came back as another kind of index.
    const IVFIndex& index = loaded ? dynamic_cast<const IVFIndex&>(*loaded) : *built;

    // Taken from the index under test, so a loaded index is measured against its own lists.
    const std::vector<float> want = rows_from_lists(index);
    std::vector<std::int64_t> live;
    for (std::int64_t s = 0; s < static_cast<std::int64_t>(kRows); ++s) {
        if (s != 3 && s != 301 && s != 699) live.push_back(s);
    }
    // A repeated id yields its row again in its own place: 697 live ids plus this one make 698
    // rows.
    live.push_back(42);  // a duplicate
    std::vector<float> got;
    ASSERT_EQ(index.get_vectors(live, got), std::nullopt);
    ASSERT_EQ(got.size(), live.size() * kDim);
    for (std::size_t i = 0; i < live.size(); ++i) {
        for (std::uint64_t d = 0; d < kDim; ++d) {
            ASSERT_EQ(bits(got[i * kDim + d]), bits(want[live[i] * kDim + d])) << "id " << live[i] << " d " << d;
        }
    }
    // Ties the result to the input, which the comparison with the lists alone does not do. PQ is
    // lossy, so this holds for raw rows only.
    if (!c.pq) {
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + kDim), std::vector<float>(data.begin(), data.begin() + kDim));
    }

    // All or nothing: the first missing id, the output untouched.
    const std::vector<float> before(5, 7.0f);
    // Five floats are not a whole number of 8-float rows, so a resize would show as well as a
    // write.
    got = before;
    // Ids 301 and 3 are both gone; the answer is the first in request order, not the smallest.
    const std::int64_t asked[] = {0, 1, 301, 2, 3};
    EXPECT_EQ(index.get_vectors(asked, got), std::optional<std::int64_t>(301));
    EXPECT_EQ(got, before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IvfGetVectors,
                         ::testing::Values(Case{"RawBuilt", false, Source::Built},
                                           Case{"RawLoaded", false, Source::Loaded},
                                           Case{"RawMapped", false, Source::Mapped},
                                           Case{"PqBuilt", true, Source::Built},
                                           Case{"PqLoaded", true, Source::Loaded},
                                           Case{"PqMapped", true, Source::Mapped}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A trained raw IVF record of 100 lists with two slots, filed in lists 0 and 1
// as given.
std::string two_slot_record(std::uint32_t first, std::uint32_t second) {
    Bytes b;
    b.header(2, 2).u64(2).u64(kLists).u64(1).u64(2).u8(1).u8(0);
    std::vector<float> centroids(kLists * 2);
    for (std::size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i);
    b.vec(centroids).u8(0);
    // List 0 holds the row {1, 2} under slot first, and list 1 holds {3, 4} under slot second. The
    // other 98 lists must still be written, each as two empty vectors.
    b.vec(std::vector<std::uint32_t>{first}).vec(std::vector<float>{1, 2});
    b.vec(std::vector<std::uint32_t>{second}).vec(std::vector<float>{3, 4});
    for (std::uint64_t l = 2; l < kLists; ++l) b.vec(std::vector<std::uint32_t>{}).vec(std::vector<float>{});
    b.id_map(false, {}, {0, 0});
    return b.str();
}

// The span points into s and owns nothing. A temporary string passed by a caller lives until the
// load_index call around it has returned.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// With the slot count right, a slot filed twice leaves another without an
// entry: such a file is refused rather than served half.
TEST(IvfGetVectors, FileFilingASlotTwiceIsRefused) {
    const auto good = tessel::load_index(bytes_of(two_slot_record(1, 0)));
    std::vector<float> got;
    const std::int64_t both[] = {0, 1};
    // Shows that the record is otherwise well formed, so the refusal below comes from the doubled
    // slot. Here slot 0 is in list 1, hence {3, 4} first.
    ASSERT_EQ(good->get_vectors(both, got), std::nullopt);
    EXPECT_EQ(got, (std::vector<float>{3, 4, 1, 2}));
    try {
        tessel::load_index(bytes_of(two_slot_record(1, 1)));
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "corrupt file: invalid IVFIndex shape");
    }
}

}  // namespace
