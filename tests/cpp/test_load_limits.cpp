// Files of under a kilobyte that declare arrays of gigabytes must be refused
// from the bytes at hand: with the message the damage calls for, and without
// any heap request near the declared size. A loader that sized memory from a
// declared count would either fail with an allocation error here or, for the
// sizes that fit in memory, trip the request ceiling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <istream>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/serialize.h"
#include "tests/cpp/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEMO_TEST_ASAN_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMO_TEST_ASAN_HOOKS 1
#endif
#endif

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void note_request(std::size_t bytes) noexcept {
    if (!g_watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (bytes > seen && !g_largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

}  // namespace

#ifdef VEMO_TEST_ASAN_HOOKS
// The sanitizer owns operator new, so requests are seen through its hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t bytes) { note_request(bytes); }
void on_free(const volatile void*) {}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
// Replacements that only look, paired so that every block goes back the way
// it came. Kept out of line: inlined, gcc would pair the free() inside with
// operator new at the call site and warn about a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t bytes) {
    note_request(bytes);
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using tessel::testing::BadBytes;
using tessel::testing::Bytes;
using tessel::testing::OneWayBuf;

constexpr std::uint64_t kMaxSlots = 4294967295u;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// A seekable stream tells the reader how much is left, so nothing sizable is
// ever requested. A one-way stream cannot, and its reader may commit one read
// slice before it finds the data missing.
constexpr std::size_t kSeekableCeiling = std::size_t{1} << 20;
constexpr std::size_t kOneWayCeiling = std::size_t{64} << 20;

constexpr const char* kTruncated = "truncated file";

struct Outcome {
    std::string error;
    std::size_t largest_request;
};

Outcome load(std::istream& in) {
    g_largest = 0;
    g_watching = true;
    std::string error = "no error";
    try {
        tessel::load_index(in);
    } catch (const std::exception& e) {
        error = e.what();
    }
    g_watching = false;
    return {error, g_largest.load()};
}

// An IVF body up to and including its centroid array.
Bytes ivf_head(std::uint64_t dim, std::uint64_t nlist, std::uint64_t slots, bool trained) {
    return Bytes().header(2, 2).u64(dim).u64(nlist).u64(1).u64(slots).u8(trained ? 1 : 0).u8(0);
}

// An untrained IVF body whose codebook record starts with this shape.
Bytes pq_head(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub) {
    return ivf_head(dim, 100, 0, false).u64(0).u8(1).u64(dim).u64(m).u64(ksub);
}

class DeclaredSizes : public ::testing::TestWithParam<BadBytes> {};

TEST_P(DeclaredSizes, RefusedWithoutReservingThem) {
    const BadBytes& c = GetParam();
    ASSERT_LT(c.bytes.size(), 1024u);
    std::istringstream seekable(c.bytes);
    const Outcome from_seekable = load(seekable);
    EXPECT_EQ(from_seekable.error, c.error);
    EXPECT_LE(from_seekable.largest_request, kSeekableCeiling);

    OneWayBuf buf(c.bytes);
    std::istream one_way(&buf);
    const Outcome from_one_way = load(one_way);
    EXPECT_EQ(from_one_way.error, c.error);
    EXPECT_LE(from_one_way.largest_request, kOneWayCeiling);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DeclaredSizes,
    ::testing::Values(
        // 4 TiB of vectors behind a count that the shape allows.
        BadBytes{"FlatData", Bytes().header(2, 1).u64(1 << 20).u64(1 << 20).u64(std::uint64_t{1} << 40).f32(1).str(),
                  kTruncated},
        // A version 1 body registers its slots only after the data arrived.
        BadBytes{"FlatVersion1Slots", Bytes().header(1, 1).u64(1).u64(kMaxSlots).u64(kMaxSlots).f32(1).str(),
                  kTruncated},
        // 32 GiB of custom ids, and the id lookup table they would fill.
        BadBytes{"IdMapIds",
                  Bytes().header(2, 1).u64(1).u64(1).vec<float>({1}).u8(1).u64(kMaxSlots).u64(kMaxSlots).i64(7).str(),
                  kTruncated},
        // The deleted flags of 2^40 slots must not be sized before the count
        // is compared with the body's.
        BadBytes{"IdMapSlotsWithoutIds",
                  Bytes().header(2, 1).u64(1).u64(1).vec<float>({1}).u8(0).u64(std::uint64_t{1} << 40).u64(0).str(),
                  "corrupt file: id map slot count mismatch"},
        // nlist x dim centroids of the widest shape: 256 GiB.
        BadBytes{"IvfCentroids", ivf_head(1 << 20, 65535, 0, true).u64(std::uint64_t{65535} << 20).f32(1).str(),
                  kTruncated},
        // An untrained body holds no centroids; 1 GiB reserved for them up
        // front would fit in memory and go unnoticed but for the ceiling.
        BadBytes{"IvfUntrainedWide", ivf_head(4096, 65535, 0, false).u64(0).u8(0).str(), kTruncated},
        BadBytes{"IvfListSlots",
                  ivf_head(1, 100, kMaxSlots, true).vec(std::vector<float>(100, 0.5f)).u8(0).u64(kMaxSlots).u32(0).str(),
                  kTruncated},
        // m = dim with one centroid per subspace: the codebook and its SDC
        // table would take 4 GiB each before a centroid arrived.
        BadBytes{"PqOneCentroidPerSubspace", pq_head(kGiB, kGiB, 1).u64(kGiB).f32(1).str(), kTruncated},
        // 256 centroids per subspace: 1 GiB per centroid array, 256 GiB of SDC.
        BadBytes{"PqFullSubspaces", pq_head(1 << 20, 1 << 20, 256).u64(std::uint64_t{1} << 28).f32(1).str(),
                  kTruncated},
        // Shapes no address space could hold end as damaged files, like any
        // other size the loader refuses, whichever check finds them.
        BadBytes{"PqShapeBeyondAddressable",
                  ivf_head(8, 100, 0, false).u64(0).u8(1).u64(std::uint64_t{1} << 56).u64(1).u64(256).str(),
                  "corrupt file: PQCodebook: centroid array exceeds the addressable size"},
        BadBytes{"PqSdcBeyondAddressable", pq_head(std::uint64_t{1} << 52, std::uint64_t{1} << 52, 256).str(),
                  "corrupt file: PQCodebook: SDC table exceeds the addressable size"},
        BadBytes{"IvfCentroidsBeyondAddressable", ivf_head(std::uint64_t{1} << 56, 100, 0, false).u64(0).u8(0).str(),
                  "corrupt file: invalid IVFIndex shape"},
        BadBytes{"FlatRowBeyondAddressable",
                  Bytes().header(2, 1).u64(std::uint64_t{1} << 62).u64(0).u64(0).id_map(false, {}, {}).str(),
                  "corrupt file: invalid FlatIndex shape"},
        BadBytes{"RefineSlotsBeforeBase", Bytes().header(2, 3).u64(1).u64(std::uint64_t{1} << 40).str(), kTruncated},
        BadBytes{"RefineSlotsBeyondBase",
                  Bytes()
                      .header(2, 3)
                      .u64(1)
                      .u64(std::uint64_t{1} << 40)
                      .header(2, 1)
                      .u64(1 << 20)
                      .u64(0)
                      .u64(0)
                      .id_map(false, {}, {})
                      .str(),
                  "corrupt file: invalid RefineIndex shape"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
