#pragma once

#include <cstdint>
#include <cstring>

namespace tessel::detail {

// Element i of an array that may sit at any byte offset (a mapped file puts
// stored arrays wherever its layout falls). Compiles to the same single load.
template <class T>
inline T load_unaligned(const T* p, std::uint64_t i) noexcept {
    T value;
    std::memcpy(&value, static_cast<const void*>(p + i), sizeof(value));
    return value;
}

}  // namespace tessel::detail
