#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>

// Index records in memory rather than in files: an input buffer that reads
// straight out of bytes someone else owns, and output buffers that count or
// fill a span, so that a record can be measured and written into memory
// allocated once at its exact size.
namespace tessel::detail {

// Reads bytes in place, seekable. When `owner` is set the bytes outlive the
// stream (a mapped file) and loaders may keep pointers into them instead of
// copying; without it they are only guaranteed during the load.
class MemoryInBuf : public std::streambuf {
public:
    explicit MemoryInBuf(std::span<const std::byte> bytes, std::shared_ptr<const void> owner = nullptr);

    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    // The next unread byte.
    const std::byte* position() const noexcept { return reinterpret_cast<const std::byte*>(gptr()); }
    std::uint64_t remaining() const noexcept { return static_cast<std::uint64_t>(egptr() - gptr()); }
    // Moves past n bytes; false, with nothing moved, when fewer remain.
    bool skip(std::uint64_t n) noexcept;

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;

private:
    std::shared_ptr<const void> owner_;
};

// Counts what is written and keeps none of it.
class CountingOutBuf : public std::streambuf {
public:
    std::uint64_t count() const noexcept { return count_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    std::uint64_t count_ = 0;
};

// Writes into a fixed span; writing past its end fails the stream.
class SpanOutBuf : public std::streambuf {
public:
    explicit SpanOutBuf(std::span<std::byte> bytes);
    std::uint64_t written() const noexcept { return static_cast<std::uint64_t>(pptr() - pbase()); }
};

}  // namespace tessel::detail
