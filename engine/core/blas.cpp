#include "engine/core/blas.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <stdexcept>

#include "engine/core/parallel.h"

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

namespace {

// Each call packs the whole other operand afresh, so parallel_gemm_abt makes
// as few calls as keep every worker busy: one block per worker, of at least
// kGemmMinRows rows, and of at most kGemmWork multiply-adds (some 20 ms on
// one core), the most work between two polls.
constexpr std::uint64_t kGemmMinRows = 128;
constexpr std::uint64_t kGemmWork = std::uint64_t{1} << 30;

// The engine spreads its products over its own workers. OpenBLAS's threads
// beside them would only compete for the same cores (and its idle ones spin
// for a while after each product), and a product issued from a worker would
// wait on OpenBLAS's lock for another worker's. Checked on every call, as
// other code in the process may have changed the setting since; set under a
// lock, as workers of one run may find it unset at the same moment.
void blas_on_one_thread() {
#if defined(OPENBLAS_VERSION)
    if (TESSEL_CBLAS(openblas_get_num_threads)() == 1) return;
    static std::mutex setting;
    const std::lock_guard<std::mutex> hold(setting);
    if (TESSEL_CBLAS(openblas_get_num_threads)() != 1) TESSEL_CBLAS(openblas_set_num_threads)(1);
#endif
}

}  // namespace

void gemm_abt(std::uint64_t m, std::uint64_t n, std::uint64_t d, const float* a, std::uint64_t lda, const float* b,
              std::uint64_t ldb, float* c, std::uint64_t ldc) {
    blas_on_one_thread();
    const int m32 = blas_int(m), n32 = blas_int(n), d32 = blas_int(d);
    const int lda32 = blas_int(lda), ldb32 = blas_int(ldb), ldc32 = blas_int(ldc);
    TESSEL_CBLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasTrans, m32, n32, d32, 1.0f, a, lda32, b, ldb32, 0.0f,
                              c, ldc32);
}

void parallel_gemm_abt(std::uint64_t m, std::uint64_t n, std::uint64_t d, const float* a, std::uint64_t lda,
                       const float* b, std::uint64_t ldb, float* c, std::uint64_t ldc, GemmSplit split,
                       Progress* progress) {
    // Refused before any worker starts or anything is written.
    for (const std::uint64_t size : {m, n, d, lda, ldb, ldc}) blas_int(size);
    blas_on_one_thread();
    const bool by_a = split == GemmSplit::a_rows;
    const std::uint64_t rows = by_a ? m : n;
    if (rows == 0) return;
    const std::uint64_t most = std::max<std::uint64_t>(kGemmWork / std::max<std::uint64_t>((by_a ? n : m) * d, 1), 16);
    const std::uint64_t even = std::max((rows + num_threads() - 1) / num_threads(), std::min(kGemmMinRows, rows));
    const std::uint64_t block = std::min(even, most);
    parallel_for((rows + block - 1) / block, [&](std::uint64_t part) {
        const std::uint64_t start = part * block, count = std::min(block, rows - start);
        if (by_a) {
            gemm_abt(count, n, d, a + start * lda, lda, b, ldb, c + start * ldc, ldc);
        } else {
            gemm_abt(m, count, d, a, lda, b + start * ldb, ldb, c + start, ldc);
        }
    }, progress);
}

}  // namespace tessel::detail
