// Squared-L2 kernels on cache-resident rows: GB/s of input read.
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/core/distance.h"

namespace {

using Kernel = float (*)(const float*, const float*, std::uint64_t) noexcept;

// Times the kernel over matching rows of two random arrays and keeps the fastest of five trials,
// since interference from the rest of the machine only adds time.
double gbs(Kernel kernel, std::uint64_t dim) {
    // Dim 8 gives 1024 rows and dim 128 gives 64; dim 784 would give 10, so the floor of 16
    // applies and the two arrays take about 98 KiB.
    const std::uint64_t rows = std::max<std::uint64_t>(16, 8192 / dim);  // ~64 KiB: stays in L2
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> a(rows * dim), b(rows * dim);
    for (auto& x : a) x = u(gen);
    for (auto& x : b) x = u(gen);
    // Holds the work per trial near 200 million element pairs at each dim: 8192 pairs per pass at
    // dim 8 give 24415 passes.
    const std::uint64_t reps = 200000000 / (rows * dim) + 1;
    volatile float sink = 0;
    double best = 1e30;
    for (int trial = 0; trial < 5; ++trial) {
        const auto t0 = std::chrono::steady_clock::now();
        float s = 0;
        for (std::uint64_t r = 0; r < reps; ++r)
            for (std::uint64_t i = 0; i < rows; ++i) s += kernel(a.data() + i * dim, b.data() + i * dim, dim);
        // The volatile store makes the sum observable, so the compiler cannot drop the kernel
        // calls; it comes before the clock is read again.
        sink = s;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    (void)sink;
    return 2.0 * 4.0 * double(rows * dim) * double(reps) / best / 1e9;
}

// The core's AVX2 fused multiply-add rate: ten independent chains hide the
// latency, so the figure is throughput-bound. Counts 2 flops per lane.
double peak_fma_gflops() {
    __m256 acc[10];
    for (int i = 0; i < 10; ++i) acc[i] = _mm256_set1_ps(0.1f * static_cast<float>(i));
    // Each chain drifts towards b / (1 - a), about 0.1, so the values neither overflow nor sink
    // into slow denormals.
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    const std::uint64_t iters = 100000000;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t r = 0; r < iters; ++r)
        for (int i = 0; i < 10; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    float sink = 0;
    for (int i = 0; i < 10; ++i) sink += _mm256_cvtss_f32(acc[i]);
    volatile float keep = sink;
    (void)keep;
    return 10.0 * 8 * 2 * static_cast<double>(iters) / s / 1e9;
}

}  // namespace

int main() {
    std::printf("peak AVX2 FMA rate, one thread: %.1f GFLOP/s\n", peak_fma_gflops());
    std::printf("%5s %12s %12s %8s\n", "dim", "avx2 GB/s", "scalar GB/s", "ratio");
    for (std::uint64_t dim : {8, 128, 784}) {
        const double fast = gbs(tessel::l2_distance_avx2, dim), slow = gbs(tessel::l2_distance_scalar, dim);
        std::printf("%5llu %12.2f %12.2f %8.2f\n", static_cast<unsigned long long>(dim), fast, slow, fast / slow);
    }
}
