#pragma once

#include <cstdint>

#include "engine/core/progress.h"

// The one entry to the BLAS library. Its interface takes 32-bit sizes, and a
// silent truncation would compute the wrong product, so every size is checked.
namespace tessel::detail {

// v as a BLAS size; throws std::length_error ("assign_nearest: size exceeds
// the 32-bit BLAS interface") when it does not fit. Callers that must refuse
// before doing other work check their sizes with this first.
int blas_int(std::uint64_t v);

// C = A B^T for row-major A (m x d, row stride lda), B (n x d, row stride ldb)
// and C (m x n, row stride ldc), as one cblas_sgemm in single precision. The
// order in which BLAS sums is its own: results are estimates, not kernel
// distances. Sizes are checked before anything is written to C.
void gemm_abt(std::uint64_t m, std::uint64_t n, std::uint64_t d, const float* a, std::uint64_t lda, const float* b,
              std::uint64_t ldb, float* c, std::uint64_t ldc);

enum class GemmSplit { a_rows, b_rows };

// The same product spread over the engine's workers (set_num_threads), in
// blocks of rows of A or of B, one block per worker where the blocks stay
// small enough to poll between; BLAS itself runs on one thread. The blocks
// follow the thread count, and so may the rounding of C: callers must not
// let their results rest on it (the batch searches bound it). With
// `progress`, a stop ends the run between blocks (C is then partly written).
void parallel_gemm_abt(std::uint64_t m, std::uint64_t n, std::uint64_t d, const float* a, std::uint64_t lda,
                       const float* b, std::uint64_t ldb, float* c, std::uint64_t ldc, GemmSplit split,
                       Progress* progress = nullptr);

}  // namespace tessel::detail
