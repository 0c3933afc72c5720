#pragma once

#include <cstdint>

namespace tessel::detail {

// norms[r] = squared_norm_avx2 of row r of `rows` (n rows of dim floats) and
// roots[r] = its square root: the terms of the bounds (DistanceBounds) that a
// matrix product of queries and rows leaves out. Blocks of rows are spread
// over the workers; the values do not depend on how.
void row_norms(const float* rows, std::uint64_t n, std::uint64_t dim, float* norms, float* roots);

}  // namespace tessel::detail
