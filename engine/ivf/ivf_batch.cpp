// Batch search: lists chosen a block of queries at a time, then scanned with
// the queries that share a list next to one another, through matrix products
// where raw lists are shared widely enough.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/core/blas.h"
#include "engine/core/distance.h"
#include "engine/core/distance_bounds.h"
#include "engine/core/inner_product_bounds.h"
#include "engine/core/metric.h"
#include "engine/core/parallel.h"
#include "engine/ivf/grouping.h"
#include "engine/ivf/ivf_index.h"

namespace tessel {
namespace {

using Probe = IVFIndex::Probe;

// The queries of a block ordered by the first list each one scans, ties by
// position: queries sharing that list then run one after another while it is
// still in cache. Every query's result is its own, whatever the order.
std::vector<std::uint32_t> by_first_list(const Probe* probes, std::uint64_t n, std::uint64_t nprobe,
                                         std::uint64_t nlist) {
    return detail::group_by_key(n, nlist, [&](std::uint64_t i) { return probes[i * nprobe].list; }).order;
}

std::uint64_t entries_of(const IVFIndex& index, const Probe& p) {
    const InvertedList* l = index.list(p.list);
    return l ? l->slots.size() : 0;
}

// Queries [start, end) of a grouped scan, whose bounds stay within
// kMaxBounds floats (at least one query), and where the bounds of each of
// their probes begin.
struct SubBlock {
    std::uint64_t start, end, total = 0;
    std::vector<std::uint64_t> offset;
};

SubBlock next_sub_block(const IVFIndex& index, const Probe* probes, std::uint64_t start, std::uint64_t n) {
    constexpr std::uint64_t kMaxBounds = std::uint64_t{1} << 22;
    const std::uint64_t nprobe = index.nprobe();
    SubBlock sb{start, start, 0, {}};
    while (sb.end < n) {
        std::uint64_t need = 0;
        for (std::uint64_t j = 0; j < nprobe; ++j) need += entries_of(index, probes[sb.end * nprobe + j]);
        if (sb.end > start && sb.total + need > kMaxBounds) break;
        for (std::uint64_t j = 0; j < nprobe; ++j) {
            sb.offset.push_back(sb.total);
            sb.total += entries_of(index, probes[sb.end * nprobe + j]);
        }
        ++sb.end;
    }
    return sb;
}

// The probes of a sub-block grouped by list, and the lists that hold entries.
struct ListGroups {
    detail::Grouping members;             // probe positions within the sub-block, by list
    std::vector<std::uint16_t> used;      // lists probed that exist
    std::vector<std::uint64_t> dots_at;   // where each used list's dot products begin
    std::uint64_t width(std::uint64_t l) const { return members.start[l + 1] - members.start[l]; }
};

ListGroups group_probes(const IVFIndex& index, const Probe* probes, const SubBlock& sb) {
    const std::uint64_t nprobe = index.nprobe(), nlist = index.nlist(), first = sb.start * nprobe;
    ListGroups g{detail::group_by_key((sb.end - sb.start) * nprobe, nlist,
                                      [&](std::uint64_t p) { return probes[first + p].list; }),
                 {}, {}};
    for (std::uint64_t l = 0; l < nlist; ++l) {
        if (g.width(l) > 0 && index.list(l) != nullptr) g.used.push_back(static_cast<std::uint16_t>(l));
    }
    g.dots_at.assign(g.used.size() + 1, 0);
    for (std::size_t u = 0; u < g.used.size(); ++u) {
        const std::uint16_t l = g.used[u];
        g.dots_at[u + 1] = g.dots_at[u] + index.list(l)->slots.size() * g.width(l);
    }
    return g;
}

// <x, q> for every entry x of every used list and every query q probing it:
// one matrix product per list, the lists spread over the workers.
std::vector<float> list_dots(const IVFIndex& index, const float* queries, const SubBlock& sb, const ListGroups& g,
                             detail::Progress& progress) {
    const std::uint64_t d = index.dim(), nprobe = index.nprobe();
    std::vector<float> dots(g.dots_at.back());
    detail::parallel_for(g.used.size(), [&](std::uint64_t u) {
        const std::uint16_t l = g.used[u];
        const InvertedList& entries = *index.list(l);
        const std::uint32_t* members = g.members.order.data() + g.members.start[l];
        const std::uint64_t width = g.width(l);
        std::vector<float> gathered(width * d);
        for (std::uint64_t w = 0; w < width; ++w) {
            std::copy_n(queries + (sb.start + members[w] / nprobe) * d, d, gathered.data() + w * d);
        }
        detail::gemm_abt(entries.slots.size(), width, d, entries.vectors.data(), d, gathered.data(), d,
                         dots.data() + g.dots_at[u], width);
    }, &progress);
    return dots;
}

// bounds[offset[p] + e]: a lower bound of entry e's kernel distance for probe
// p of the sub-block, from its dot product and the norms (DistanceBounds for
// squared L2, InnerProductBounds for 1 - <q, x>), -infinity where no bound is
// usable (overflow, NaN). Spread over the workers one list per item.
std::vector<float> entry_bounds(const IVFIndex& index, const SubBlock& sb, const ListGroups& g,
                                const std::vector<float>& dots, const float* q_norm, const float* q_root,
                                detail::Progress& progress) {
    const detail::DistanceBounds distance_bounds(index.dim());
    const detail::InnerProductBounds inner_bounds(index.dim());
    const bool l2 = index.metric() == Metric::L2;
    const std::uint64_t nprobe = index.nprobe();
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    std::vector<float> bounds(sb.total);
    detail::parallel_for(g.used.size(), [&](std::uint64_t u) {
        const std::uint16_t l = g.used[u];
        const InvertedList& entries = *index.list(l);
        const std::uint64_t rows = entries.slots.size(), width = g.width(l);
        const std::uint32_t* members = g.members.order.data() + g.members.start[l];
        const float* list_dots = dots.data() + g.dots_at[u];
        const float* norm = entries.norms.data();
        thread_local std::vector<float> tls_root;
        std::vector<float>& root = tls_root;
        root.resize(rows);
        for (std::uint64_t e = 0; e < rows; ++e) root[e] = std::sqrt(norm[e]);
        for (std::uint64_t w = 0; w < width; ++w) {
            const std::uint64_t p = members[w];
            const std::uint64_t i = sb.start + p / nprobe;
            float* out = bounds.data() + sb.offset[p];
            if (!l2) {
                // No max() in these bounds: a NaN or an overflow anywhere leaves them non-finite.
                for (std::uint64_t e = 0; e < rows; ++e) {
                    const float lower = inner_bounds.lower(list_dots[e * width + w], root[e] * q_root[i]);
                    out[e] = std::isfinite(lower) ? lower : kNone;
                }
                continue;
            }
            for (std::uint64_t e = 0; e < rows; ++e) {
                const float approx = std::fma(-2.0f, list_dots[e * width + w], norm[e] + q_norm[i]);
                const float spread = root[e] + q_root[i];
                const float lower = distance_bounds.lower(approx, spread);
                out[e] = std::isfinite(lower) && std::isfinite(approx + spread) ? lower : kNone;
            }
        }
    }, &progress);
    return bounds;
}

}  // namespace

std::vector<Neighbor> IVFIndex::query(std::span<const float> query, std::uint64_t k) const {
    return IVFIndex::query(query, k, nullptr);
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> query, std::uint64_t k, const SlotFilter* filter) const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    check_scoring();
    std::vector<float> scratch;
    query = prepared_rows(metric_, query, 1, dim_, scratch);
    const std::vector<Probe> probes = coarse(query);
    return scan(query, probes, k, filter);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                         std::uint64_t k, ProgressHook* hook) const {
    return IVFIndex::query_batch(queries, n, k, hook, nullptr);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                         std::uint64_t k, ProgressHook* hook,
                                                         const SlotFilter* filter) const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    check_scoring();
    std::vector<float> scratch;
    queries = prepared_rows(metric_, queries, n, dim_, scratch);
    const std::uint64_t block = block_size();
    detail::Progress progress(hook, n);
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0) {
        progress.finish();
        return results;
    }
    // Lists are chosen block by block, but several blocks are scanned
    // together: the more queries a scan pass holds, the more of them share a
    // list while it is in cache. The probes of a pass stay within 16 MiB.
    const std::uint64_t blocks_per_pass =
        std::clamp<std::uint64_t>((std::uint64_t{16} << 20) / (block * nprobe_ * sizeof(Probe)), 1, 16);
    const std::uint64_t pass = block * blocks_per_pass;
    std::vector<Probe> probes(std::min(pass, n) * nprobe_);
    for (std::uint64_t s = 0; s < n; s += pass) {
        const std::uint64_t f = std::min(pass, n - s);
        const float* qs = queries.data() + s * dim_;
        for (std::uint64_t b = 0; b < f; b += block) {
            progress.poll();
            coarse_batch(qs + b * dim_, std::min(block, f - b), probes.data() + b * nprobe_, &progress);
        }
        // The grouped products would cover whole lists: with a filter, scans
        // that read only allowed entries do less.
        if (!pq_ && k != 0 && filter == nullptr && grouping_pays(probes.data(), f, k)) {
            scan_block_grouped(qs, f, probes.data(), k, results.data() + s, progress);
            continue;
        }
        const std::vector<std::uint32_t> order = by_first_list(probes.data(), f, nprobe_, nlist_);
        if (reads_inner_tables() && k != 0) {
            scan_sharing_tables(qs, f, probes.data(), order, k, filter, results.data() + s, progress);
            continue;
        }
        detail::parallel_for(f, [&](std::uint64_t r) {
            const std::uint64_t i = order[r];
            results[s + i] = scan(std::span<const float>(qs + i * dim_, dim_),
                                  std::span<const Probe>(probes.data() + i * nprobe_, nprobe_), k, filter);
            progress.advance(1);
        }, &progress);
    }
    progress.finish();
    return results;
}

// Four queries share the pass over the codebook that builds their
// inner-product tables; each is then scanned on its own.
void IVFIndex::scan_sharing_tables(const float* queries, std::uint64_t n, const Probe* probes,
                                   const std::vector<std::uint32_t>& order, std::uint64_t k,
                                   const SlotFilter* filter, std::vector<Neighbor>* results,
                                   detail::Progress& progress) const {
    const std::uint64_t table_size = pq_->table_size();
    detail::parallel_for((n + 3) / 4, [&](std::uint64_t g) {
        const std::uint64_t first = 4 * g, count = std::min<std::uint64_t>(4, n - first);
        thread_local std::vector<float> tls_tables;
        std::vector<float>& tables = tls_tables;
        tables.resize(4 * table_size);
        const float* xs[4];
        float* outs[4];
        for (std::uint64_t q = 0; q < count; ++q) {
            xs[q] = queries + order[first + q] * dim_;
            outs[q] = tables.data() + q * table_size;
        }
        pq_->compute_inner_tables(xs, static_cast<int>(count), outs);
        for (std::uint64_t q = 0; q < count; ++q) {
            const std::uint64_t i = order[first + q];
            results[i] = scan_with(std::span<const float>(queries + i * dim_, dim_),
                                   std::span<const Probe>(probes + i * nprobe_, nprobe_), k, nullptr, outs[q],
                                   filter);
        }
        progress.advance(count);
    }, &progress);
}

// Matrix products pay once lists are shared (on average four queries per list)
// and long enough for the bounds to rule out most entries. With one or two
// lists per query, scans in list order already find most of what they read in
// cache, and the products and bounds would only add work.
bool IVFIndex::grouping_pays(const Probe* probes, std::uint64_t n, std::uint64_t k) const {
    if (nprobe_ <= 2 || n * nprobe_ < 4 * nlist_) return false;
    std::uint64_t entries = 0;
    for (std::uint64_t p = 0; p < n * nprobe_; ++p) entries += entries_of(*this, probes[p]);
    return entries / n / 16 >= k;
}

// Raw lists probed by several queries of a block are read once: one matrix
// product per list gives <x, q> for every (entry, query) pair, hence a lower
// bound of each entry's kernel distance (DistanceBounds, or InnerProductBounds
// for ip and cosine). The scan then computes exactly only the entries whose
// lower bound is below its threshold, and so keeps exactly the candidates,
// ties and all, that a full scan would keep.
void IVFIndex::scan_block_grouped(const float* queries, std::uint64_t n, const Probe* probes, std::uint64_t k,
                                  std::vector<Neighbor>* results, detail::Progress& progress) const {
    const std::uint64_t d = dim_;
    std::vector<float> q_norm(n), q_root(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        q_norm[i] = squared_norm_avx2(queries + i * d, d);
        q_root[i] = std::sqrt(q_norm[i]);
    }
    for (std::uint64_t start = 0; start < n;) {
        const SubBlock sb = next_sub_block(*this, probes, start, n);
        const ListGroups groups = group_probes(*this, probes, sb);
        const std::vector<float> bounds = entry_bounds(*this, sb, groups, list_dots(*this, queries, sb, groups, progress),
                                                       q_norm.data(), q_root.data(), progress);
        const std::uint64_t first = sb.start * nprobe_;
        const std::vector<std::uint32_t> order = by_first_list(probes + first, sb.end - sb.start, nprobe_, nlist_);
        detail::parallel_for(sb.end - sb.start, [&](std::uint64_t item) {
            const std::uint64_t r = order[item], i = sb.start + r;
            std::vector<const float*> lower(nprobe_);
            for (std::uint64_t j = 0; j < nprobe_; ++j) lower[j] = bounds.data() + sb.offset[r * nprobe_ + j];
            results[i] = scan_with(std::span<const float>(queries + i * d, d),
                                   std::span<const Probe>(probes + i * nprobe_, nprobe_), k, lower.data(), nullptr,
                                   nullptr);
            progress.advance(1);
        }, &progress);
        start = sb.end;
    }
}

}  // namespace tessel
