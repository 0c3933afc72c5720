// Exact batch search through a matrix product.
//
// The scan's result is the k smallest (distance, slot) pairs, distance being
// l2_distance_avx2 of the row and the query (NaN after every number). Here a
// block of queries meets a block of rows in one cblas_sgemm, which gives
// ||x||^2 + ||q||^2 - 2<x, q> for every pair, and so bounds L <= kernel <= U
// (DistanceBounds). A row whose L exceeds the k-th smallest U among live rows
// has k rows strictly before it and cannot be in the result; every other row
// is recomputed with the kernel, and the k best of those are exactly the
// scan's answer.
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/distance_bounds.h"
#include "engine/core/parallel.h"
#include "engine/index/flat_index.h"
#include "engine/index/ranking.h"

namespace tessel {
namespace {

constexpr std::uint64_t kMinBatch = 32;          // below this, one scan per query is as fast
constexpr std::uint64_t kQueryBlock = 1024;
constexpr std::uint64_t kRowBlock = 4096;  // with 1024 queries: 16 MiB of dot products
constexpr std::uint64_t kMaxDim = 100000;        // keeps d * u far below 1 and sizes within int

using detail::Ranked;
using detail::ranks_before;


// Per query: the k smallest upper bounds seen so far (a max-heap, so the top is
// the current cut T) and the rows whose lower bound did not exceed T when seen.
struct QueryState {
    std::vector<float> upper;
    std::vector<Ranked> candidates;  // (lower bound, slot)
    bool exact_only = false;         // a non-finite query: fall back to the scan

    float cut(std::uint64_t k) const noexcept {
        return upper.size() < k ? std::numeric_limits<float>::infinity() : upper.front();
    }
};

}  // namespace

std::vector<std::vector<Neighbor>> FlatIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                          std::uint64_t k) const {
    const std::uint64_t live = id_map_.live();
    if (n < kMinBatch || k == 0 || dim_ > kMaxDim || live > std::uint64_t{std::numeric_limits<int>::max()} ||
        k > live / 8) {
        return Index::query_batch(queries, n, k);
    }
    return query_batch_blocked(queries, n, k);
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch_blocked(std::span<const float> queries, std::uint64_t n,
                                                                  std::uint64_t k) const {
    const std::uint64_t d = dim_;
    const std::uint64_t rows = id_map_.slots();
    const float* base = data_.data();
    const detail::DistanceBounds bounds(d);

    std::vector<float> row_norm(rows), row_root(rows);
    detail::parallel_for((rows + kRowBlock - 1) / kRowBlock, [&](std::uint64_t b) {
        const std::uint64_t end = std::min(rows, (b + 1) * kRowBlock);
        for (std::uint64_t s = b * kRowBlock; s < end; ++s) {
            row_norm[s] = squared_norm_avx2(base + s * d, d);
            row_root[s] = std::sqrt(row_norm[s]);
        }
    });

    std::vector<std::vector<Neighbor>> results(n);
    // Sized to the largest block this call meets: a small batch over a small
    // index must not allocate and clear the full 16 MiB every time.
    std::vector<float> dots(std::min(n, kQueryBlock) * std::min(rows, kRowBlock));
    std::vector<QueryState> state(std::min(n, kQueryBlock));
    for (std::uint64_t q0 = 0; q0 < n; q0 += kQueryBlock) {
        const std::uint64_t qn = std::min(kQueryBlock, n - q0);
        const float* qblock = queries.data() + q0 * d;
        std::vector<float> q_norm(qn), q_root(qn);
        for (std::uint64_t i = 0; i < qn; ++i) {
            state[i] = QueryState{};
            state[i].upper.reserve(k);
            q_norm[i] = squared_norm_avx2(qblock + i * d, d);
            q_root[i] = std::sqrt(q_norm[i]);
            state[i].exact_only = !std::isfinite(q_norm[i]);
        }
        for (std::uint64_t r0 = 0; r0 < rows; r0 += kRowBlock) {
            const std::uint64_t rn = std::min(kRowBlock, rows - r0);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(qn), static_cast<int>(rn),
                        static_cast<int>(d), 1.0f, qblock, static_cast<int>(d), base + r0 * d, static_cast<int>(d),
                        0.0f, dots.data(), static_cast<int>(rn));
            detail::parallel_for(qn, [&](std::uint64_t i) {
                QueryState& st = state[i];
                if (st.exact_only) return;
                const float* dot = dots.data() + i * rn;
                const float* norm = row_norm.data() + r0;
                const float* root = row_root.data() + r0;
                const float qnorm = q_norm[i], qroot = q_root[i];
                float cut = st.cut(k);
                // A row needs attention when its lower bound does not exceed the
                // cut, or when the bound is not a number. Eight rows at a time
                // are screened; the rare survivors are handled one by one.
                auto visit = [&](std::uint64_t j) {
                    const std::uint64_t s = r0 + j;
                    if (id_map_.is_deleted(s)) return;
                    const float approx = std::fma(-2.0f, dot[j], norm[j] + qnorm);
                    const float spread = root[j] + qroot;
                    const float lower = bounds.lower(approx, spread);
                    const float upper = bounds.upper(approx, spread);
                    if (!std::isfinite(upper) || !std::isfinite(lower)) {
                        // Overflowing or NaN rows have no usable bound: always recompute them.
                        st.candidates.push_back({-std::numeric_limits<float>::infinity(), s});
                        return;
                    }
                    if (lower > cut) return;
                    st.candidates.push_back({lower, s});
                    if (st.upper.size() < k) {
                        st.upper.push_back(upper);
                        std::push_heap(st.upper.begin(), st.upper.end());
                    } else if (upper < cut) {
                        std::pop_heap(st.upper.begin(), st.upper.end());
                        st.upper.back() = upper;
                        std::push_heap(st.upper.begin(), st.upper.end());
                    }
                    cut = st.cut(k);
                    // Keep the list short once the cut has tightened.
                    if (st.candidates.size() >= 8 * k + 1024) {
                        std::erase_if(st.candidates, [cut](const Ranked& c) { return c.distance > cut; });
                    }
                };
                const __m256 minus_two = _mm256_set1_ps(-2.0f), qn8 = _mm256_set1_ps(qnorm),
                             qr8 = _mm256_set1_ps(qroot);
                std::uint64_t j = 0;
                for (; j + 8 <= rn; j += 8) {
                    const __m256 approx =
                        _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j), _mm256_add_ps(_mm256_loadu_ps(norm + j), qn8));
                    const __m256 spread = _mm256_add_ps(_mm256_loadu_ps(root + j), qr8);
                    const int mask = detail::DistanceBounds::needs_attention8(bounds.lower8(approx, spread),
                                                                              _mm256_set1_ps(cut));
                    if (mask == 0) continue;
                    for (int lane = 0; lane < 8; ++lane)
                        if (mask & (1 << lane)) visit(j + static_cast<std::uint64_t>(lane));
                }
                for (; j < rn; ++j) visit(j);
            });
        }
        detail::parallel_for(qn, [&](std::uint64_t i) {
            QueryState& st = state[i];
            const std::span<const float> query(qblock + i * d, d);
            if (st.exact_only) {
                results[q0 + i] = this->query(query, k);
                return;
            }
            const float cut = st.cut(k);
            std::vector<Ranked> exact;
            exact.reserve(st.candidates.size());
            for (const Ranked& c : st.candidates) {
                if (c.distance > cut) continue;
                exact.push_back({l2_distance_avx2(base + std::uint64_t{c.slot} * d, query.data(), d), c.slot});
            }
            const std::uint64_t keep = std::min<std::uint64_t>(k, exact.size());
            std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(keep), exact.end(),
                              ranks_before);
            std::vector<Neighbor>& out = results[q0 + i];
            out.reserve(keep);
            for (std::uint64_t j = 0; j < keep; ++j) out.push_back({id_map_.id_of(exact[j].slot), exact[j].distance});
            std::vector<Ranked>().swap(st.candidates);
        });
    }
    return results;
}

}  // namespace tessel
