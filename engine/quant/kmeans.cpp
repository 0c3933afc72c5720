#include "engine/quant/kmeans.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/core/blas.h"
#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "engine/core/sizes.h"

namespace tessel::detail {
namespace {

// About 5 ms of matrix product on two cores: the most work between two polls.
constexpr std::uint64_t kPollWork = std::uint64_t{1} << 28;
// One assignment product, on one worker, packs every centroid afresh: at 256
// rows (k = 1024, dim = 784) the packing cost about a tenth of a k-means
// iteration at two threads. Parts of up to eight times the poll work make it
// small, and one part still ends within some 50 ms.
constexpr std::uint64_t kAssignPart = 2048;  // the most rows of one product in assign_nearest
constexpr std::uint64_t kAssignWork = kPollWork * 8;
constexpr std::uint64_t kPartsPerBlock = 8;
constexpr std::uint64_t kWinnerChunk = 128;  // rows per work item of the winner search
// Ranges of centroids per thread in the centroid sums: a few, so that a
// range holding many rows is not left to one worker at the end.
constexpr std::uint64_t kSumGroupsPerThread = 4;

// sum[d] += point[d]: the two never overlap.
void add_into(float* __restrict sum, const float* __restrict point, std::uint64_t dim) noexcept {
    for (std::uint64_t d = 0; d < dim; ++d) sum[d] += point[d];
}

// Points this close to their centroid are no use as seeds for an empty
// cluster: they would duplicate the centroid they already sit on.
constexpr float kMinReseedDistance = 1e-6f;

// sample_indices keeps only the displaced entries of its shuffle when it
// takes fewer than n / kSparseShuffle of them: a hash entry costs several
// times an array slot.
constexpr std::uint64_t kSparseShuffle = 8;
constexpr std::uint64_t kGatherBlock = 4096;  // rows copied between two polls

constexpr float kSplitGrow = 1.0009765625f;    // 1 + 2^-10
constexpr float kSplitShrink = 0.9990234375f;  // 1 - 2^-10

std::uint32_t next_word(std::mt19937& gen) { return static_cast<std::uint32_t>(gen()); }

// The index c with the smallest score fma(-2, dot[c], norm[c]); ||x||^2 is the
// same for every centroid and is left out. The result is that of a scan from
// c = 0 with best = FLT_MAX that takes a score only when strictly smaller:
// ties go to the lowest index and NaN never wins.
//
// Two passes give that winner: the smallest score below FLT_MAX, then the
// first index whose score (recomputed with the same rounding) equals it. The
// first pass runs four independent chains of minimums, where a running
// (score, index) pair would make every step wait on the last; the second
// usually stops well before the end of the row.
//
// With sixteen-lane registers both passes take sixteen scores per step: the
// scores are the same fused multiply-adds, the smallest of a set does not
// depend on the order it is taken in, and the first equal index is the first.
std::uint32_t lowest_score(const float* dot, const float* norm, std::uint64_t k) {
#if defined(__AVX512F__)
    const __m512 minus_two16 = _mm512_set1_ps(-2.0f);
    // The masked minimum: the plain intrinsic trips an uninitialized-value
    // warning inside the compiler's own header. Keeps `acc` when v is NaN.
    const auto min16 = [](__m512 v, __m512 acc) { return _mm512_mask_min_ps(acc, 0xFFFF, v, acc); };
    const auto score16 = [&](std::uint64_t c) {
        return _mm512_fmadd_ps(minus_two16, _mm512_loadu_ps(dot + c), _mm512_loadu_ps(norm + c));
    };
    __m512 acc16[4];
    for (__m512& a : acc16) a = _mm512_set1_ps(FLT_MAX);
    std::uint64_t c16 = 0;
    for (; c16 + 64 <= k; c16 += 64) {
        for (int a = 0; a < 4; ++a) {
            acc16[a] = min16(score16(c16 + 16 * static_cast<std::uint64_t>(a)), acc16[a]);
        }
    }
    for (; c16 + 16 <= k; c16 += 16) acc16[0] = min16(score16(c16), acc16[0]);
    const __m512 all = min16(min16(acc16[0], acc16[1]), min16(acc16[2], acc16[3]));
    alignas(32) float lanes16[8];
    _mm256_store_ps(lanes16, _mm256_min_ps(_mm512_maskz_extractf32x8_ps(0xFF, all, 0), _mm512_maskz_extractf32x8_ps(0xFF, all, 1)));
    float lowest16 = FLT_MAX;
    for (float v : lanes16) lowest16 = std::min(lowest16, v);
    for (; c16 < k; ++c16) {
        const float score = std::fma(-2.0f, dot[c16], norm[c16]);
        if (score < lowest16) lowest16 = score;
    }
    if (lowest16 == FLT_MAX) return 0;
    const __m512 target16 = _mm512_set1_ps(lowest16);
    for (c16 = 0; c16 + 16 <= k; c16 += 16) {
        const unsigned hits = _mm512_cmp_ps_mask(score16(c16), target16, _CMP_EQ_OQ);
        if (hits != 0) return static_cast<std::uint32_t>(c16) + std::countr_zero(hits);
    }
    for (; c16 < k; ++c16) {
        if (std::fma(-2.0f, dot[c16], norm[c16]) == lowest16) return static_cast<std::uint32_t>(c16);
    }
    return 0;
#else
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const auto score8 = [&](std::uint64_t c) {
        return _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + c), _mm256_loadu_ps(norm + c));
    };
    // _mm256_min_ps(score, acc) keeps acc when score is NaN.
    __m256 acc[4];
    for (__m256& a : acc) a = _mm256_set1_ps(FLT_MAX);
    std::uint64_t c = 0;
    for (; c + 32 <= k; c += 32) {
        for (int a = 0; a < 4; ++a) acc[a] = _mm256_min_ps(score8(c + 8 * static_cast<std::uint64_t>(a)), acc[a]);
    }
    for (; c + 8 <= k; c += 8) acc[0] = _mm256_min_ps(score8(c), acc[0]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_min_ps(_mm256_min_ps(acc[0], acc[1]), _mm256_min_ps(acc[2], acc[3])));
    float lowest = FLT_MAX;
    for (float v : lanes) lowest = std::min(lowest, v);
    for (; c < k; ++c) {
        const float score = std::fma(-2.0f, dot[c], norm[c]);
        if (score < lowest) lowest = score;
    }
    // No score below FLT_MAX: the scan never moves off centroid 0.
    if (lowest == FLT_MAX) return 0;

    const __m256 target = _mm256_set1_ps(lowest);
    for (c = 0; c + 8 <= k; c += 8) {
        const int hits = _mm256_movemask_ps(_mm256_cmp_ps(score8(c), target, _CMP_EQ_OQ));
        if (hits != 0) return static_cast<std::uint32_t>(c) + std::countr_zero(static_cast<unsigned>(hits));
    }
    for (; c < k; ++c) {
        if (std::fma(-2.0f, dot[c], norm[c]) == lowest) return static_cast<std::uint32_t>(c);
    }
    return 0;  // not reached: lowest is one of the scores
#endif
}

// Spherical k-means: each centroid scaled to unit length (its norm summed in
// double, which no float overflows), so that none wins the largest inner
// product by its norm alone. A centroid of norm 0, or with NaN or infinity,
// is left as it is.
void scale_to_unit_length(float* centroids, std::uint64_t k, std::uint64_t dim) {
    for (std::uint64_t c = 0; c < k; ++c) {
        float* row = centroids + c * dim;
        double sum = 0.0;
        for (std::uint64_t d = 0; d < dim; ++d) sum += static_cast<double>(row[d]) * static_cast<double>(row[d]);
        const double norm = std::sqrt(sum);
        if (!(norm > 0.0) || !std::isfinite(norm)) continue;
        for (std::uint64_t d = 0; d < dim; ++d) row[d] = static_cast<float>(static_cast<double>(row[d]) / norm);
    }
}

}  // namespace

std::uint64_t uniform_draw(std::mt19937& gen, std::uint64_t lo, std::uint64_t hi) {
    constexpr std::uint64_t kWord = 0xFFFFFFFFull;
    const std::uint64_t range = hi - lo;
    if (range < kWord) {
        const std::uint64_t s = range + 1;
        std::uint64_t p = std::uint64_t{next_word(gen)} * s;
        std::uint64_t low = p & kWord;
        if (low < s) {
            // Only a draw whose low word lands in the biased stretch is
            // rejected, so the modulo is paid rarely.
            const std::uint64_t threshold = ((kWord + 1) - s) % s;
            while (low < threshold) {
                p = std::uint64_t{next_word(gen)} * s;
                low = p & kWord;
            }
        }
        return lo + (p >> 32);
    }
    if (range == kWord) return lo + next_word(gen);
    for (;;) {
        // High word first, then the low word: the order is what makes one
        // seed give one sequence.
        const std::uint64_t top = uniform_draw(gen, 0, range >> 32) << 32;
        const std::uint64_t r = top + next_word(gen);
        if (r <= range && r >= top) return lo + r;
    }
}

std::vector<std::uint64_t> sample_indices(std::mt19937& gen, std::uint64_t n, std::uint64_t k) {
    // Drawing from [j, n - 1] with j >= n would swap outside the array.
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    if (k < n / kSparseShuffle) {
        // The same shuffle with only the displaced positions stored: a
        // position holds its own index unless a swap moved another there.
        // Position j is final once step j is done and never read again.
        std::unordered_map<std::uint64_t, std::uint64_t> moved;
        moved.reserve(k);
        const auto at = [&](std::uint64_t p) {
            const auto it = moved.find(p);
            return it == moved.end() ? p : it->second;
        };
        std::vector<std::uint64_t> out(k);
        for (std::uint64_t j = 0; j < k; ++j) {
            const std::uint64_t r = uniform_draw(gen, j, n - 1);
            const std::uint64_t here = at(j);
            out[j] = at(r);
            moved[r] = here;
            moved.erase(j);
        }
        return out;
    }
    std::vector<std::uint64_t> index(n);
    for (std::uint64_t i = 0; i < n; ++i) index[i] = i;
    for (std::uint64_t j = 0; j < k; ++j) std::swap(index[j], index[uniform_draw(gen, j, n - 1)]);
    return {index.begin(), index.begin() + static_cast<std::ptrdiff_t>(k)};
}

std::mt19937 make_generator(std::optional<std::uint32_t> seed) {
    if (seed) return std::mt19937(*seed);
    std::random_device source;
    return std::mt19937(static_cast<std::uint32_t>(source()));
}

std::uint64_t training_rows(std::uint64_t n, std::uint64_t k, std::optional<std::uint64_t> per_centroid) {
    if (!per_centroid || *per_centroid > n / k) return n;
    return std::min(n, *per_centroid * k);
}

std::vector<std::uint64_t> sample_rows(std::mt19937& gen, std::uint64_t n, std::uint64_t count) {
    std::vector<std::uint64_t> rows = sample_indices(gen, n, count);
    // Increasing order reads the source front to back, and the sample's sums
    // then add its points in the order they have in the source.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<float> gather_rows(const float* data, std::uint64_t stride, std::uint64_t dim,
                               std::span<const std::uint64_t> rows, Progress* progress) {
    std::vector<float> out(rows.size() * dim);
    for (std::uint64_t start = 0; start < rows.size(); start += kGatherBlock) {
        if (progress != nullptr) progress->poll();
        const std::uint64_t end = std::min<std::uint64_t>(rows.size(), start + kGatherBlock);
        for (std::uint64_t i = start; i < end; ++i) {
            const float* point = data + rows[i] * stride;
            std::copy(point, point + dim, out.begin() + static_cast<std::ptrdiff_t>(i * dim));
        }
    }
    return out;
}

void assign_nearest(const float* data, std::uint64_t n, std::uint64_t stride, const float* centroids,
                    std::uint64_t k, std::uint64_t dim, std::uint32_t* out, Progress* progress, bool count_rows,
                    bool by_inner_product) {
    if (n == 0) return;
    // Refused before anything is allocated or written.
    blas_int(k);
    blas_int(dim);
    blas_int(stride);

    // Summed in plain order, not by row_norms: the assignments, and so the
    // saved files, rest on exactly these values.
    std::vector<float> norms(k);
    for (std::uint64_t c = 0; c < k && !by_inner_product; ++c) {
        const float* row = centroids + c * dim;
        float s = 0.0f;
        for (std::uint64_t d = 0; d < dim; ++d) s = s + row[d] * row[d];
        norms[c] = s;
    }

    // A part is one matrix product (BLAS on one thread) and its rows'
    // winners, on one worker; a block holds enough parts to keep every worker
    // busy, and is the unit of progress. The sizes depend on k and dim only,
    // never on the thread count, and so every row sits in the same part at
    // every thread count: that, and not the library, keeps its products and
    // winner fixed. The library sums a row's products in an order that can
    // follow the rows around it (a lone row, a small product, a short tile at
    // the end of a part), so the parts' bounds must not move. A part's
    // products go to a buffer that it hands on to a later part when it ends:
    // at most one buffer per thread.
    const std::uint64_t part =
        std::clamp<std::uint64_t>(kAssignWork / std::max<std::uint64_t>(k * dim, 1), 16, kAssignPart);
    const std::uint64_t block = part * kPartsPerBlock;
    std::mutex buffers_held;
    std::vector<std::vector<float>> buffers;
    for (std::uint64_t start = 0; start < n; start += block) {
        if (progress != nullptr) progress->poll();
        const std::uint64_t rows = std::min(block, n - start);
        parallel_for((rows + part - 1) / part, [&](std::uint64_t p) {
            const std::uint64_t first = p * part, count = std::min(part, rows - first);
            std::vector<float> dots;
            {
                const std::lock_guard<std::mutex> hold(buffers_held);
                if (!buffers.empty()) {
                    dots = std::move(buffers.back());
                    buffers.pop_back();
                }
            }
            dots.resize(std::min(n, part) * k);
            gemm_abt(count, k, dim, data + (start + first) * stride, stride, centroids, dim, dots.data(), k);
            for (std::uint64_t r = 0; r < count; ++r) {
                out[start + first + r] = lowest_score(dots.data() + r * k, norms.data(), k);
            }
            const std::lock_guard<std::mutex> hold(buffers_held);
            buffers.push_back(std::move(dots));
        }, progress);
        if (progress != nullptr && count_rows) progress->advance(rows);
    }
}

std::size_t nearest_centroid(const float* x, const float* centroids, std::uint64_t k, std::uint64_t dim,
                             bool by_inner_product) {
    float best = FLT_MAX;
    std::size_t best_c = 0;
    for (std::uint64_t c = 0; c < k; ++c) {
        const float* row = centroids + c * dim;
        const float d = by_inner_product ? 1.0f - inner_product_avx2(x, row, dim) : l2_distance_avx2(x, row, dim);
        if (d < best) {
            best = d;
            best_c = c;
        }
    }
    return best_c;
}

void assign_nearest_safe(const float* data, std::uint64_t n, const float* centroids, std::uint64_t k,
                         std::uint64_t dim, std::uint32_t* out, Progress* progress, bool count_rows,
                         bool by_inner_product) {
    assign_nearest(data, n, dim, centroids, k, dim, out, progress, count_rows, by_inner_product);
    constexpr float kSmallest = 0x1p-100f, kLargest = 0x1p100f;
    // A NaN centroid is no threat: its score is NaN in both paths and never
    // wins. Counting it unsafe would send every row of an index trained on one
    // NaN through the slow path and off the matrix-product winner.
    bool centroids_safe = true;
    for (std::uint64_t c = 0; c < k && centroids_safe; ++c) {
        centroids_safe = !(squared_norm_avx2(centroids + c * dim, dim) > kLargest);
    }
    parallel_for((n + kWinnerChunk - 1) / kWinnerChunk, [&](std::uint64_t chunk) {
        const std::uint64_t end = std::min(n, (chunk + 1) * kWinnerChunk);
        for (std::uint64_t i = chunk * kWinnerChunk; i < end; ++i) {
            const float* x = data + i * dim;
            const float norm = squared_norm_avx2(x, dim);
            if (!centroids_safe || !(norm >= kSmallest && norm <= kLargest)) {
                out[i] = static_cast<std::uint32_t>(nearest_centroid(x, centroids, k, dim, by_inner_product));
            }
        }
    }, progress);
}

void reseed_empty_clusters(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim,
                           float* centroids, std::uint64_t k, std::span<const std::uint32_t> assignments,
                           std::span<std::uint64_t> counts) {
    std::vector<std::uint64_t> empty;
    for (std::uint64_t c = 0; c < k; ++c) {
        if (counts[c] == 0) empty.push_back(c);
    }
    if (empty.empty()) return;
    const std::size_t wanted = empty.size();

    // Min-heap on (distance, point): its top is the candidate to drop first,
    // and on equal distances the later point stays out.
    using Candidate = std::pair<float, std::uint64_t>;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> farthest;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* point = data + i * stride;
        const float d = l2_distance_avx2(point, centroids + std::uint64_t{assignments[i]} * dim, dim);
        // NaN (a point with NaN components) has no place in the heap's order
        // and is no use as a centroid.
        if (!(d >= kMinReseedDistance)) continue;
        if (farthest.size() < wanted) {
            farthest.emplace(d, i);
        } else if (d > farthest.top().first) {
            farthest.pop();
            farthest.emplace(d, i);
        }
    }

    std::size_t next = 0;
    for (; next < wanted && !farthest.empty(); ++next) {
        const float* point = data + farthest.top().second * stride;
        std::copy(point, point + dim, centroids + empty[next] * dim);
        farthest.pop();
    }

    // Too few distinct points: halve the biggest clusters instead.
    for (; next < wanted; ++next) {
        const std::uint64_t e = empty[next];
        const std::uint64_t s = static_cast<std::uint64_t>(std::max_element(counts.begin(), counts.begin() + k) -
                                                           counts.begin());
        float* grown = centroids + e * dim;
        float* shrunk = centroids + s * dim;
        for (std::uint64_t d = 0; d < dim; ++d) {
            const float v = shrunk[d];
            grown[d] = v * kSplitGrow;
            shrunk[d] = v * kSplitShrink;
        }
        counts[e] = counts[s] / 2;
        counts[s] -= counts[e];
    }
}

KMeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim, std::uint64_t k,
                    std::uint64_t max_iters, std::optional<std::uint32_t> seed, Progress* progress,
                    bool by_inner_product) {
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    std::mt19937 gen = make_generator(seed);
    return kmeans(data, n, stride, dim, k, max_iters, gen, progress, by_inner_product);
}

KMeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t stride, std::uint64_t dim, std::uint64_t k,
                    std::uint64_t max_iters, std::mt19937& gen, Progress* progress, bool by_inner_product,
                    bool assign_at_end) {
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");

    KMeansResult result;
    result.centroids.resize(k * dim);
    {
        const std::vector<std::uint64_t> sample = sample_indices(gen, n, k);
        for (std::uint64_t j = 0; j < k; ++j) {
            const float* point = data + sample[j] * stride;
            std::copy(point, point + dim, result.centroids.begin() + static_cast<std::ptrdiff_t>(j * dim));
        }
    }
    if (by_inner_product) scale_to_unit_length(result.centroids.data(), k, dim);
    result.assignments.assign(n, 0);

    std::vector<float> fresh(k * dim);
    std::vector<std::uint64_t> counts(k);
    for (std::uint64_t iter = 0; iter < max_iters; ++iter) {
        assign_nearest(data, n, stride, result.centroids.data(), k, dim, result.assignments.data(), progress, false,
                       by_inner_product);

        std::fill(fresh.begin(), fresh.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::uint64_t i = 0; i < n; ++i) ++counts[result.assignments[i]];
        // Workers take disjoint ranges of centroids and read the rows assigned
        // to them whole, in increasing order: every sum still adds its points
        // in that order, however the ranges fall, and each row is read once.
        const std::uint64_t groups = std::min(k, saturating_mul(kSumGroupsPerThread, num_threads()));
        parallel_for(groups, [&](std::uint64_t group) {
            const std::uint64_t c0 = k * group / groups, c1 = k * (group + 1) / groups;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t c = result.assignments[i];
                if (c < c0 || c >= c1) continue;
                add_into(fresh.data() + c * dim, data + i * stride, dim);
            }
        }, progress);
        for (std::uint64_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            // A true division: a reciprocal would round differently.
            const float count = static_cast<float>(counts[c]);
            float* mean = fresh.data() + c * dim;
            for (std::uint64_t d = 0; d < dim; ++d) mean[d] /= count;
        }
        reseed_empty_clusters(data, n, stride, dim, fresh.data(), k, result.assignments, counts);
        if (by_inner_product) scale_to_unit_length(fresh.data(), k, dim);
        result.centroids.swap(fresh);
        if (progress != nullptr) progress->advance(1);
    }

    if (!assign_at_end) {
        std::vector<std::uint32_t>().swap(result.assignments);
        return result;
    }
    assign_nearest(data, n, stride, result.centroids.data(), k, dim, result.assignments.data(), progress, false,
                   by_inner_product);
    return result;
}

}  // namespace tessel::detail
