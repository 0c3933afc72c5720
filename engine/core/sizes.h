#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

// Size arithmetic shared by every index: products that must not wrap around,
// and capacity that grows so that appending one row at a time stays amortised
// O(1).
namespace tessel::detail {

// a * b, or the largest value when the product does not fit.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return (b != 0 && a > kMax / b) ? kMax : a * b;
}

// Room for `need` elements in all, at least doubling the capacity when it has
// to grow. Reserving first lets a caller make every later append infallible.
template <class Vector>
void reserve_geometric(Vector& v, std::uint64_t need) {
    if (need > v.capacity()) v.reserve(std::max<std::uint64_t>(need, 2 * v.capacity()));
}

}  // namespace tessel::detail
