#include <algorithm>
#include <cmath>

#include "engine/core/parallel.h"
#include "engine/core/prefetch.h"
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

// Lines fetched ahead per neighbour: all of a code row of up to a kilobyte,
// the head of an exact row (the hardware's stream prefetch takes the rest).
constexpr std::uint64_t kCodeLines = 16;
constexpr std::uint64_t kRowLines = 4;

// A walk's working lists: a query allocates nothing once its thread has run
// one of its size.
struct WalkLists {
    std::vector<Scored> frontier;  // a heap, nearest on top
    std::vector<Scored> kept;      // a heap, worst on top
    std::vector<Scored> spares;    // a heap, worst on top
    std::vector<std::uint32_t> fresh;
    std::vector<float> scores;
};

// What a query keeps between its walk and its answer.
struct QueryState {
    detail::ScalarCodes::Query coded;
    std::vector<std::uint32_t> starts;
    std::vector<Scored> found;
    std::vector<Scored> best;
};

}  // namespace

// Kept per thread, as one block: walks on one thread never overlap, and a
// thread-local of a shared library costs a lookup call on every access. The
// visited set grows to the largest graph the thread has walked.
struct HNSWIndex::WalkScratch {
    detail::VisitedSet visited;
    WalkLists lists;
    QueryState state;
};

HNSWIndex::WalkScratch& HNSWIndex::scratch_for_thread() {
    thread_local WalkScratch scratch;
    return scratch;
}

void HNSWIndex::prefetch(const Probe& probe, std::uint32_t slot) const noexcept {
    if (probe.coded != nullptr) {
        codes_.prefetch(slot, kCodeLines);
    } else {
        detail::prefetch_bytes(row(slot), dim_ * sizeof(float), kRowLines);
    }
}

void HNSWIndex::score_all(const Probe& probe, std::span<const std::uint32_t> slots, float* out) const noexcept {
    std::size_t i = 0;
    for (; i + 4 <= slots.size(); i += 4) score_x4(probe, slots.data() + i, out + i);
    if (i == slots.size()) return;
    // One to three left: a four-row call with the last repeated costs less
    // than single calls, and each of its rows is bit-identical to one.
    std::uint32_t last[4];
    for (std::size_t r = 0; r < 4; ++r) last[r] = slots[std::min(i + r, slots.size() - 1)];
    float d[4];
    score_x4(probe, last, d);
    for (std::size_t r = 0; i + r < slots.size(); ++r) out[i + r] = d[r];
}

std::uint32_t HNSWIndex::descend(const Probe& probe, std::uint32_t level) const {
    Scored best{score(probe, entry_), entry_};
    std::uint32_t members[kMaxM];
    float scores[kMaxM];
    for (std::uint32_t l = max_level_; l > level; --l) {
        bool moved = true;
        while (moved) {
            moved = false;
            const std::uint32_t* words = list_words(best.slot, l);
            const std::uint32_t count = detail::load_unaligned(words, 0);
            for (std::uint32_t i = 0; i < count; ++i) {
                members[i] = detail::load_unaligned(words, 1 + std::uint64_t{i});
                prefetch(probe, members[i]);
            }
            score_all(probe, std::span<const std::uint32_t>(members, count), scores);
            // In list order, as a step at a time would take them.
            for (std::uint32_t i = 0; i < count; ++i) {
                const Scored candidate{scores[i], members[i]};
                if (before(candidate, best)) {
                    best = candidate;
                    moved = true;
                }
            }
        }
    }
    return best.slot;
}

void HNSWIndex::bottom_starts(WalkScratch& scratch, const Probe& probe, std::uint64_t ef, std::vector<Scored>& found,
                              std::vector<std::uint32_t>& starts) const {
    starts.clear();
    if (max_level_ == 0) {
        starts.push_back(entry_);
        return;
    }
    // A single greedy path through level 1 stops in whichever cluster of the
    // data holds its nearest local minimum: on a million clustered vectors,
    // one query in thirty ends in a cluster other than its own, where a
    // bottom walk of the usual lengths finds none of its neighbours. A list
    // an eighth as long at level 1, whose lists are half as long as the
    // bottom's, costs little beside the bottom walk, sees the clusters
    // around the query, and the bottom walk starts from all it kept. Below
    // ef 16 it is a list of one: the walks that short lists serve stay as
    // cheap as a greedy step.
    walk_level(scratch, probe, descend(probe, 1), 1, std::max<std::uint64_t>(ef / 8, 1), Admit::All, nullptr, found);
    for (const Scored& c : found) starts.push_back(c.slot);
}

void HNSWIndex::walk_level(WalkScratch& scratch, const Probe& probe, std::span<const std::uint32_t> starts,
                           std::uint32_t level,
                           std::uint64_t ef, Admit admit, const SlotFilter* filter, std::vector<Scored>& out,
                           std::uint64_t spare) const {
    detail::VisitedSet& visited = scratch.visited;
    visited.begin(levels_.size());
    // Without deletions or a filter every node is admitted: the deleted bits
    // would cost a cache miss per node met on a large graph.
    const bool checked = admit == Admit::Live && (filter != nullptr || id_map_.deleted_count() != 0);
    const auto admitted = [&](std::uint32_t slot) {
        if (!checked) return true;
        return !id_map_.is_deleted(slot) && (filter == nullptr || filter->allows(slot));
    };
    WalkLists& lists = scratch.lists;
    std::vector<Scored>& frontier = lists.frontier;
    std::vector<Scored>& kept = lists.kept;
    std::vector<Scored>& spares = lists.spares;
    std::vector<std::uint32_t>& fresh = lists.fresh;
    std::vector<float>& scores = lists.scores;
    frontier.clear();
    kept.clear();
    spares.clear();
    // The operations of a priority queue, spelled out on vectors that outlive the walk.
    const auto push = [](std::vector<Scored>& heap, const Scored& c, auto order) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), order);
    };
    const auto pop = [](std::vector<Scored>& heap, auto order) {
        std::pop_heap(heap.begin(), heap.end(), order);
        heap.pop_back();
    };
    scores.resize(starts.size());
    score_all(probe, starts, scores.data());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Scored first{scores[i], starts[i]};
        if (!visited.insert(first.slot)) continue;
        push(frontier, first, Worse{});
        if (admitted(first.slot)) push(kept, first, Better{});
    }

    // `c` is admitted, and not (or no longer) in the list.
    const auto keep_spare = [&](const Scored& c) {
        if (spares.size() < spare) {
            push(spares, c, Better{});
        } else if (before(c, spares.front())) {
            pop(spares, Better{});
            push(spares, c, Better{});
        }
    };
    const auto offer = [&](const Scored& c) {
        if (kept.size() >= ef && !before(c, kept.front())) {
            if (spare != 0 && admitted(c.slot)) keep_spare(c);
            return;
        }
        push(frontier, c, Worse{});
        if (!admitted(c.slot)) return;
        push(kept, c, Better{});
        if (kept.size() > ef) {
            const Scored out_of_list = kept.front();
            pop(kept, Better{});
            if (spare != 0) keep_spare(out_of_list);
        }
    };
    while (!frontier.empty()) {
        const Scored current = frontier.front();
        if (kept.size() >= ef && !before(current, kept.front())) break;
        pop(frontier, Worse{});
        // The list most likely walked next: its miss overlaps this step's.
        if (!frontier.empty()) __builtin_prefetch(list_words(frontier.front().slot, level));
        const std::uint32_t* words = list_words(current.slot, level);
        const std::uint32_t count = detail::load_unaligned(words, 0);
        fresh.resize(count);
        std::size_t unseen = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t next = detail::load_unaligned(words, 1 + std::uint64_t{i});
            fresh[unseen] = next;
            unseen += visited.insert(next) ? 1 : 0;
        }
        fresh.resize(unseen);
        for (const std::uint32_t next : fresh) prefetch(probe, next);
        scores.resize(fresh.size());
        score_all(probe, fresh, scores.data());
        for (std::size_t i = 0; i < fresh.size(); ++i) offer({scores[i], fresh[i]});
    }
    out.resize(kept.size());
    for (std::size_t j = out.size(); j-- > 0;) {
        out[j] = kept.front();
        pop(kept, Better{});
    }
    out.insert(out.end(), spares.begin(), spares.end());
}

void HNSWIndex::rerank(const float* q, std::vector<Scored>& found) const {
    detail::measure_rows(
        metric_, q, dim_, found.size(), [&](std::size_t i) { return row(found[i].slot); },
        [&](std::size_t i, float d) { found[i].distance = d; }, [](std::size_t) {});
    std::sort(found.begin(), found.end(), before);
}

void HNSWIndex::rerank_bounded(const float* q, const detail::ScalarCodes::Query& coded, std::uint64_t k,
                               std::vector<Scored>& found, std::vector<Scored>& best) const {
    const detail::CodedL2Cut cut(dim_, coded);
    const auto behind = [&](const Scored& c, float kth) { return cut.behind(c.distance, codes_.error(c.slot), kth); };
    // Measured in coded order, so that the k-th exact distance is soon
    // near its final value; a candidate that provably measures behind the
    // k-th is skipped. The kept k are those a full measurement would keep.
    std::sort(found.begin(), found.end(), before);
    best.clear();
    const auto keep = [&](const Scored& c) {
        if (best.size() < k) {
            best.push_back(c);
            std::push_heap(best.begin(), best.end(), Better{});
        } else if (before(c, best.front())) {
            std::pop_heap(best.begin(), best.end(), Better{});
            best.back() = c;
            std::push_heap(best.begin(), best.end(), Better{});
        }
    };
    std::uint32_t group[4];
    std::size_t grouped = 0;
    const auto measure_group = [&] {
        for (std::size_t r = grouped; r < 4; ++r) group[r] = group[grouped - 1];
        const float* rows[4] = {row(group[0]), row(group[1]), row(group[2]), row(group[3])};
        float d[4];
        metric_distance_x4(metric_, q, rows, dim_, d);
        for (std::size_t r = 0; r < grouped; ++r) keep({d[r], group[r]});
        grouped = 0;
    };
    for (const Scored& c : found) {
        if (best.size() == k && behind(c, best.front().distance)) continue;
        group[grouped++] = c.slot;
        // A group closes early where it completes the first k: the cut
        // applies from the next candidate on.
        if (grouped == 4 || (best.size() < k && best.size() + grouped == k)) measure_group();
    }
    if (grouped != 0) measure_group();
    std::sort_heap(best.begin(), best.end(), Better{});
    found.swap(best);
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
    const std::uint64_t available = filter != nullptr ? std::min(filter->allowed(), size()) : size();
    const auto allowed = static_cast<double>(available);
    const auto scan = [&] {
        detail::BoundedTopK<detail::Ranked, decltype(detail::ranks_before)> best(k);
        detail::scan_rows(metric_, q, vectors_.data(), dim_, id_map_, filter,
                          [&](float d, std::uint64_t slot) { best.offer({d, slot}); });
        for (const detail::Ranked& c : best.take_sorted()) result.push_back({id_map_.id_of(c.slot), c.distance});
        return result;
    };
    if (ef >= size() || (filter != nullptr && allowed * allowed <= static_cast<double>(ef) * static_cast<double>(m_) * live)) {
        return scan();
    }
    WalkScratch& scratch = scratch_for_thread();
    QueryState& state = scratch.state;
    codes_.prepare(metric_, q, state.coded);
    const Probe probe{q, &state.coded};
    std::vector<Scored>& found = state.found;
    // k spares: a true neighbour that coded distances ranked just behind the
    // list still reaches the exact re-rank (with ef = k there is no slack
    // inside the list at all).
    bottom_starts(scratch, probe, ef, found, state.starts);
    walk_level(scratch, probe, state.starts, 0, ef, Admit::Live, filter, found, k);
    // Fewer hits than asked for, while more may be live and allowed: the
    // walk met every node its starts reach. Many equal vectors leave such
    // islands (the rule links each to the lowest slots among its equals),
    // and so can removals and filters; the scan then finds every hit there is.
    if (found.size() < std::min(k, available)) return scan();
    // Only the 2k best by coded distance are candidates: past those, coded
    // distances lie far enough behind the k-th that no exact one overtakes it.
    const std::size_t measured = static_cast<std::size_t>(std::min<std::uint64_t>(found.size(), 2 * k));
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(measured), found.end(), before);
    found.resize(measured);
    if (metric_ == Metric::L2) {
        rerank_bounded(q, state.coded, k, found, state.best);
    } else {
        rerank(q, found);
    }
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
        WalkScratch& walk = scratch_for_thread();
        QueryState& state = walk.state;
        codes_.prepare(metric_, q, state.coded);
        const Probe probe{q, &state.coded};
        std::vector<Scored>& found = state.found;
        bottom_starts(walk, probe, ef_search_, found, state.starts);
        // Doubled until at most half the list lies within the radius, so that
        // the walk has looked well beyond its last hit, or until the walk
        // found fewer than it could hold (it ran out of graph). A list as long
        // as the live vectors is a scan of them all.
        for (std::uint64_t ef = ef_search_; ef < size(); ef *= 2) {
            walk_level(walk, probe, state.starts, 0, ef, Admit::Live, nullptr, found);
            rerank(q, found);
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
