#pragma once

#include <cstdint>
#include <vector>

namespace tessel::detail {

// Positions 0 .. n-1 grouped by a key below `keys` (a counting sort): the
// members of key g are order[start[g]] .. order[start[g + 1] - 1], in
// increasing position. Used wherever work on a list must follow row or query
// order while lists are taken one at a time.
struct Grouping {
    std::vector<std::uint32_t> start;  // keys + 1 offsets into order
    std::vector<std::uint32_t> order;
};

template <class KeyOf>
Grouping group_by_key(std::uint64_t n, std::uint64_t keys, KeyOf key_of) {
    Grouping g{std::vector<std::uint32_t>(keys + 1, 0), std::vector<std::uint32_t>(n)};
    for (std::uint64_t i = 0; i < n; ++i) ++g.start[key_of(i) + 1];
    for (std::uint64_t key = 0; key < keys; ++key) g.start[key + 1] += g.start[key];
    std::vector<std::uint32_t> fill(g.start.begin(), g.start.end() - 1);
    for (std::uint64_t i = 0; i < n; ++i) g.order[fill[key_of(i)]++] = static_cast<std::uint32_t>(i);
    return g;
}

}  // namespace tessel::detail
