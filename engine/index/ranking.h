#pragma once

#include <cmath>
#include <cstdint>

namespace tessel::detail {

// A scored row of an exact search, ordered by (distance, slot) with NaN after
// every number: a strict weak order even when stored vectors hold NaN or
// infinity, which heaps and sorts rely on.
struct Ranked {
    float distance;
    std::uint64_t slot;
};

// A function object, so that heap and sort algorithms inline it.
inline constexpr auto ranks_before = [](const Ranked& a, const Ranked& b) noexcept {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
    return a.slot < b.slot;
};

}  // namespace tessel::detail
