#include <algorithm>
#include <cmath>
#include <queue>

#include "engine/core/parallel.h"
#include "engine/core/top_k.h"
#include "engine/graph/hnsw_index.h"
#include "engine/graph/visited_set.h"
#include "engine/index/ranking.h"
#include "engine/index/row_scan.h"

namespace tessel {
namespace {

using Scored = HNSWIndex::Scored;

// (distance, slot) with NaN after every number, as exact searches order.
bool before(const Scored& a, const Scored& b) noexcept {
    return detail::ranks_before({a.distance, a.slot}, {b.distance, b.slot});
}

struct Worse {
    bool operator()(const Scored& a, const Scored& b) const noexcept { return before(b, a); }
};
struct Better {
    bool operator()(const Scored& a, const Scored& b) const noexcept { return before(a, b); }
};

// Neighbours of one node are scored four at a time, each bit-identical to a
// single kernel call.
constexpr std::uint32_t kPrefetchLines = 4;

void prefetch_row(const float* row, std::uint64_t dim) noexcept {
    const char* p = reinterpret_cast<const char*>(row);
    const std::uint64_t lines = std::min<std::uint64_t>(kPrefetchLines, (dim * sizeof(float) + 63) / 64);
    for (std::uint64_t i = 0; i < lines; ++i) __builtin_prefetch(p + 64 * i);
}

}  // namespace

namespace detail {

VisitedSet& visited_for_thread() {
    thread_local VisitedSet set;
    return set;
}

}  // namespace detail

std::uint32_t HNSWIndex::descend(const float* q, std::uint32_t level) const {
    Scored best{distance(q, entry_), entry_};
    for (std::uint32_t l = max_level_; l > level; --l) {
        bool moved = true;
        while (moved) {
            moved = false;
            const std::uint32_t current = best.slot;
            const std::uint32_t count = list_size(current, l);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t next = list_entry(current, l, i);
                const Scored candidate{distance(q, next), next};
                if (before(candidate, best)) {
                    best = candidate;
                    moved = true;
                }
            }
        }
    }
    return best.slot;
}

void HNSWIndex::walk_level(const float* q, std::uint32_t start, std::uint32_t level, std::uint64_t ef, Admit admit,
                           const SlotFilter* filter, std::vector<Scored>& out) const {
    detail::VisitedSet& visited = detail::visited_for_thread();
    visited.begin(levels_.size());
    const auto admitted = [&](std::uint32_t slot) {
        if (admit == Admit::All) return true;
        return !id_map_.is_deleted(slot) && (filter == nullptr || filter->allows(slot));
    };
    std::priority_queue<Scored, std::vector<Scored>, Worse> frontier;  // nearest on top
    std::priority_queue<Scored, std::vector<Scored>, Better> kept;     // worst on top
    const Scored first{distance(q, start), start};
    visited.insert(start);
    frontier.push(first);
    if (admitted(start)) kept.push(first);

    std::vector<std::uint32_t> fresh;
    fresh.reserve(2 * m_);
    const auto offer = [&](const Scored& c) {
        if (kept.size() >= ef && !before(c, kept.top())) return;
        frontier.push(c);
        if (!admitted(c.slot)) return;
        kept.push(c);
        if (kept.size() > ef) kept.pop();
    };
    while (!frontier.empty()) {
        const Scored current = frontier.top();
        if (kept.size() >= ef && !before(current, kept.top())) break;
        frontier.pop();
        const std::uint32_t count = list_size(current.slot, level);
        fresh.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t next = list_entry(current.slot, level, i);
            if (!visited.insert(next)) continue;
            prefetch_row(row(next), dim_);
            fresh.push_back(next);
        }
        std::size_t i = 0;
        for (; i + 4 <= fresh.size(); i += 4) {
            const float* rows[4] = {row(fresh[i]), row(fresh[i + 1]), row(fresh[i + 2]), row(fresh[i + 3])};
            float d[4];
            metric_distance_x4(metric_, q, rows, dim_, d);
            for (int r = 0; r < 4; ++r) offer({d[r], fresh[i + static_cast<std::size_t>(r)]});
        }
        for (; i < fresh.size(); ++i) offer({distance(q, fresh[i]), fresh[i]});
    }
    out.resize(kept.size());
    for (std::size_t j = out.size(); j-- > 0;) {
        out[j] = kept.top();
        kept.pop();
    }
}

std::vector<Neighbor> HNSWIndex::query(std::span<const float> query, std::uint64_t k) const {
    return HNSWIndex::query(query, k, nullptr);
}

std::vector<Neighbor> HNSWIndex::query(std::span<const float> query, std::uint64_t k,
                                       const SlotFilter* filter) const {
    std::vector<float> scratch;
    return search_prepared(prepared_rows(metric_, query, 1, dim_, scratch).data(), k, filter);
}

std::vector<Neighbor> HNSWIndex::search_prepared(const float* q, std::uint64_t k, const SlotFilter* filter) const {
    std::vector<Neighbor> result;
    if (k == 0 || size() == 0) return result;
    const std::uint64_t ef = std::max(ef_search_, k);
    const double live = static_cast<double>(size());
    // A walk that admits a fraction f of what it meets scores about ef * M / f
    // vectors before it holds ef of them; an exact scan of the allowed ones
    // scores allowed = f * live. The scan wins below allowed^2 = ef * M * live,
    // and is exact. A walk asked for every live vector would score them all
    // anyway, and might miss one that no link leads to.
    const double allowed = filter != nullptr ? static_cast<double>(std::min(filter->allowed(), size())) : live;
    if (ef >= size() || (filter != nullptr && allowed * allowed <= static_cast<double>(ef) * static_cast<double>(m_) * live)) {
        detail::BoundedTopK<detail::Ranked, decltype(detail::ranks_before)> best(k);
        detail::scan_rows(metric_, q, vectors_.data(), dim_, id_map_, filter,
                          [&](float d, std::uint64_t slot) { best.offer({d, slot}); });
        for (const detail::Ranked& c : best.take_sorted()) result.push_back({id_map_.id_of(c.slot), c.distance});
        return result;
    }
    std::vector<Scored> found;
    walk_level(q, descend(q, 0), 0, ef, Admit::Live, filter, found);
    const std::size_t keep = std::min<std::size_t>(k, found.size());
    result.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) result.push_back({id_map_.id_of(found[i].slot), found[i].distance});
    return result;
}

std::vector<std::vector<Neighbor>> HNSWIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                          std::uint64_t k, ProgressHook* hook) const {
    return HNSWIndex::query_batch(queries, n, k, hook, nullptr);
}

std::vector<std::vector<Neighbor>> HNSWIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                          std::uint64_t k, ProgressHook* hook,
                                                          const SlotFilter* filter) const {
    detail::Progress progress(hook, n);
    std::vector<std::vector<Neighbor>> results(n);
    std::vector<float> scratch;
    const float* prepared = prepared_rows(metric_, queries, n, dim_, scratch).data();
    detail::parallel_for(n, [&](std::uint64_t i) {
        results[i] = search_prepared(prepared + i * dim_, k, filter);
        progress.advance(1);
    }, &progress);
    progress.finish();
    return results;
}

RangeHits HNSWIndex::range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                       std::uint64_t max_hits, ProgressHook* hook) const {
    detail::check_radius(radius);
    std::vector<float> scratch;
    const float* prepared = prepared_rows(metric_, queries, n, dim_, scratch).data();
    return detail::range_batch(n, radius, max_hits, id_map_, hook, [&](std::uint64_t i, detail::RangeCollector& out) {
        if (size() == 0) return;
        const float* q = prepared + i * dim_;
        const std::uint32_t start = descend(q, 0);
        std::vector<Scored> found;
        // Doubled until at most half the list lies within the radius, so that
        // the walk has looked well beyond its last hit, or until the walk
        // found fewer than it could hold (it ran out of graph). A list as long
        // as the live vectors is a scan of them all.
        for (std::uint64_t ef = ef_search_; ef < size(); ef *= 2) {
            walk_level(q, start, 0, ef, Admit::Live, nullptr, found);
            const auto hits = static_cast<std::uint64_t>(
                std::count_if(found.begin(), found.end(), [&](const Scored& c) { return out.accepts(c.distance); }));
            if (found.size() < ef || 2 * hits <= ef) {
                for (const Scored& hit : found) {
                    if (out.accepts(hit.distance)) out.keep(hit.distance, hit.slot);
                }
                return;
            }
        }
        detail::scan_rows(metric_, q, vectors_.data(), dim_, id_map_, nullptr, [&](float d, std::uint64_t slot) {
            if (out.accepts(d)) out.keep(d, slot);
        });
    });
}

}  // namespace tessel
