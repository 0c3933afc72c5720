#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/core/distance.h"
#include "engine/core/distance_bounds.h"
#include "engine/core/parallel.h"
#include "engine/ivf/grouping.h"
#include "engine/ivf/ivf_index.h"

namespace tessel {
namespace {

using Probe = IVFIndex::Probe;

// NaN ranks with +infinity: selection algorithms need a strict weak order,
// and a query with NaN or huge components must not break it.
float rank_key(float d) noexcept { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; }

// Function objects rather than functions, so that the selection and sorting
// algorithms inline them: list selection compares every list of every query.
constexpr auto probe_less = [](const Probe& a, const Probe& b) noexcept {
    const float x = rank_key(a.distance), y = rank_key(b.distance);
    return x < y || (x == y && a.list < b.list);
};

struct Candidate {
    float distance;
    std::uint64_t id;
};

// NaN never enters the buffer (scores must be below the threshold), so this
// is a strict weak order on everything it compares.
constexpr auto candidate_less = [](const Candidate& a, const Candidate& b) noexcept {
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
};

// ADC scores of `count` codes of m bytes: the float sum, over subspaces in
// order and starting from 0, of the table entry each code byte selects.
// `entries4(i, a, b, c, d)` gives subspace i's entries for four codes in one
// register and `entry(i, a)` one of them; four codes share a register, one
// lane each, so every lane adds exactly what a one-code loop would.
template <class Entries4, class Entry>
void adc_scores(const std::uint8_t* codes, std::uint64_t count, std::uint64_t m, float* out, Entries4 entries4,
                Entry entry) {
    std::uint64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const std::uint8_t* c0 = codes + j * m;
        const std::uint8_t* c1 = c0 + m;
        const std::uint8_t* c2 = c1 + m;
        const std::uint8_t* c3 = c2 + m;
        __m128 acc = _mm_setzero_ps();
        for (std::uint64_t i = 0; i < m; ++i) acc = _mm_add_ps(acc, entries4(i, c0[i], c1[i], c2[i], c3[i]));
        _mm_storeu_ps(out + j, acc);
    }
    for (; j < count; ++j) {
        const std::uint8_t* c = codes + j * m;
        float s = 0.0f;
        for (std::uint64_t i = 0; i < m; ++i) s += entry(i, c[i]);
        out[j] = s;
    }
}

// Scores against an assembled table of m rows of ksub entries.
void table_scores(const float* table, const std::uint8_t* codes, std::uint64_t count, std::uint64_t m,
                  std::uint64_t ksub, float* out) {
    adc_scores(
        codes, count, m, out,
        [&](std::uint64_t i, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
            const float* row = table + i * ksub;
            return _mm_setr_ps(row[a], row[b], row[c], row[d]);
        },
        [&](std::uint64_t i, std::uint8_t a) { return table[i * ksub + a]; });
}

// The same scores as table_scores over T[x] = terms[x] + inner[x] (+ dc in
// subspace 0), forming each entry only for the codes that need it: for a
// short list this reads far less than assembling all m x ksub entries.
void direct_scores(const float* terms, const float* inner, float dc, const std::uint8_t* codes,
                   std::uint64_t count, std::uint64_t m, std::uint64_t ksub, float* out) {
    const __m128 dc4 = _mm_set1_ps(dc);
    adc_scores(
        codes, count, m, out,
        [&](std::uint64_t i, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
            const float* t = terms + i * ksub;
            const float* q = inner + i * ksub;
            const __m128 e = _mm_add_ps(_mm_setr_ps(t[a], t[b], t[c], t[d]), _mm_setr_ps(q[a], q[b], q[c], q[d]));
            return i == 0 ? _mm_add_ps(e, dc4) : e;
        },
        [&](std::uint64_t i, std::uint8_t a) {
            const std::uint64_t x = i * ksub + a;
            const float e = terms[x] + inner[x];
            return i == 0 ? e + dc : e;
        });
}

// The queries of a block ordered by the first list each one scans, ties by
// position: queries sharing that list then run one after another while it is
// still in cache. Every query's result is its own, whatever the order.
std::vector<std::uint32_t> by_first_list(const Probe* probes, std::uint64_t n, std::uint64_t nprobe,
                                         std::uint64_t nlist) {
    return detail::group_by_key(n, nlist, [&](std::uint64_t i) { return probes[i * nprobe].list; }).order;
}

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> query) const {
    std::vector<Probe> heap;
    heap.reserve(nprobe_);
    auto offer = [&](float d, std::uint64_t c) {
        const Probe p{d, static_cast<std::uint16_t>(c)};
        if (heap.size() < nprobe_) {
            heap.push_back(p);
            std::push_heap(heap.begin(), heap.end(), probe_less);
        } else if (probe_less(p, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), probe_less);
            heap.back() = p;
            std::push_heap(heap.begin(), heap.end(), probe_less);
        }
    };
    // Four centroids per kernel call, each distance exactly a single call's,
    // offered in list order.
    std::uint64_t c = 0;
    for (; c + 4 <= nlist_; c += 4) {
        const float* rows[4] = {centroids_.data() + c * dim_, centroids_.data() + (c + 1) * dim_,
                                centroids_.data() + (c + 2) * dim_, centroids_.data() + (c + 3) * dim_};
        float dist[4];
        l2_distance_avx2_x4(query.data(), rows, dim_, dist);
        for (std::uint64_t r = 0; r < 4; ++r) offer(dist[r], c + r);
    }
    for (; c < nlist_; ++c) offer(l2_distance_avx2(query.data(), centroids_.data() + c * dim_, dim_), c);
    std::vector<Probe> out;
    out.reserve(heap.size());
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), probe_less);
        out.push_back(heap.back());
        heap.pop_back();
    }
    return out;
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> query, std::span<const Probe> probes,
                                     std::uint64_t k) const {
    return scan_with(query, probes, k, nullptr, nullptr);
}

std::vector<Neighbor> IVFIndex::scan_with(std::span<const float> query, std::span<const Probe> probes,
                                          std::uint64_t k, const float* const* lower, const float* given_inner) const {
    if (k == 0) return {};
    const std::uint64_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::uint64_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    const std::uint64_t table_size = m * ksub;
    const bool precomputed = pq_ && pq_distance_ == PQDistance::ADC && !list_terms_.empty();
    // The buffer is pruned to k whenever it reaches 2k pairs.
    const std::uint64_t prune_at = k > std::numeric_limits<std::uint64_t>::max() / 2
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : 2 * k;

    // The lookup table is sized when a list first needs it: short lists are
    // scored without one, and most queries of a fine index probe only those.
    std::vector<float> table, own_inner, residual, scores;
    std::vector<std::uint8_t> query_code;
    const float* inner = given_inner;
    if (precomputed && inner == nullptr) {
        own_inner.resize(table_size);
        pq_->compute_inner_table(query.subspan(0, dim_), own_inner);
        inner = own_inner.data();
    }
    if (pq_ && !precomputed) residual.resize(dim_);

    std::uint64_t entries = 0;
    for (const Probe& p : probes) {
        if (const InvertedList* l = list(p.list)) entries += l->slots.size();
    }
    std::vector<Candidate> buffer;
    buffer.reserve(static_cast<std::size_t>(std::min(prune_at, entries)));
    float threshold = std::numeric_limits<float>::infinity();

    auto consider = [&](const InvertedList& l, std::uint64_t j, float s) {
        if (!(s < threshold)) return;
        const std::uint32_t slot = l.slots[j];
        if (id_map_.is_deleted(slot)) return;
        buffer.push_back({s, static_cast<std::uint64_t>(id_map_.id_of(slot))});
        if (buffer.size() >= prune_at) {
            std::nth_element(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(k - 1), buffer.end(),
                             candidate_less);
            buffer.resize(static_cast<std::size_t>(k));
            threshold = buffer[k - 1].distance;
        }
    };

    for (std::size_t pi = 0; pi < probes.size(); ++pi) {
        const Probe& p = probes[pi];
        const InvertedList* found = list(p.list);
        if (found == nullptr) continue;
        const InvertedList& l = *found;
        const std::uint64_t count = l.slots.size();
        if (!pq_ && lower != nullptr) {
            // An entry whose bound already reaches the threshold would be
            // rejected by consider(): skipping it changes nothing.
            // Up to four survivors are computed together; each is still
            // offered in list order and re-tested against the threshold as it
            // stands by then, so computing one too many changes nothing.
            const float* bound = lower[pi];
            std::uint64_t pending[4];
            int waiting = 0;
            auto flush = [&] {
                if (waiting == 4) {
                    const float* rows[4];
                    for (int r = 0; r < 4; ++r) rows[r] = l.vectors.data() + pending[r] * dim_;
                    float dist[4];
                    l2_distance_avx2_x4(query.data(), rows, dim_, dist);
                    for (int r = 0; r < 4; ++r) consider(l, pending[r], dist[r]);
                } else {
                    for (int r = 0; r < waiting; ++r) {
                        consider(l, pending[r], l2_distance_avx2(query.data(), l.vectors.data() + pending[r] * dim_, dim_));
                    }
                }
                waiting = 0;
            };
            for (std::uint64_t j = 0; j < count; ++j) {
                if (bound[j] >= threshold) continue;
                pending[waiting++] = j;
                if (waiting == 4) flush();
            }
            flush();
            continue;
        }
        if (!pq_) {
            std::uint64_t j = 0;
            for (; j + 4 <= count; j += 4) {
                const float* rows[4] = {l.vectors.data() + j * dim_, l.vectors.data() + (j + 1) * dim_,
                                        l.vectors.data() + (j + 2) * dim_, l.vectors.data() + (j + 3) * dim_};
                float dist[4];
                l2_distance_avx2_x4(query.data(), rows, dim_, dist);
                for (std::uint64_t r = 0; r < 4; ++r) consider(l, j + r, dist[r]);
            }
            for (; j < count; ++j) consider(l, j, l2_distance_avx2(query.data(), l.vectors.data() + j * dim_, dim_));
            continue;
        }
        if (!precomputed) {
            const float* centroid = centroids_.data() + std::uint64_t{p.list} * dim_;
            for (std::uint64_t d = 0; d < dim_; ++d) residual[d] = query[d] - centroid[d];
        }
        if (pq_distance_ == PQDistance::SDC) {
            query_code = pq_->encode(residual);
            for (std::uint64_t j = 0; j < count; ++j) {
                consider(l, j, pq_->distance_sdc(query_code, std::span<const std::uint8_t>(l.codes.data() + j * m, m)));
            }
            continue;
        }
        scores.resize(count);
        if (precomputed) {
            // The coarse distance enters every score exactly once, through row 0.
            const float* terms = list_terms_.data() + std::uint64_t{p.list} * table_size;
            if (count < ksub) {
                direct_scores(terms, inner, p.distance, l.codes.data(), count, m, ksub, scores.data());
            } else {
                table.resize(table_size);
                for (std::uint64_t x = 0; x < table_size; ++x) table[x] = terms[x] + inner[x];
                for (std::uint64_t x = 0; x < ksub; ++x) table[x] += p.distance;
                table_scores(table.data(), l.codes.data(), count, m, ksub, scores.data());
            }
        } else {
            table.resize(table_size);
            pq_->compute_adc_table(residual, table);
            table_scores(table.data(), l.codes.data(), count, m, ksub, scores.data());
        }
        for (std::uint64_t j = 0; j < count; ++j) consider(l, j, scores[j]);
    }

    if (buffer.size() > k) {
        std::nth_element(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(k), buffer.end(),
                         candidate_less);
        buffer.resize(static_cast<std::size_t>(k));
    }
    std::sort(buffer.begin(), buffer.end(), candidate_less);
    std::vector<Neighbor> out;
    out.reserve(buffer.size());
    for (const Candidate& c : buffer) out.push_back({static_cast<std::int64_t>(c.id), c.distance});
    return out;
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> query, std::uint64_t k) const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    const std::vector<Probe> probes = coarse(query);
    return scan(query, probes, k);
}

// Lists are ranked through one matrix product, which bounds every list's
// kernel distance (DistanceBounds); only the lists whose lower bound does not
// exceed the nprobe-th smallest upper bound can be among the nearest, and
// those are measured with the kernel and chosen exactly as coarse() chooses.
// So the probes, their distances and their order are always coarse()'s,
// whatever the magnitudes and whatever order BLAS sums in.
void IVFIndex::coarse_batch(const float* queries, std::uint64_t n, Probe* out) const {
    const detail::DistanceBounds bounds(dim_);
    std::vector<float> norms(nlist_), roots(nlist_);
    for (std::uint64_t c = 0; c < nlist_; ++c) {
        norms[c] = squared_norm_avx2(centroids_.data() + c * dim_, dim_);
        roots[c] = std::sqrt(norms[c]);
    }
    std::vector<float> dots(n * nlist_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(nlist_),
                static_cast<int>(dim_), 1.0f, queries, static_cast<int>(dim_), centroids_.data(),
                static_cast<int>(dim_), 0.0f, dots.data(), static_cast<int>(nlist_));
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = queries + i * dim_;
        Probe* mine = out + i * nprobe_;
        const float q_norm = squared_norm_avx2(q, dim_);
        if (!std::isfinite(q_norm)) {
            // No bound holds for this query: every list is measured.
            const std::vector<Probe> exact = coarse(std::span<const float>(q, dim_));
            std::copy(exact.begin(), exact.end(), mine);
            return;
        }
        const float q_root = std::sqrt(q_norm);
        // Bound once: each use of a thread_local in a shared library may cost a call.
        thread_local std::vector<float> tls_upper;
        thread_local std::vector<Probe> tls_candidates;
        std::vector<float>& upper = tls_upper;            // max-heap of the nprobe_ smallest upper bounds
        std::vector<Probe>& candidates = tls_candidates;  // (lower bound, list)
        upper.clear();
        candidates.clear();
        float cut = std::numeric_limits<float>::infinity();
        const float* row = dots.data() + i * nlist_;
        const auto visit = [&](std::uint64_t c, float lower, float up) {
            if (!std::isfinite(lower) || !std::isfinite(up)) {
                // Overflow or NaN: no usable bound, the list is always measured.
                candidates.push_back({-std::numeric_limits<float>::infinity(), static_cast<std::uint16_t>(c)});
                return;
            }
            if (lower > cut) return;
            candidates.push_back({lower, static_cast<std::uint16_t>(c)});
            // Whatever the rounding, a list that sets the cut survives it.
            up = std::max(up, lower);
            if (upper.size() < nprobe_) {
                upper.push_back(up);
                std::push_heap(upper.begin(), upper.end());
            } else if (up < cut) {
                std::pop_heap(upper.begin(), upper.end());
                upper.back() = up;
                std::push_heap(upper.begin(), upper.end());
            }
            if (upper.size() == nprobe_) cut = upper.front();
        };
        // Eight lists at a time are screened against the cut; the bounds of
        // the few that pass are taken from the same registers.
        const __m256 minus_two = _mm256_set1_ps(-2.0f), qn8 = _mm256_set1_ps(q_norm), qr8 = _mm256_set1_ps(q_root);
        std::uint64_t c = 0;
        for (; c + 8 <= nlist_; c += 8) {
            const __m256 approx =
                _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(row + c), _mm256_add_ps(_mm256_loadu_ps(norms.data() + c), qn8));
            const __m256 spread = _mm256_add_ps(_mm256_loadu_ps(roots.data() + c), qr8);
            const __m256 lower8 = bounds.lower8(approx, spread);
            auto hits = static_cast<unsigned>(detail::DistanceBounds::needs_attention8(lower8, _mm256_set1_ps(cut)));
            if (hits == 0) continue;
            alignas(32) float lower[8], up[8];
            _mm256_store_ps(lower, lower8);
            _mm256_store_ps(up, bounds.upper8(approx, spread));
            for (; hits != 0; hits &= hits - 1) {
                const int lane = std::countr_zero(hits);
                visit(c + static_cast<std::uint64_t>(lane), lower[lane], up[lane]);
            }
        }
        for (; c < nlist_; ++c) {
            const float approx = std::fma(-2.0f, row[c], norms[c] + q_norm);
            const float spread = roots[c] + q_root;
            visit(c, bounds.lower(approx, spread), bounds.upper(approx, spread));
        }
        // The survivors measured as coarse() measures them, and the nprobe_
        // least chosen by its order, from the largest (distance, list) down.
        std::erase_if(candidates, [cut](const Probe& p) { return p.distance > cut; });
        for (Probe& p : candidates) p.distance = l2_distance_avx2(q, centroids_.data() + std::uint64_t{p.list} * dim_, dim_);
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(nprobe_),
                          candidates.end(), probe_less);
        std::reverse_copy(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(nprobe_), mine);
    });
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                         std::uint64_t k) const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    const std::uint64_t block = block_size();
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0) return results;
    // Lists are chosen block by block, but several blocks are scanned
    // together: the more queries a scan pass holds, the more of them share a
    // list while it is in cache. The probes of a pass stay within 16 MiB.
    const std::uint64_t blocks_per_pass =
        std::clamp<std::uint64_t>((std::uint64_t{16} << 20) / (block * nprobe_ * sizeof(Probe)), 1, 16);
    const std::uint64_t pass = block * blocks_per_pass;
    std::vector<Probe> probes(std::min(pass, n) * nprobe_);
    for (std::uint64_t s = 0; s < n; s += pass) {
        const std::uint64_t f = std::min(pass, n - s);
        for (std::uint64_t b = 0; b < f; b += block) {
            coarse_batch(queries.data() + (s + b) * dim_, std::min(block, f - b), probes.data() + b * nprobe_);
        }
        if (!pq_ && k != 0 && grouping_pays(probes.data(), f, k)) {
            scan_block_grouped(queries.data() + s * dim_, f, probes.data(), k, results.data() + s);
            continue;
        }
        const std::vector<std::uint32_t> order = by_first_list(probes.data(), f, nprobe_, nlist_);
        if (pq_ && pq_distance_ == PQDistance::ADC && !list_terms_.empty() && k != 0) {
            // Four queries share the pass over the codebook that builds their
            // inner-product tables; each is then scanned on its own.
            const std::uint64_t table_size = pq_->table_size();
            detail::parallel_for((f + 3) / 4, [&](std::uint64_t g) {
                const std::uint64_t first = 4 * g, count = std::min<std::uint64_t>(4, f - first);
                thread_local std::vector<float> tls_tables;
                std::vector<float>& tables = tls_tables;
                tables.resize(4 * table_size);
                const float* xs[4];
                float* outs[4];
                for (std::uint64_t q = 0; q < count; ++q) {
                    xs[q] = queries.data() + (s + order[first + q]) * dim_;
                    outs[q] = tables.data() + q * table_size;
                }
                pq_->compute_inner_tables(xs, static_cast<int>(count), outs);
                for (std::uint64_t q = 0; q < count; ++q) {
                    const std::uint64_t i = order[first + q];
                    results[s + i] = scan_with(queries.subspan((s + i) * dim_, dim_),
                                               std::span<const Probe>(probes.data() + i * nprobe_, nprobe_), k,
                                               nullptr, outs[q]);
                }
            });
            continue;
        }
        detail::parallel_for(f, [&](std::uint64_t r) {
            const std::uint64_t i = order[r];
            results[s + i] = scan(queries.subspan((s + i) * dim_, dim_),
                                  std::span<const Probe>(probes.data() + i * nprobe_, nprobe_), k);
        });
    }
    return results;
}

// Matrix products pay once lists are shared (on average four queries per list)
// and long enough for the bounds to rule out most entries. With one or two
// lists per query, scans in list order already find most of what they read in
// cache, and the products and bounds would only add work.
bool IVFIndex::grouping_pays(const Probe* probes, std::uint64_t n, std::uint64_t k) const {
    if (nprobe_ <= 2 || n * nprobe_ < 4 * nlist_) return false;
    std::uint64_t entries = 0;
    for (std::uint64_t p = 0; p < n * nprobe_; ++p) {
        if (const InvertedList* l = list(probes[p].list)) entries += l->slots.size();
    }
    return entries / n / 16 >= k;
}

// Raw lists probed by several queries of a block are read once: one matrix
// product per list gives <x, q> for every (entry, query) pair, hence a lower
// bound of each entry's kernel distance (DistanceBounds). The scan then
// computes exactly only the entries whose lower bound is below its threshold,
// and so keeps exactly the candidates, ties and all, that a full scan would
// keep.
void IVFIndex::scan_block_grouped(const float* queries, std::uint64_t n, const Probe* probes, std::uint64_t k,
                                  std::vector<Neighbor>* results) const {
    const std::uint64_t d = dim_;
    const detail::DistanceBounds distance_bounds(d);
    // The bounds of one sub-block of queries stay within this many floats.
    constexpr std::uint64_t kMaxBounds = std::uint64_t{1} << 22;

    std::vector<float> q_norm(n), q_root(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        q_norm[i] = squared_norm_avx2(queries + i * d, d);
        q_root[i] = std::sqrt(q_norm[i]);
    }
    auto entries_of = [&](std::uint64_t p) -> std::uint64_t {
        const InvertedList* l = list(probes[p].list);
        return l ? l->slots.size() : 0;
    };

    std::uint64_t start = 0;
    while (start < n) {
        // Queries [start, end) and the offset of each of their probes' bounds.
        std::vector<std::uint64_t> offset;
        std::uint64_t total = 0, end = start;
        while (end < n) {
            std::uint64_t need = 0;
            for (std::uint64_t j = 0; j < nprobe_; ++j) need += entries_of(end * nprobe_ + j);
            if (end > start && total + need > kMaxBounds) break;
            for (std::uint64_t j = 0; j < nprobe_; ++j) {
                offset.push_back(total);
                total += entries_of(end * nprobe_ + j);
            }
            ++end;
        }
        std::vector<float> bounds(total);

        // Probes of the sub-block grouped by list (a counting sort).
        const std::uint64_t first = start * nprobe_, count = (end - start) * nprobe_;
        const detail::Grouping grouped =
            detail::group_by_key(count, nlist_, [&](std::uint64_t p) { return probes[first + p].list; });
        const std::vector<std::uint32_t>& group_start = grouped.start;
        const std::vector<std::uint32_t>& by_list = grouped.order;
        std::vector<std::uint16_t> used;
        for (std::uint64_t l = 0; l < nlist_; ++l) {
            if (group_start[l + 1] > group_start[l] && list(l) != nullptr) used.push_back(static_cast<std::uint16_t>(l));
        }

        // The matrix products run on this thread, one after another, so that
        // BLAS's own threads never compete with the workers; norms and bounds
        // are then spread over the workers, one list per item.
        std::vector<std::uint64_t> dots_at(used.size() + 1, 0);
        for (std::size_t g = 0; g < used.size(); ++g) {
            const std::uint16_t l = used[g];
            dots_at[g + 1] = dots_at[g] + list(l)->slots.size() * (group_start[l + 1] - group_start[l]);
        }
        std::vector<float> dots(dots_at.back()), gathered;
        for (std::size_t g = 0; g < used.size(); ++g) {
            const std::uint16_t l = used[g];
            const InvertedList& entries = *list(l);
            const std::uint32_t* members = by_list.data() + group_start[l];
            const std::uint64_t width = group_start[l + 1] - group_start[l];
            gathered.resize(width * d);
            for (std::uint64_t w = 0; w < width; ++w) {
                std::copy_n(queries + (start + members[w] / nprobe_) * d, d, gathered.data() + w * d);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(entries.slots.size()),
                        static_cast<int>(width), static_cast<int>(d), 1.0f, entries.vectors.data(), static_cast<int>(d),
                        gathered.data(), static_cast<int>(d), 0.0f, dots.data() + dots_at[g], static_cast<int>(width));
        }
        detail::parallel_for(used.size(), [&](std::uint64_t g) {
            const std::uint16_t l = used[g];
            const InvertedList& entries = *list(l);
            const std::uint64_t rows = entries.slots.size();
            const std::uint32_t* members = by_list.data() + group_start[l];
            const std::uint64_t width = group_start[l + 1] - group_start[l];
            const float* list_dots = dots.data() + dots_at[g];
            const float* norm = entries.norms.data();
            thread_local std::vector<float> tls_root;
            std::vector<float>& root = tls_root;
            root.resize(rows);
            for (std::uint64_t e = 0; e < rows; ++e) root[e] = std::sqrt(norm[e]);
            for (std::uint64_t w = 0; w < width; ++w) {
                const std::uint64_t p = members[w];
                const std::uint64_t i = start + p / nprobe_;
                float* out = bounds.data() + offset[p];
                for (std::uint64_t e = 0; e < rows; ++e) {
                    const float approx = std::fma(-2.0f, list_dots[e * width + w], norm[e] + q_norm[i]);
                    const float spread = root[e] + q_root[i];
                    const float lower = distance_bounds.lower(approx, spread);
                    // No usable bound (overflow, NaN): the entry is always computed.
                    out[e] = std::isfinite(lower) && std::isfinite(approx + spread)
                                 ? lower
                                 : -std::numeric_limits<float>::infinity();
                }
            }
        });

        const std::vector<std::uint32_t> order = by_first_list(probes + first, end - start, nprobe_, nlist_);
        detail::parallel_for(end - start, [&](std::uint64_t item) {
            const std::uint64_t r = order[item], i = start + r;
            std::vector<const float*> lower(nprobe_);
            for (std::uint64_t j = 0; j < nprobe_; ++j) lower[j] = bounds.data() + offset[r * nprobe_ + j];
            results[i] = scan_with(std::span<const float>(queries + i * d, d),
                                   std::span<const Probe>(probes + i * nprobe_, nprobe_), k, lower.data(), nullptr);
        });
        start = end;
    }
}

}  // namespace tessel
