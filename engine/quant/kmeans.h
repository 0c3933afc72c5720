#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/core/progress.h"

// Lloyd's k-means under squared L2: a seeded sample of k distinct points,
// exactly max_iters iterations, BLAS assignment, deterministic repair of empty
// clusters. Stateless free functions. With `by_inner_product` every point is
// assigned to the centroid of largest inner product instead (maximum
// inner-product search), and the centroids are scaled to unit length when
// drawn and after every update (spherical k-means): otherwise the centroids of
// larger norm would take the most points, and lists filed by them would be
// far from even. The update step (means before scaling), ties and the repair stay.
//
// Points: point i starts at data + i * stride (stride >= dim, in floats), so a
// column slice of wider rows can be clustered in place.
// Callers guarantee k >= 1, stride >= dim and arrays of the stated sizes.
namespace tessel::detail {

struct KMeansResult {
    std::vector<float> centroids;             // k x dim, row-major
    std::vector<std::uint32_t> assignments;  // n
};

// Throws std::invalid_argument("kmeans: need at least k points") when n < k.
// Without a seed, one value is drawn from std::random_device. `progress`, when
// given, is advanced by one per iteration and polled within each.
KMeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim,
                    std::uint64_t k, std::uint64_t max_iters, std::optional<std::uint32_t> seed,
                    Progress* progress = nullptr, bool by_inner_product = false);
// The same, drawing the initial centroids from `gen` as it stands: a caller
// that drew a training sample from it first continues its sequence.
// kmeans(..., seed, ...) is this one with make_generator(seed). Without
// assign_at_end the assignment pass after the last update, which the
// centroids do not depend on, is skipped and `assignments` is left empty.
KMeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim,
                    std::uint64_t k, std::uint64_t max_iters, std::mt19937& gen, Progress* progress = nullptr,
                    bool by_inner_product = false, bool assign_at_end = true);

// The generator of one seeded step: seeded with `seed`, or without one with a
// value drawn from std::random_device.
std::mt19937 make_generator(std::optional<std::uint32_t> seed);

// The rows a step clustering k centroids trains on: n, or at most
// per_centroid * k of them (no product is formed that could wrap). Callers
// guarantee per_centroid >= 1 when given.
std::uint64_t training_rows(std::uint64_t n, std::uint64_t k, std::optional<std::uint64_t> per_centroid);

// A uniform sample of `count` of the rows 0 ... n-1 without replacement, in
// increasing order: the set of sample_indices(gen, n, count), so it takes the
// same draws from gen. Throws as sample_indices when n < count.
std::vector<std::uint64_t> sample_rows(std::mt19937& gen, std::uint64_t n, std::uint64_t count);

// The listed points (point i at data + i * stride, dim floats each) copied
// into one row-major array, polling `progress` between blocks.
std::vector<float> gather_rows(const float* data, std::uint64_t stride, std::uint64_t dim,
                               std::span<const std::uint64_t> rows, Progress* progress = nullptr);

// out[i] = the centroid with the smallest norm - 2 * dot (one cblas_sgemm per
// block of at most 1024 points, fewer when k x dim is large, so that
// `progress` is polled every few milliseconds); ties go to the lower index.
// With count_rows, `progress` is also advanced by the points of each block.
// by_inner_product takes every norm as 0: the score -2 * dot is then smallest
// for the largest inner product.
void assign_nearest(const float* data, std::uint64_t n, std::uint64_t stride, const float* centroids,
                    std::uint64_t k, std::uint64_t dim, std::uint32_t* out, Progress* progress = nullptr,
                    bool count_rows = false, bool by_inner_product = false);

// The centroid nearest to x by l2_distance_avx2 (by_inner_product: by
// 1 - inner_product_avx2, the ip distance); ties, and an all-NaN scan, give
// the lower index.
std::size_t nearest_centroid(const float* x, const float* centroids, std::uint64_t k, std::uint64_t dim,
                             bool by_inner_product = false);

// assign_nearest(data, n, dim, ...) for rows whose squared norm lies in
// [2^-100, 2^100] against centroids whose squared norms are at most 2^100 (or NaN):
// there its scores err only by rounding relative to the vectors' size. Every
// other row (products that underflow, sums that overflow, NaN or infinity)
// gets nearest_centroid's answer, the list a query equal to the row probes
// first.
void assign_nearest_safe(const float* data, std::uint64_t n, const float* centroids, std::uint64_t k,
                         std::uint64_t dim, std::uint32_t* out, Progress* progress = nullptr,
                         bool count_rows = false, bool by_inner_product = false);

// Rewrites the centroids of clusters with counts[c] == 0: first with the
// points farthest from their own centroids, then by splitting the largest
// clusters (x (1 + 2^-10) for the new one, x (1 - 2^-10) for the old one).
void reseed_empty_clusters(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim,
                           float* centroids, std::uint64_t k, std::span<const std::uint32_t> assignments,
                           std::span<std::uint64_t> counts);

// A uniform integer in [lo, hi] by Lemire's nearly divisionless method; the
// order of draws from gen is fixed, so one seed gives one sequence everywhere.
std::uint64_t uniform_draw(std::mt19937& gen, std::uint64_t lo, std::uint64_t hi);

// The first k entries of a partial Fisher-Yates shuffle of 0 ... n-1. Memory
// is O(k) when k is small next to n, so a sample of a large set costs no
// array of n entries.
std::vector<std::uint64_t> sample_indices(std::mt19937& gen, std::uint64_t n, std::uint64_t k);

}  // namespace tessel::detail
