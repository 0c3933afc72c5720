/*
 * Checks that data read in place from a mapped buffer gives the same results as an owned, aligned
 * copy. The tests build up in layers: the array that is either a view or owned storage, the reader
 * that yields one or the other from a stream, the distance and matrix kernels on unaligned rows,
 * and last a whole index loaded from disk. Each layer compares the in-place path with a plain
 * counterpart given the same input, mostly bit for bit. The failure cases also check that an
 * interrupted change leaves a view as it was.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/blas.h"
#include "engine/core/byte_format.h"
#include "engine/core/distance.h"
#include "engine/core/memory_stream.h"
#include "engine/core/progress.h"
#include "engine/core/row_norms.h"
#include "engine/core/stored_array.h"
#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::detail::MemoryInBuf;
using tessel::detail::StoredArray;
using tessel::testing::Bytes;
using tessel::testing::random_rows;
using tessel::testing::TempDir;

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f differ here, while a
// NaN matches a NaN with the same bits.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Floats copied to `offset` bytes past a 64-byte boundary, as a mapped file
// may place them; the pointer is only ever handed to code that loads
// unaligned.
class Shifted {
public:
    // The extra 128 bytes cover up to 63 bytes of padding to reach the boundary plus the offset,
    // so an offset of up to 64 stays inside the buffer.
    Shifted(const std::vector<float>& values, std::size_t offset) : bytes_(values.size() * sizeof(float) + 64 + 64) {
        const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
        // The outer modulo turns a padding of 64 into 0 when the buffer already sits on a
        // boundary. With base % 64 == 16 the padding is 48, and an offset of 3 puts the first
        // float 51 bytes in.
        std::byte* at = bytes_.data() + ((64 - base % 64) % 64) + offset;
        // The copy goes through bytes because storing through a float pointer at an odd address
        // would be undefined behaviour.
        std::memcpy(at, values.data(), values.size() * sizeof(float));
        data_ = reinterpret_cast<const float*>(at);
    }
    const float* data() const { return data_; }

private:
    std::vector<std::byte> bytes_;
    // Points into bytes_, so it is valid only as long as this object keeps that buffer.
    const float* data_;
};

// -- stored arrays ----------------------------------------------------------

TEST(StoredArray, ViewServesInPlaceAndCopiesOnChange) {
    const std::vector<std::uint8_t> file = {1, 2, 3, 4, 5};
    auto owner = std::make_shared<int>(0);
    // The owner is moved into the view below, which leaves the view holding the only strong
    // reference. The weak pointer can then tell when that reference is dropped.
    std::weak_ptr<int> watch = owner;
    auto view = StoredArray<std::uint8_t>::view(file.data() + 1, 3, std::move(owner));
    ASSERT_TRUE(view.is_view());
    EXPECT_EQ(view.data(), file.data() + 1);
    EXPECT_EQ(view.size(), 3u);

    // The argument asks for room for 10 elements although only 3 are copied. The contents go from
    // {2, 3, 4} to {2, 3, 4, 9} and then {7, 3, 4, 9}.
    std::vector<std::uint8_t>& owned = view.own(10);
    EXPECT_FALSE(view.is_view());
    EXPECT_GE(owned.capacity(), 10u);
    owned.push_back(9);
    owned[0] = 7;
    EXPECT_EQ(owned, (std::vector<std::uint8_t>{7, 3, 4, 9}));
    // The viewed bytes are untouched, and the view no longer keeps them alive.
    EXPECT_EQ(file, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(watch.expired());
}

TEST(StoredArray, FailedCopyLeavesTheView) {
    const std::vector<float> file = random_rows(1, 9, 3);
    auto view = StoredArray<float>::view(file.data(), file.size(), std::make_shared<int>(0));
    // One element more than a vector can ever hold fails with length_error on the size alone, so
    // the test does not depend on how much memory the machine has.
    EXPECT_THROW(view.own(std::vector<float>().max_size() + 1), std::length_error);
    EXPECT_TRUE(view.is_view());
    EXPECT_EQ(view.data(), file.data());
    EXPECT_EQ(view.size(), file.size());
}

// A large view is copied in slices with a poll between them: a stop during
// the copy (Ctrl-C while a mapped index copies its vectors) leaves the view.
TEST(StoredArray, StoppedCopyLeavesTheView) {
    struct StopAt : tessel::ProgressHook {
        std::uint64_t left;
        explicit StopAt(std::uint64_t n) : left(n) {}
        // Lets `left` calls through and refuses the next one: with left == 2 the first two return
        // true and the third false. The counter wraps after the refusal, so a caller that went on
        // polling would be let through again.
        bool proceed(std::uint64_t, std::uint64_t) override { return left-- != 0; }
    };
    const std::vector<std::uint8_t> file(std::size_t{40} << 20, 7);  // three slices
    // Stops of 0, 1 and 2 refuse the first, second and third call of the hook. A copy that asked
    // fewer than three times would finish for the last value and fail the expected throw.
    for (std::uint64_t stop = 0; stop < 3; ++stop) {
        auto view = StoredArray<std::uint8_t>::view(file.data(), file.size(), std::make_shared<int>(0));
        StopAt hook(stop);
        tessel::detail::Progress progress(&hook, 1);
        EXPECT_THROW(view.own(0, &progress), tessel::Cancelled) << "stop at poll " << stop;
        EXPECT_TRUE(view.is_view());
        EXPECT_EQ(view.data(), file.data());
    }
    auto view = StoredArray<std::uint8_t>::view(file.data(), file.size(), std::make_shared<int>(0));
    // The largest 64-bit count never runs out in practice, so this copy completes and must equal
    // the source.
    StopAt never(~std::uint64_t{0});
    tessel::detail::Progress progress(&never, 1);
    EXPECT_EQ(view.own(0, &progress), file);
}

// A misaligned float view copies byte for byte.
TEST(StoredArray, MisalignedViewCopiesExactly) {
    const std::vector<float> values = random_rows(1, 13, 4);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        const Shifted shifted(values, offset);
        auto view = StoredArray<float>::view(shifted.data(), values.size(), std::make_shared<int>(0));
        EXPECT_EQ(view.own(), values) << "offset " << offset;
    }
}

// -- reading stored arrays from a buffer with an owner ----------------------

struct StoredCase {
    const char* name;
    // The raw input: a 64-bit element count followed by the floats, cut short in some cases.
    std::string bytes;
    // The most elements the reader may accept, whatever the count in the bytes says.
    std::uint64_t max_count;
    const char* error;  // null: read succeeds
};

// GoogleTest prints a failing parameter through this operator; without it the struct would be
// shown as a dump of its raw bytes.
std::ostream& operator<<(std::ostream& os, const StoredCase& c) { return os << c.name; }

class ReadStored : public ::testing::TestWithParam<StoredCase> {};

// A mapped buffer and a copied stream take the same checks with the same
// messages; a count beyond the bytes left never becomes a view past them.
TEST_P(ReadStored, ViewAndCopyAgree) {
    const StoredCase& c = GetParam();
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size());
    MemoryInBuf mapped_buf(bytes, std::make_shared<int>(0));
    std::istream mapped(&mapped_buf);
    std::istringstream copied(c.bytes);
    if (c.error == nullptr) {
        const StoredArray<float> view = tessel::detail::read_stored<float>(mapped, c.max_count);
        const StoredArray<float> owned = tessel::detail::read_stored<float>(copied, c.max_count);
        EXPECT_TRUE(view.is_view());
        EXPECT_FALSE(owned.is_view());
        ASSERT_EQ(view.size(), owned.size());
        // An empty array may have a null data pointer, which memcmp must not be given even for
        // zero bytes.
        if (!owned.empty()) {
            EXPECT_EQ(0, std::memcmp(view.data(), owned.data(), owned.size() * sizeof(float)));
        }
        // Taking a view must still advance the stream past the floats, or whatever is read next
        // would start in the middle of them.
        EXPECT_EQ(mapped_buf.remaining(), 0u);
        return;
    }
    // The cast gives both list elements one type, which the braced list needs for its type to be
    // deduced.
    for (std::istream* in : {&mapped, static_cast<std::istream*>(&copied)}) {
        try {
            tessel::detail::read_stored<float>(*in, c.max_count);
            // Reached only when the read did not throw; the failure is recorded and the loop still
            // tries the other stream.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// above_max holds all three floats, so only the limit of 2 can refuse it. short_by_a_byte has 7 of
// the 8 bytes it declares. In count_wraps_bytes, 2^62 floats of 4 bytes come to 2^64, which wraps
// to 0 in 64 bits, so a check on the multiplied size would pass; its limit is set to the maximum
// to leave the refusal to the length check. no_count ends inside the count itself.
INSTANTIATE_TEST_SUITE_P(
    Counts, ReadStored,
    ::testing::Values(
        StoredCase{"whole", Bytes().u64(2).f32(1.5f).f32(-2.0f).str(), 2, nullptr},
        StoredCase{"empty", Bytes().u64(0).str(), 2, nullptr},
        StoredCase{"above_max", Bytes().u64(3).f32(1).f32(2).f32(3).str(), 2,
                   "corrupt file: vector length exceeds expected size"},
        StoredCase{"short_by_a_byte", Bytes().u64(2).f32(1).raw("abc").str(), 2, "truncated file"},
        StoredCase{"count_wraps_bytes", Bytes().u64(std::uint64_t{1} << 62).f32(1).str(),
                   std::numeric_limits<std::uint64_t>::max(), "truncated file"},
        StoredCase{"no_count", Bytes().raw("abc").str(), 2, "truncated file"}),
    [](const auto& info) { return std::string(info.param.name); });

// -- kernels on rows at any byte offset -------------------------------------

class ShiftedKernels : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint64_t>> {};

// Every kernel that reads stored rows gives, bit for bit, what it gives on
// an aligned copy.
TEST_P(ShiftedKernels, MatchAlignedCopy) {
    const auto [offset, n] = GetParam();
    const std::vector<float> a = random_rows(4, n, 11), b = random_rows(1, n, 12);
    // The second operand sits one byte further on, modulo 4, so the two never share an offset and
    // at least one is misaligned in each case, even at offset 0.
    const Shifted sa(a, offset), sb(b, (offset + 1) % 4);
    const float* rows[4] = {a.data(), a.data() + n, a.data() + 2 * n, a.data() + 3 * n};
    const float* shifted_rows[4] = {sa.data(), sa.data() + n, sa.data() + 2 * n, sa.data() + 3 * n};

    EXPECT_EQ(bits(tessel::l2_distance_avx2(sa.data(), sb.data(), n)), bits(tessel::l2_distance_avx2(a.data(), b.data(), n)));
    EXPECT_EQ(bits(tessel::l2_distance_scalar(sa.data(), sb.data(), n)),
              bits(tessel::l2_distance_scalar(a.data(), b.data(), n)));
    EXPECT_EQ(bits(tessel::cosine_distance_avx2(sa.data(), sb.data(), n)),
              bits(tessel::cosine_distance_avx2(a.data(), b.data(), n)));
    EXPECT_EQ(bits(tessel::cosine_distance_scalar(sa.data(), sb.data(), n)),
              bits(tessel::cosine_distance_scalar(a.data(), b.data(), n)));
    EXPECT_EQ(bits(tessel::squared_norm_avx2(sa.data(), n)), bits(tessel::squared_norm_avx2(a.data(), n)));
    // The four-row kernel measures one query against four row pointers at once, so its results are
    // compared row by row.
    float want[4], got[4];
    tessel::l2_distance_avx2_x4(b.data(), rows, n, want);
    tessel::l2_distance_avx2_x4(sb.data(), shifted_rows, n, got);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(bits(got[r]), bits(want[r])) << "row " << r;

    std::vector<float> norms(4), roots(4), shifted_norms(4), shifted_roots(4);
    tessel::detail::row_norms(a.data(), 4, n, norms.data(), roots.data());
    tessel::detail::row_norms(sa.data(), 4, n, shifted_norms.data(), shifted_roots.data());
    EXPECT_EQ(shifted_norms, norms);
    EXPECT_EQ(shifted_roots, roots);
}

// Lengths on either side of 8 and 16 exercise full 8-float AVX2 registers with and without
// leftover elements; 100 leaves 4 over after twelve registers.
INSTANTIATE_TEST_SUITE_P(Offsets, ShiftedKernels,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u),
                                            ::testing::Values(1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u)));

// The matrix product accepts either operand at any byte offset and computes
// exactly what it computes on aligned copies.
TEST(ShiftedGemm, MatchesAlignedCopy) {
    constexpr std::uint64_t m = 37, n = 70, d = 33;
    const std::vector<float> a = random_rows(m, d, 21), b = random_rows(n, d, 22);
    std::vector<float> want(m * n);
    tessel::detail::gemm_abt(m, n, d, a.data(), d, b.data(), d, want.data(), n);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        // The offsets pair up as 0 with 3, 1 with 0, 2 with 1 and 3 with 2, so each operand is
        // aligned once while the other is not.
        const Shifted sa(a, offset), sb(b, (offset + 3) % 4);
        // A fresh zeroed result for each offset keeps an earlier correct product from hiding a
        // missing write.
        std::vector<float> got(m * n);
        tessel::detail::gemm_abt(m, n, d, sa.data(), d, sb.data(), d, got.data(), n);
        EXPECT_EQ(got, want) << "offset " << offset;
    }
}

// -- mapped loads -------------------------------------------------------------

// A mapped flat index answers from the file, copies on add, and its file
// stays as it was.
TEST(MappedLoad, FlatAddCopiesAndLeavesTheFile) {
    // Declared first so that it is destroyed last, after the index mapped from a file inside it.
    const TempDir dir;
    const std::filesystem::path path = dir.path() / "flat.vemo";
    constexpr std::uint64_t dim = 9, rows = 50;
    const std::vector<float> data = random_rows(rows, dim, 31);
    tessel::FlatIndex built(dim);
    built.add_batch(data, rows, nullptr);
    tessel::save_index(built, path);
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The bytes are taken before the file is mapped, as the reference for the final
    // comparison.
    const std::string file_bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    std::unique_ptr<tessel::Index> mapped = tessel::load_index_mapped(path);
    std::unique_ptr<tessel::Index> plain = tessel::load_index(path);
    const std::vector<float> extra = random_rows(3, dim, 32);
    // Both indexes get the same rows, so the mapped one must keep agreeing with the plain one
    // after it has had to change.
    for (tessel::Index* ix : {mapped.get(), plain.get()}) ix->add_batch(extra, 3, nullptr);
    for (std::uint64_t q = 0; q < rows + 3; q += 7) {
        const float* row = q < rows ? data.data() + q * dim : extra.data() + (q - rows) * dim;
        const auto got = mapped->query(std::span<const float>(row, dim), 4);
        const auto want = plain->query(std::span<const float>(row, dim), 4);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id);
            EXPECT_EQ(bits(got[i].distance), bits(want[i].distance));
        }
    }
    // Read again while the mapped index is still alive and changed, so an add that wrote through
    // to the file would show here.
    std::ifstream again(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), file_bytes);
}

}  // namespace
