#include "engine/core/blas.h"

#include <cblas.h>

#include <climits>
#include <stdexcept>

// The wheel's OpenBLAS (the scipy-openblas32 package) names every symbol with
// a prefix, so that it can share a process with NumPy's own OpenBLAS, and its
// build defines BLAS_SYMBOL_PREFIX to that prefix; the system's has none.
#ifdef BLAS_SYMBOL_PREFIX
#define TESSEL_BLAS_JOIN(prefix, name) prefix##name
#define TESSEL_BLAS_NAME(prefix, name) TESSEL_BLAS_JOIN(prefix, name)
#define TESSEL_CBLAS(name) TESSEL_BLAS_NAME(BLAS_SYMBOL_PREFIX, name)
#else
#define TESSEL_CBLAS(name) name
#endif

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
    TESSEL_CBLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasTrans, m32, n32, d32, 1.0f, a, lda32, b, ldb32, 0.0f,
                              c, ldc32);
}

}  // namespace tessel::detail
