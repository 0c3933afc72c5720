#include <algorithm>
#include <stdexcept>

#include "engine/core/parallel.h"
#include "engine/core/sizes.h"
#include "engine/graph/hnsw_index.h"
#include "engine/index/ranking.h"

namespace tessel {
namespace {

using Scored = HNSWIndex::Scored;

// Rows that join the graph one at a time before rounds begin, and the share
// of the graph one round may add: a round's rows do not see each other, so a
// round stays small against the graph it searches.
constexpr std::uint64_t kRoundDivisor = 32;
constexpr std::uint64_t kMaxRound = 4096;

std::uint64_t round_size(std::uint64_t graph) noexcept {
    return std::clamp<std::uint64_t>(graph / kRoundDivisor, 1, kMaxRound);
}

// (distance, slot), NaN last: a strict weak order whatever the vectors hold.
bool nearer(const Scored& a, const Scored& b) noexcept {
    return detail::ranks_before({a.distance, a.slot}, {b.distance, b.slot});
}

// One reverse link to add: `source` (new) into the list of `target` (older)
// at `level`.
struct Link {
    std::uint32_t level;
    std::uint32_t target;
    std::uint32_t source;
};

// Tops `kept` up to `count` with the nearest of `candidates` (sorted, best
// first) that the heuristic passed over. Level 0 only: there the heuristic
// alone leaves about half of a list's room empty in spread-out data, and a
// walk finds the nearest rows sooner through the fuller lists.
void fill_from(std::span<const Scored> candidates, std::uint64_t count, std::vector<std::uint32_t>& kept) {
    // Candidates are distinct, so only the heuristic's choices can repeat one.
    const std::size_t chosen = kept.size();
    for (const Scored& c : candidates) {
        if (kept.size() >= count) break;
        const auto end = kept.begin() + static_cast<std::ptrdiff_t>(chosen);
        if (std::find(kept.begin(), end, c.slot) == end) kept.push_back(c.slot);
    }
}

}  // namespace

void HNSWIndex::add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                          ProgressHook* hook) {
    id_map_.check(n, ids);
    detail::Progress progress(hook, n);
    const std::uint64_t before = id_map_.slots();
    const std::uint32_t old_entry = entry_, old_max = max_level_;
    const std::uint64_t old_upper = upper_.size();
    std::vector<SavedList> undo;
    auto& rows = vectors_.own(vectors_.size() + data.size(), &progress);
    auto& level0 = level0_.own(level0_.size() + n * level0_stride(), &progress);
    try {
        rows.insert(rows.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n * dim_));
        if (metric_ == Metric::Cosine) {
            for (std::uint64_t i = 0; i < n; ++i) {
                float* r = &rows[(before + i) * dim_];
                normalize_into(r, dim_, r);
            }
        }
        level0.resize(level0.size() + n * level0_stride(), 0);
        for (std::uint64_t s = before; s < before + n; ++s) {
            const std::uint32_t level = detail::hnsw_level(seed_, s, m_);
            levels_.push_back(static_cast<std::uint8_t>(level));
            upper_offset_.push_back(upper_.size());
            upper_.resize(upper_.size() + level * upper_stride(), 0);
        }
        // Construction walks on the codes, so the new rows are coded first.
        codes_.reserve(before + n);
        codes_.extend(rows.data(), before + n);
        link_rows(before, before + n, progress, undo);
        progress.finish();
        id_map_.add(n, ids);
    } catch (...) {
        codes_.drop(rows.data(), before);
        // Old lists first, while the new rows' records still exist.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            std::copy(it->words.begin(), it->words.end(), mutable_list(it->slot, it->level));
        }
        rows.resize(before * dim_);
        level0.resize(before * level0_stride());
        levels_.resize(before);
        upper_offset_.resize(before);
        upper_.resize(old_upper);
        entry_ = old_entry;
        max_level_ = old_max;
        throw;
    }
}

void HNSWIndex::link_rows(std::uint64_t first, std::uint64_t last, detail::Progress& progress,
                          std::vector<SavedList>& undo) {
    const auto between = [&](std::uint32_t a, std::uint32_t b) { return distance(row(a), b); };
    // The first row ever becomes the entry point, with no links.
    if (entry_ == kNoNode && first < last) {
        entry_ = static_cast<std::uint32_t>(first);
        max_level_ = levels_[first];
        progress.advance(1);
        ++first;
    }
    // Per row of a round, its chosen neighbours at each of its levels.
    std::vector<std::vector<std::vector<std::uint32_t>>> chosen;
    std::vector<Link> links;
    std::vector<std::uint64_t> group_starts;
    // Per slot older than this call, one bit per level whose list `undo` holds.
    const std::uint64_t old_slots = first;
    std::vector<std::uint32_t> saved_mask(old_slots, 0);
    for (std::uint64_t begin = first; begin < last;) {
        progress.poll();
        const std::uint64_t count = std::min(round_size(begin), last - begin);
        chosen.assign(count, {});
        // Searches read the graph as it stood before the round; nothing
        // changes until every one of them is done.
        detail::parallel_for(count, [&](std::uint64_t i) {
            const std::uint64_t s = begin + i;
            const float* q = row(s);
            const std::uint32_t level = levels_[s];
            const std::uint32_t top = std::min(level, max_level_);
            auto& lists = chosen[i];
            lists.resize(top + 1);
            WalkScratch& scratch = scratch_for_thread();
            thread_local detail::ScalarCodes::Query coded;
            codes_.prepare(metric_, q, coded);
            const Probe probe{q, &coded};
            std::uint32_t start = descend(probe, top);
            std::vector<Scored> found;
            for (std::uint32_t l = top + 1; l-- > 0;) {
                walk_level(scratch, probe, start, l, ef_construction_, Admit::All, nullptr, found);
                // The heuristic compares exact distances between stored rows,
                // so the candidates it takes in order must be in exact order.
                rerank(q, found);
                lists[l] = detail::select_neighbours<decltype(between)>(found, m_, between);
                if (l == 0) fill_from(found, m_, lists[l]);
                if (!found.empty()) start = found.front().slot;
            }
        }, &progress);

        links.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto s = static_cast<std::uint32_t>(begin + i);
            for (std::uint32_t l = 0; l < chosen[i].size(); ++l) {
                set_list(s, l, chosen[i][l]);
                for (const std::uint32_t t : chosen[i][l]) links.push_back({l, t, s});
            }
        }
        // Grouped by target; each group keeps its sources in row order.
        std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
            return a.level != b.level ? a.level < b.level : a.target < b.target;
        });
        group_starts.clear();
        for (std::uint64_t j = 0; j < links.size(); ++j) {
            if (j != 0 && links[j].level == links[j - 1].level && links[j].target == links[j - 1].target) continue;
            group_starts.push_back(j);
            const Link& g = links[j];
            // Lists of rows of this call need no saving: a stop drops them.
            if (g.target < old_slots && (saved_mask[g.target] >> g.level & 1u) == 0) {
                saved_mask[g.target] |= std::uint32_t{1} << g.level;
                const std::uint32_t* words = list_words(g.target, g.level);
                const std::uint64_t stride = g.level == 0 ? level0_stride() : upper_stride();
                undo.push_back({g.target, g.level, std::vector<std::uint32_t>(words, words + stride)});
            }
        }
        group_starts.push_back(links.size());
        // Each group changes one list only, so groups run in any order.
        detail::parallel_for(group_starts.size() - 1, [&](std::uint64_t g) {
            const Link* from = links.data() + group_starts[g];
            const Link* to = links.data() + group_starts[g + 1];
            const std::uint32_t t = from->target, level = from->level;
            const std::uint64_t cap = level == 0 ? 2 * m_ : m_;
            std::vector<std::uint32_t> members = neighbours(t, level);
            for (const Link* link = from; link != to; ++link) members.push_back(link->source);
            if (members.size() > cap) {
                std::vector<Scored> scored;
                scored.reserve(members.size());
                for (const std::uint32_t x : members) scored.push_back({between(t, x), x});
                std::sort(scored.begin(), scored.end(), nearer);
                members = detail::select_neighbours<decltype(between)>(scored, cap, between);
                // Filled to three quarters of the cap only: the room left
                // takes the links of later rounds without a prune, the
                // costliest step of a build, and a walk reaches a given
                // recall as fast as through full lists.
                if (level == 0) fill_from(scored, cap - cap / 4, members);
            }
            set_list(t, level, members);
        }, &progress);

        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t s = begin + i;
            if (levels_[s] > max_level_) {
                max_level_ = levels_[s];
                entry_ = static_cast<std::uint32_t>(s);
            }
        }
        progress.advance(count);
        begin += count;
    }
}

}  // namespace tessel
