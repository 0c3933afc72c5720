/*
 * Serves stream reads and writes from memory, with no file behind them. The input side makes the
 * whole span its get area once, so skips and seeks only move the next pointer between fixed ends.
 * The output side either tallies bytes or fills a fixed put area.
 */
#include "engine/core/memory_stream.h"

#include <utility>

namespace tessel::detail {

MemoryInBuf::MemoryInBuf(std::span<const std::byte> bytes, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)) {
    // The get area is never written through: streambuf just has no const form.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(begin, begin, begin + bytes.size());
}

bool MemoryInBuf::skip(std::uint64_t n) noexcept {
    if (n > remaining()) return false;
    setg(eback(), gptr() + n, egptr());
    return true;
}

// Offsets are checked before a pointer is formed: with 10 bytes and 4 read, cur accepts -4 to 6.
// Landing on the end is allowed; a refused seek moves nothing.
MemoryInBuf::pos_type MemoryInBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    if (dir == std::ios_base::end) base = egptr() - eback();
    const off_type size = egptr() - eback();
    if (off < -base || off > size - base) return pos_type(off_type(-1));
    setg(eback(), eback() + base + off, egptr());
    return pos_type(base + off);
}

MemoryInBuf::pos_type MemoryInBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streamsize MemoryInBuf::showmanyc() {
    const std::streamsize left = egptr() - gptr();
    return left > 0 ? left : -1;
}

std::streamsize CountingOutBuf::xsputn(const char*, std::streamsize n) {
    count_ += static_cast<std::uint64_t>(n);
    return n;
}

// With no put area set, single characters arrive here; not_eof keeps the result from reading as
// failure.
CountingOutBuf::int_type CountingOutBuf::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++count_;
    return traits_type::not_eof(c);
}

SpanOutBuf::SpanOutBuf(std::span<std::byte> bytes) {
    char* begin = reinterpret_cast<char*>(bytes.data());
    setp(begin, begin + bytes.size());
}

}  // namespace tessel::detail
