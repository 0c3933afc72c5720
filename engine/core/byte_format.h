#pragma once

#include <bit>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/metric.h"
#include "engine/core/stored_array.h"

// The bytes of an index file, below any index kind: a 9-byte header (magic
// "VEMO", 32-bit format version, kind byte) followed by the body of that kind's
// class. Version 3 adds one byte to the header, the metric code, right after
// the kind byte; the body is laid out as in version 2. An L2 index writes
// version 2, so its bytes are those of every earlier release. Integers
// little-endian, arrays as a 64-bit element count followed by the elements, no
// padding. Every body reads and writes through these
// primitives; which class reads which kind is decided above, in engine/io.
namespace tessel {

static_assert(std::endian::native == std::endian::little, "the index file is little-endian");

// The kind byte of the header. A kind's code never changes once files carry it.
enum class IndexKind : std::uint8_t { Flat = 1, IVF = 2, Refine = 3, HNSW = 4 };

namespace detail {

inline constexpr char kMagic[4] = {'V', 'E', 'M', 'O'};
inline constexpr std::uint32_t kFormatVersion = 2;         // what an L2 index writes
inline constexpr std::uint32_t kMetricFormatVersion = 3;   // what any other metric writes

// A stored array as its writer sees it: read-only, whoever owns the memory (a
// vector, a large-page vector, or a mapped file).
template <class T>
using ArrayView = std::span<const T>;

template <class T>
void write_pod(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// False when the stream failed during the read.
template <class T>
bool read_pod(std::istream& in, T& value) {
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    return static_cast<bool>(in);
}

// Like read_pod, but a short read throws "truncated file".
template <class T>
T read_value(std::istream& in);

template <class T>
void write_vec(std::ostream& out, ArrayView<T> values) {
    write_pod(out, static_cast<std::uint64_t>(values.size()));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

template <class T, class A>
void write_vec(std::ostream& out, const std::vector<T, A>& v) {
    write_vec(out, ArrayView<T>(v));
}

template <class T, class A>
void write_vec(std::ostream& out, const StoredArray<T, A>& v) {
    write_vec(out, v.span());
}

// Reads one length-prefixed array of at most max_count elements. A count above
// max_count is "corrupt file: vector length exceeds expected size"; a count
// that the rest of a seekable stream cannot hold, or a short read, is
// "truncated file". Memory grows with the bytes actually read, so a damaged
// count cannot reserve far more than the file holds.
template <class T, class A = std::allocator<T>>
std::vector<T, A> read_vec(std::istream& in, std::uint64_t max_count);

// read_vec, with its checks and messages, for the large arrays that a mapped
// file may serve in place: when the stream reads a MemoryInBuf whose bytes
// outlive it (it has an owner), the result is a view of those bytes, shared
// with the owner, instead of a copy. Otherwise it owns what read_vec returns.
template <class T, class A = std::allocator<T>>
StoredArray<T, A> read_stored(std::istream& in, std::uint64_t max_count);

// Version 2 for L2, else version 3 with the metric byte.
void write_header(std::ostream& out, IndexKind kind, Metric metric = Metric::L2);
// The given version (2 or 3); version 3 carries the metric byte whatever the
// metric, for kinds that exist only from version 3 on and their wrappers.
void write_header(std::ostream& out, IndexKind kind, Metric metric, std::uint32_t version);

// Reads magic, version, kind and (version 3) the metric, with the container's
// messages; an unknown metric code is "corrupt file: unknown metric". Files
// before version 3 are L2.
struct Header {
    std::uint32_t version;
    std::uint8_t kind;
    Metric metric = Metric::L2;
};
Header read_header(std::istream& in);

extern template std::vector<float> read_vec<float>(std::istream&, std::uint64_t);
extern template LargeVector<float> read_vec<float, LargePageAllocator<float>>(std::istream&, std::uint64_t);
extern template std::vector<std::uint32_t> read_vec<std::uint32_t>(std::istream&, std::uint64_t);
extern template LargeVector<std::uint32_t> read_vec<std::uint32_t, LargePageAllocator<std::uint32_t>>(
    std::istream&, std::uint64_t);
extern template std::vector<std::uint8_t> read_vec<std::uint8_t>(std::istream&, std::uint64_t);
extern template std::vector<std::int64_t> read_vec<std::int64_t>(std::istream&, std::uint64_t);
extern template StoredArray<float> read_stored<float>(std::istream&, std::uint64_t);
extern template StoredArray<float, LargePageAllocator<float>> read_stored<float, LargePageAllocator<float>>(
    std::istream&, std::uint64_t);
extern template StoredArray<std::uint8_t> read_stored<std::uint8_t>(std::istream&, std::uint64_t);
extern template StoredArray<std::uint32_t> read_stored<std::uint32_t>(std::istream&, std::uint64_t);
extern template StoredArray<std::uint32_t, LargePageAllocator<std::uint32_t>>
read_stored<std::uint32_t, LargePageAllocator<std::uint32_t>>(std::istream&, std::uint64_t);
extern template std::uint8_t read_value<std::uint8_t>(std::istream&);
extern template std::uint32_t read_value<std::uint32_t>(std::istream&);
extern template std::uint64_t read_value<std::uint64_t>(std::istream&);

}  // namespace detail
}  // namespace tessel
