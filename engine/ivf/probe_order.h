#pragma once

#include <cmath>
#include <limits>

#include "engine/ivf/ivf_index.h"

namespace tessel::detail {

// NaN ranks with +infinity: selection algorithms need a strict weak order,
// and a query with NaN or huge components must not break it.
inline float rank_key(float d) noexcept { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; }

// The order of coarse lists, (distance, list). A function object rather than
// a function, so that the selection and sorting algorithms inline it: list
// selection compares every list of every query.
inline constexpr auto probe_less = [](const IVFIndex::Probe& a, const IVFIndex::Probe& b) noexcept {
    const float x = rank_key(a.distance), y = rank_key(b.distance);
    return x < y || (x == y && a.list < b.list);
};

}  // namespace tessel::detail
