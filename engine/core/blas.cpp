#include "engine/core/blas.h"

#include <cblas.h>

#include <climits>
#include <stdexcept>

namespace tessel::detail {

int blas_int(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::length_error("assign_nearest: size exceeds the 32-bit BLAS interface");
    }
    return static_cast<int>(v);
}

void gemm_abt(std::uint64_t m, std::uint64_t n, std::uint64_t d, const float* a, std::uint64_t lda, const float* b,
              std::uint64_t ldb, float* c, std::uint64_t ldc) {
    const int m32 = blas_int(m), n32 = blas_int(n), d32 = blas_int(d);
    const int lda32 = blas_int(lda), ldb32 = blas_int(ldb), ldc32 = blas_int(ldc);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m32, n32, d32, 1.0f, a, lda32, b, ldb32, 0.0f, c, ldc32);
}

}  // namespace tessel::detail
