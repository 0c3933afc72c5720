#pragma once

#include <algorithm>
#include <cstdint>

namespace tessel::detail {

// Asks for the first `max_lines` 64-byte lines of `bytes` at p to be brought
// into cache before they are read. A hint: it never faults and changes no
// result, only when the reads that follow wait.
inline void prefetch_bytes(const void* p, std::uint64_t bytes, std::uint64_t max_lines) noexcept {
    const char* c = static_cast<const char*>(p);
    const std::uint64_t lines = std::min<std::uint64_t>(max_lines, (bytes + 63) / 64);
    for (std::uint64_t i = 0; i < lines; ++i) __builtin_prefetch(c + 64 * i);
}

}  // namespace tessel::detail
