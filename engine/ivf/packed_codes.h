#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/aligned_vector.h"

namespace tessel::detail {

// PQ codes of at most 16 centroids per subspace, two to a byte, laid out for
// byte-shuffle table lookups. Entries go in blocks of 32; a block holds, for
// each subspace i (m rounded up to even, the extra subspace all zero), 16
// bytes at i * 16 whose byte t carries entry t's code in its low nibble and
// entry t + 16's in its high nibble. Two consecutive subspaces are then one
// 32-byte load, and the last block is padded with zero codes.
//
// A plain value owned by its list; the owning index serialises writers
// against readers. append() into room made by reserve() cannot throw.
class PackedCodes {
public:
    static constexpr std::uint64_t kBlock = 32;

    PackedCodes() = default;
    // `count` codes of m bytes each (every byte below 16), packed.
    PackedCodes(std::uint64_t m, const std::uint8_t* codes, std::uint64_t count);

    // Room for `count` entries in all, growing geometrically; sets m on an
    // empty value.
    void reserve(std::uint64_t m, std::uint64_t count);
    // Appends one code of m() bytes.
    void append(const std::uint8_t* code);

    std::uint64_t size() const noexcept { return count_; }
    std::uint64_t m() const noexcept { return m_; }
    // Subspaces as stored: m() rounded up to even.
    std::uint64_t padded_m() const noexcept { return m_ + (m_ & 1); }
    std::uint64_t blocks() const noexcept { return (count_ + kBlock - 1) / kBlock; }
    std::uint64_t block_bytes() const noexcept { return padded_m() * 16; }
    const std::uint8_t* block(std::uint64_t b) const noexcept { return bytes_.data() + b * block_bytes(); }
    // Subspace i's code of entry j.
    std::uint8_t code(std::uint64_t j, std::uint64_t i) const noexcept {
        const std::uint64_t t = j % kBlock;
        const std::uint8_t byte = block(j / kBlock)[i * 16 + (t & 15)];
        return t < 16 ? byte & 0x0f : byte >> 4;
    }
    // Entry j's m() code bytes into out.
    void code_into(std::uint64_t j, std::uint8_t* out) const noexcept;
    // Every entry's code, m() bytes each, one byte per code as files keep them.
    std::vector<std::uint8_t> unpacked() const;
    // Bytes held, for memory accounting.
    std::uint64_t capacity_bytes() const noexcept { return bytes_.capacity(); }

private:
    std::uint64_t m_ = 0;
    std::uint64_t count_ = 0;
    CacheAlignedVector<std::uint8_t> bytes_;
};

}  // namespace tessel::detail
