/*
 * Reads and writes the header and the length-prefixed arrays that index files are made of. A
 * reader calls read_header first, then takes the values and arrays of the body in the order they
 * were written, as nothing in the bytes names them. Array counts are checked against the caller's
 * limit and, where it can be known, against the bytes left, before memory is reserved. Arrays are
 * either copied out of the stream or, over an owned memory buffer, served in place. Damaged input
 * ends in std::runtime_error.
 */
#include "engine/core/byte_format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "engine/core/memory_stream.h"

namespace tessel::detail {
namespace {

// Bytes left in a seekable stream, or -1 when it cannot tell.
std::streamoff remaining_bytes(std::istream& in) {
    // Works on the buffer rather than the stream, so a failed seek leaves the stream's error flags
    // alone and later reads still work.
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr) return -1;
    const std::streamoff here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here < 0) return -1;
    const std::streamoff end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Without this the next read would start at the end of the file.
    buf->pubseekpos(here, std::ios_base::in);
    // A failed seek to the end gives -1, which is below here and so also reports unknown.
    return end < here ? -1 : end - here;
}

// Arrays are read in slices of this many bytes, so memory follows the data
// that actually arrives rather than a declared count.
constexpr std::uint64_t kReadSliceBytes = std::uint64_t{1} << 24;

}  // namespace

template <class T>
T read_value(std::istream& in) {
    T value{};
    if (!read_pod(in, value)) throw std::runtime_error("truncated file");
    return value;
}

template <class T, class A>
std::vector<T, A> read_vec(std::istream& in, std::uint64_t max_count) {
    const auto count = read_value<std::uint64_t>(in);
    if (count > max_count) throw std::runtime_error("corrupt file: vector length exceeds expected size");
    const std::streamoff left = remaining_bytes(in);
    // Rounds down to whole elements: 10 bytes left hold 2 floats, so a count of 3 is refused. When
    // the size is unknown, the read loop finds the shortage instead.
    if (left >= 0 && count > static_cast<std::uint64_t>(left) / sizeof(T)) throw std::runtime_error("truncated file");
    std::vector<T, A> out;
    const std::uint64_t slice = kReadSliceBytes / sizeof(T);
    // A count that the seekable stream has been seen to hold is reserved whole,
    // which spares large arrays the copies of growing slice by slice.
    out.reserve(static_cast<std::size_t>(left >= 0 ? count : std::min(count, slice)));
    // Ten million floats arrive as two slices of 4194304 and one of 1611392. A count of 0 skips
    // the loop and returns an empty vector.
    while (out.size() < count) {
        const std::uint64_t old = out.size();
        const std::uint64_t take = std::min(slice, count - old);
        out.resize(static_cast<std::size_t>(old + take));
        in.read(reinterpret_cast<char*>(out.data() + old), static_cast<std::streamsize>(take * sizeof(T)));
        if (!in) throw std::runtime_error("truncated file");
    }
    return out;
}

template <class T, class A>
StoredArray<T, A> read_stored(std::istream& in, std::uint64_t max_count) {
    auto* memory = dynamic_cast<MemoryInBuf*>(in.rdbuf());
    // Without an owner nothing keeps the bytes alive after the stream, so they are copied. This is
    // decided before the count is read, because read_vec reads it itself.
    if (memory == nullptr || memory->owner() == nullptr) return StoredArray<T, A>(read_vec<T, A>(in, max_count));
    const auto count = read_value<std::uint64_t>(in);
    if (count > max_count) throw std::runtime_error("corrupt file: vector length exceeds expected size");
    // Divided, not multiplied: a damaged count must not wrap into a view that
    // ends inside the buffer while claiming more elements than it holds.
    if (count > memory->remaining() / sizeof(T)) throw std::runtime_error("truncated file");
    const auto* first = reinterpret_cast<const T*>(memory->position());
    // Moves past the array so that the next read finds the field after it. The product cannot
    // overflow, as the count was checked against the bytes remaining.
    memory->skip(count * sizeof(T));
    return StoredArray<T, A>::view(first, static_cast<std::size_t>(count), memory->owner());
}

// The templates are defined only in this source file, so a new element type or allocator needs its
// instantiation here and the matching extern declaration in the header.
template StoredArray<float> read_stored<float>(std::istream&, std::uint64_t);
template StoredArray<float, LargePageAllocator<float>> read_stored<float, LargePageAllocator<float>>(
    std::istream&, std::uint64_t);
template StoredArray<std::uint8_t> read_stored<std::uint8_t>(std::istream&, std::uint64_t);
template StoredArray<std::uint32_t> read_stored<std::uint32_t>(std::istream&, std::uint64_t);
template StoredArray<std::uint32_t, LargePageAllocator<std::uint32_t>>
read_stored<std::uint32_t, LargePageAllocator<std::uint32_t>>(std::istream&, std::uint64_t);
template std::vector<float> read_vec<float>(std::istream&, std::uint64_t);
template LargeVector<float> read_vec<float, LargePageAllocator<float>>(std::istream&, std::uint64_t);
template std::vector<std::uint32_t> read_vec<std::uint32_t>(std::istream&, std::uint64_t);
template LargeVector<std::uint32_t> read_vec<std::uint32_t, LargePageAllocator<std::uint32_t>>(std::istream&,
                                                                                           std::uint64_t);
template std::vector<std::uint8_t> read_vec<std::uint8_t>(std::istream&, std::uint64_t);
template std::vector<std::int64_t> read_vec<std::int64_t>(std::istream&, std::uint64_t);
template std::uint8_t read_value<std::uint8_t>(std::istream&);
template std::uint32_t read_value<std::uint32_t>(std::istream&);
template std::uint64_t read_value<std::uint64_t>(std::istream&);

void write_header(std::ostream& out, IndexKind kind, Metric metric) {
    write_header(out, kind, metric, metric == Metric::L2 ? kFormatVersion : kMetricFormatVersion);
}

void write_header(std::ostream& out, IndexKind kind, Metric metric, std::uint32_t version) {
    out.write(kMagic, sizeof(kMagic));
    write_pod(out, version);
    write_pod(out, static_cast<std::uint8_t>(kind));
    // Below version 3 the metric is dropped and read_header reports L2, so a caller with another
    // metric must pass version 3.
    if (version >= kMetricFormatVersion) write_pod(out, static_cast<std::uint8_t>(metric));
}

Header read_header(std::istream& in) {
    char magic[4];
    if (!in.read(magic, sizeof(magic))) throw std::runtime_error("truncated file");
    if (std::memcmp(magic, kMagic, sizeof(magic)) != 0) throw std::runtime_error("not a vemo index file");
    // The metric starts as L2 through its member initializer and stays so for versions 1 and 2,
    // which carry no metric byte.
    Header h{};
    h.version = read_value<std::uint32_t>(in);
    if (h.version < 1 || h.version > kMetricFormatVersion) throw std::runtime_error("unsupported format version");
    // Returned as the raw byte, not checked against IndexKind; the caller has to refuse codes it
    // does not know.
    h.kind = read_value<std::uint8_t>(in);
    if (h.version >= kMetricFormatVersion) {
        const std::optional<Metric> metric = metric_from_code(read_value<std::uint8_t>(in));
        if (!metric) throw std::runtime_error("corrupt file: unknown metric");
        h.metric = *metric;
    }
    return h;
}

}  // namespace tessel::detail
