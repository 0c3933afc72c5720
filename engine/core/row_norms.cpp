/*
 * Computes row norms and their roots in parallel, block by block.
 */
#include "engine/core/row_norms.h"

#include <algorithm>
#include <cmath>

#include "engine/core/distance.h"
#include "engine/core/parallel.h"

namespace tessel::detail {

void row_norms(const float* rows, std::uint64_t n, std::uint64_t dim, float* norms, float* roots) {
    constexpr std::uint64_t kBlock = 4096;
    // Rounds up: 10000 rows give 3 blocks, the last covering 8192 to 9999. Blocks write disjoint
    // entries, so no lock is needed.
    parallel_for((n + kBlock - 1) / kBlock, [&](std::uint64_t b) {
        const std::uint64_t end = std::min(n, (b + 1) * kBlock);
        for (std::uint64_t r = b * kBlock; r < end; ++r) {
            norms[r] = squared_norm_avx2(rows + r * dim, dim);
            roots[r] = std::sqrt(norms[r]);
        }
    });
}

}  // namespace tessel::detail
