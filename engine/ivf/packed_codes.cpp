/*
 * Packs 4-bit codes into 32-entry blocks one entry at a time; bulk packing and unpacking just loop
 * over the single-entry methods.
 */
#include "engine/ivf/packed_codes.h"

#include "engine/core/sizes.h"

namespace tessel::detail {

PackedCodes::PackedCodes(std::uint64_t m, const std::uint8_t* codes, std::uint64_t count) {
    reserve(m, count);
    for (std::uint64_t j = 0; j < count; ++j) append(codes + j * m);
}

void PackedCodes::reserve(std::uint64_t m, std::uint64_t count) {
    // Once entries exist, m stays fixed and the argument is ignored, since stored offsets depend
    // on it.
    if (count_ == 0) m_ = m;
    reserve_geometric(bytes_, saturating_mul((count + kBlock - 1) / kBlock, block_bytes()));
}

void PackedCodes::append(const std::uint8_t* code) {
    const std::uint64_t t = count_ % kBlock;
    // A new block must start zeroed: the loop below only ORs nibbles in, and unfilled entries must
    // read as zero.
    if (t == 0) bytes_.resize(bytes_.size() + block_bytes(), 0);
    // Entry 53 has t = 21: block 1, byte 5 of each subspace, high nibble.
    std::uint8_t* b = bytes_.data() + (count_ / kBlock) * block_bytes() + (t & 15);
    const int shift = t < 16 ? 0 : 4;
    for (std::uint64_t i = 0; i < m_; ++i) b[i * 16] = static_cast<std::uint8_t>(b[i * 16] | (code[i] << shift));
    ++count_;
}

void PackedCodes::code_into(std::uint64_t j, std::uint8_t* out) const noexcept {
    for (std::uint64_t i = 0; i < m_; ++i) out[i] = code(j, i);
}

std::vector<std::uint8_t> PackedCodes::unpacked() const {
    std::vector<std::uint8_t> out(count_ * m_);
    for (std::uint64_t j = 0; j < count_; ++j) code_into(j, out.data() + j * m_);
    return out;
}

}  // namespace tessel::detail
