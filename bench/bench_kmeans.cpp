// K-means seconds per iteration and the share of it spent in assign_nearest;
// PQ training time and encoding throughput. Synthetic clustered data.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"
#include "engine/quant/pq_codebook.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// n points around `centers` random centres, Gaussian spread a tenth of the
// centres' own spread, so k-means has real structure to find.
std::vector<float> clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t centers, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> place(-1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> centre(centers * dim);
    for (auto& v : centre) v = place(gen);
    // Both ends of the range are included, hence centers - 1; centers must be at least 1, or the
    // subtraction wraps.
    std::uniform_int_distribution<std::uint64_t> pick(0, centers - 1);
    std::vector<float> data(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Each point draws its centre independently, so cluster sizes vary and a centre may end up
        // with no points.
        const float* c = centre.data() + pick(gen) * dim;
        for (std::uint64_t d = 0; d < dim; ++d) data[i * dim + d] = c[d] + noise(gen);
    }
    return data;
}

// Gets the cost of one iteration by subtracting two whole runs, then times assign_nearest alone on
// the same data and prints it as a share of that iteration.
void bench_kmeans(std::uint64_t n, std::uint64_t dim, std::uint64_t k, std::uint64_t iters) {
    // The data has twice as many centres as k, so k centroids cannot settle one on each cluster.
    const std::vector<float> data = clustered(n, dim, 2 * k, 1);
    // kmeans(0) is the sample plus one assignment pass; the difference to
    // kmeans(iters) is iters full iterations. Best of two runs each, since
    // the difference of two noisy times is noisier still.
    auto best_of_two = [&](std::uint64_t max_iters) {
        double best = 1e30;
        for (int rep = 0; rep < 2; ++rep) {
            const auto t0 = Clock::now();
            // The seed is the same in each run, so the short and the long run differ in max_iters
            // alone; the subtraction below rests on that.
            tessel::detail::kmeans(data.data(), n, dim, dim, k, max_iters, 7u);
            best = std::min(best, seconds_since(t0));
        }
        return best;
    };
    const double base = best_of_two(0);
    const double full = best_of_two(iters);
    // With base 2 s, full 12 s and iters 5, this gives 2 s per iteration. iters must not be 0.
    const double per_iter = (full - base) / static_cast<double>(iters);
    // An untimed run, needed only for centroids to assign against.
    const auto result = tessel::detail::kmeans(data.data(), n, dim, dim, k, 0, 7u);

    std::vector<std::uint32_t> out(n);
    double assign = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        tessel::detail::assign_nearest(data.data(), n, dim, result.centroids.data(), k, dim, out.data());
        assign = std::min(assign, seconds_since(t0));
    }
    // Counts one multiply and one add per dimension for each point and centroid pair: 60000 x 784
    // x 1024 is about 96.3 billion operations, so a pass of one second would show 96.3 GFLOP/s.
    const double gflops = 2.0 * double(n) * double(dim) * double(k) / assign / 1e9;
    std::printf("kmeans %7llu x %4llu k=%llu: %6.3f s/iter, assign_nearest %6.3f s (%4.1f%% of an iteration, %5.1f GFLOP/s)\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(dim),
                static_cast<unsigned long long>(k), per_iter, assign, 100.0 * assign / per_iter, gflops);
}

// Trains on one set and encodes another. The seeds differ, and clustered() draws its centres from
// the seed, so the encoded vectors come from other clusters than the training ones.
void bench_pq(std::uint64_t n_train, std::uint64_t n_encode, std::uint64_t dim, std::uint64_t m, std::uint64_t iters) {
    const std::vector<float> train = clustered(n_train, dim, 1024, 2);
    const std::vector<float> base = clustered(n_encode, dim, 1024, 3);
    tessel::PQCodebook cb(dim, m, 256);
    auto t0 = Clock::now();
    cb.train(train, n_train, iters, 11u);
    const double train_s = seconds_since(t0);
    std::printf("pq train %llu x %llu, m=%llu ksub=256, %llu iters: %.2f s (%llu threads)\n",
                static_cast<unsigned long long>(n_train), static_cast<unsigned long long>(dim),
                static_cast<unsigned long long>(m), static_cast<unsigned long long>(iters), train_s,
                static_cast<unsigned long long>(tessel::num_threads()));

    // One byte per sub-code is enough because the codebook is built with 256 entries: 200000
    // vectors at m=16 take 3.2 million bytes.
    std::vector<std::uint8_t> codes(n_encode * m);
    std::vector<float> scratch(cb.table_size());
    t0 = Clock::now();
    for (std::uint64_t i = 0; i < n_encode; ++i)
        cb.encode_into(std::span<const float>(base.data() + i * dim, dim), codes.data() + i * m, scratch.data());
    const double one = seconds_since(t0);

    const std::uint64_t chunks = 64;
    // One scratch table per chunk, since chunks may run at the same time and encode_into writes to
    // its table. They are allocated before the clock restarts, so the timing leaves them out.
    std::vector<std::vector<float>> scratches(chunks, std::vector<float>(cb.table_size()));
    t0 = Clock::now();
    tessel::detail::parallel_for(chunks, [&](std::uint64_t c) {
        // A chunk ends where the next begins, so each vector is encoded once even if 64 does not
        // divide n_encode: of 100 vectors, chunk 0 would take row 0 and chunk 1 rows 1 and 2. The
        // code ranges are disjoint, so no lock is needed.
        for (std::uint64_t i = c * n_encode / chunks; i < (c + 1) * n_encode / chunks; ++i)
            cb.encode_into(std::span<const float>(base.data() + i * dim, dim), codes.data() + i * m,
                           scratches[c].data());
    });
    const double many = seconds_since(t0);
    std::printf("pq encode %llu x %llu: %.0f vectors/s on 1 thread, %.0f vectors/s on %llu threads\n",
                static_cast<unsigned long long>(n_encode), static_cast<unsigned long long>(dim),
                double(n_encode) / one, double(n_encode) / many,
                static_cast<unsigned long long>(tessel::num_threads()));
}

}  // namespace

int main() {
    bench_kmeans(60000, 784, 1024, 5);
    bench_kmeans(200000, 128, 1024, 5);
    bench_pq(100000, 200000, 128, 16, 10);
}
