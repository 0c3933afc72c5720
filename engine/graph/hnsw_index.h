#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/stored_array.h"
#include "engine/core/unaligned.h"
#include "engine/index/id_map.h"
#include "engine/index/index.h"
#include "engine/quant/scalar_codes.h"

namespace tessel {

// Hierarchical navigable small-world graph over exact vectors (normalised for
// Cosine, as Flat stores them). Distances are Flat's, from the same kernels,
// so a vector the walk finds is reported at exactly its Flat distance.
//
// Queries walk on eight-bit codes of the vectors (detail::ScalarCodes), a
// quarter of the bytes per node visited, scored by integer products with the
// query's weights, then measure the 2k best-coded of the walk's final list
// (and its k spares) exactly and rank them by those distances; for L2, in
// coded order, skipping those whose codes prove them farther than the k-th
// measured so far (detail::CodedL2Cut), which keeps the same k. A range
// search measures its whole list. The codes are derived from the
// vectors alone and rebuilt when a file is loaded; files do not hold them.
// Construction walks on the codes too, then measures its list exactly before
// choosing neighbours: the choice compares distances between stored vectors,
// which the codes would blur. The codes, and so the graph, depend on the rows
// and on the calls that added them, never on the threads.
//
// Level-0 lists are filled: after the heuristic has chosen, a list with room
// left takes the nearest candidates it passed over (a new row's list up to M,
// a pruned one up to 3M/2 of its 2M).
//
// Layout: the vectors, slot s at s * dim; level 0 as one fixed-stride array of
// 32-bit words, slot s owning words [s * (1 + 2M), (s + 1) * (1 + 2M)): a count,
// then up to 2M neighbour slots; the levels above in a side array, a node of
// level L owning L records of (1 + M) words (count, then up to M slots), its
// records found through an offset per slot derived from the levels. A mapped
// file serves the vectors and level 0 in place; both may sit at any byte
// offset, so level 0 is read a word at a time through memcpy.
//
// Levels: slot s gets floor(-ln(u) / ln(M)) (at most kMaxLevel), u in (0, 1]
// drawn from a hash of (seed, s). It depends on nothing but the seed and the slot, so
// it is the same whichever call added the row, and whatever the threads.
//
// Construction is batch-synchronous: rows join in rounds, every row of a
// round searching the graph as it stood before the round (read-only, in
// parallel), then their edges land in a fixed order (reverse links grouped by
// target, each target's group in row order). The graph, and with it the file
// and every answer, is the same at any thread count.
//
// Removal marks slots deleted: they stay in the graph, still route walks, and
// never appear in results.
//
// Threads: const operations may run concurrently; add/remove/set_ef_search
// need exclusive use.
class HNSWIndex : public Index {
public:
    static constexpr std::uint64_t kMinM = 2;
    static constexpr std::uint64_t kMaxM = 256;
    static constexpr std::uint64_t kMaxEf = (std::uint64_t{1} << 31) - 1;
    static constexpr std::uint32_t kMaxLevel = 30;
    // The entry point of an empty graph.
    static constexpr std::uint32_t kNoNode = 0xffffffffu;

    // Throws std::invalid_argument for dim 0, M outside [2, 256],
    // ef_construction or ef_search outside [1, 2^31), in that order. Without
    // a seed one is drawn from std::random_device and kept (files carry it).
    HNSWIndex(std::uint64_t dim, std::uint64_t m = 16, std::uint64_t ef_construction = 200,
              std::uint64_t ef_search = 64, bool custom_ids = false, Metric metric = Metric::L2,
              std::optional<std::uint32_t> seed = std::nullopt);

    void add(std::span<const float> vector) override;
    // Polls `hook` between rounds; a stop puts back every list it changed and
    // drops the new rows.
    void add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                   ProgressHook* hook = nullptr) override;
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k) const override;
    // Only allowed live vectors are returned; the walk goes on until it holds
    // ef = max(k, ef_search) of them or runs out of graph. A filter that
    // allows few vectors (few against the walk's expected cost), or an ef of
    // at least the live count, is answered by an exact scan instead.
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k,
                                const SlotFilter* filter) const override;
    // Row i equals query(row i), at any thread count.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook = nullptr) const override;
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook,
                                                   const SlotFilter* filter) const override;
    // Approximate: a walk whose result list doubles (from ef_search) until at
    // most half of it lies within the radius (its worst entries lie beyond) or
    // the walk has run out of graph; the hits are the list's entries within
    // the radius. A list that would reach the live count becomes an exact scan.
    RangeHits range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                std::uint64_t max_hits = kMaxRangeHits, ProgressHook* hook = nullptr) const override;
    SlotFilter filter_ids(std::span<const std::int64_t> ids) const override { return id_map_.filter_ids(ids); }
    SlotFilter filter_mask(std::span<const std::uint8_t> mask) const override { return id_map_.filter_mask(mask); }
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    std::optional<std::int64_t> get_vectors(std::span<const std::int64_t> ids,
                                            std::vector<float>& out) const override;
    // Always format version 3, whatever the metric.
    void save(std::ostream& out) const override;
    std::uint32_t format_version() const noexcept override;
    // Same dimension, metric, M, ef settings and seed.
    std::unique_ptr<Index> empty_copy(bool custom_ids) const override;
    std::uint64_t slots() const override { return id_map_.slots(); }
    bool custom_ids() const override { return id_map_.custom_ids(); }
    std::uint64_t size() const override { return id_map_.live(); }
    std::uint64_t dim() const override { return dim_; }
    Metric metric() const noexcept override { return metric_; }

    std::uint64_t m() const noexcept { return m_; }
    std::uint64_t ef_construction() const noexcept { return ef_construction_; }
    std::uint64_t ef_search() const noexcept { return ef_search_; }
    // Throws std::invalid_argument outside [1, 2^31).
    void set_ef_search(std::uint64_t ef);
    std::uint32_t seed() const noexcept { return seed_; }
    std::uint32_t entry_point() const noexcept { return entry_; }
    std::uint32_t max_level() const noexcept { return max_level_; }
    std::uint32_t level_of(std::uint64_t slot) const noexcept { return levels_[slot]; }
    // The neighbour slots of `slot` at `level` (at most level_of(slot)).
    std::vector<std::uint32_t> neighbours(std::uint64_t slot, std::uint32_t level) const;

    // Reads the body that follows the file header (version 3 only).
    static std::unique_ptr<HNSWIndex> load_body(std::istream& in, std::uint32_t version, Metric metric);

    // One candidate of a walk or a neighbour selection.
    struct Scored {
        float distance;
        std::uint32_t slot;
    };

private:
    // An old list as it was before an add changed it, to put back on a stop.
    struct SavedList {
        std::uint64_t slot;
        std::uint32_t level;
        std::vector<std::uint32_t> words;
    };
    // A thread's visited set and working lists, kept across its walks.
    struct WalkScratch;
    static WalkScratch& scratch_for_thread();
    // Which vectors a walk's result list may hold.
    enum class Admit { All, Live };
    // What a walk scores slots against: the prepared query `q` exactly, or,
    // with `coded`, its folding into the codes' space.
    struct Probe {
        const float* q;
        const detail::ScalarCodes::Query* coded = nullptr;
    };

    std::uint64_t level0_stride() const noexcept { return 1 + 2 * m_; }
    std::uint64_t upper_stride() const noexcept { return 1 + m_; }
    const float* row(std::uint64_t slot) const noexcept { return vectors_.data() + slot * dim_; }
    float distance(const float* q, std::uint64_t slot) const noexcept;
    float score(const Probe& probe, std::uint32_t slot) const noexcept;
    void score_x4(const Probe& probe, const std::uint32_t slots[4], float out[4]) const noexcept;
    // score() of every slot, four at a time, into out.
    void score_all(const Probe& probe, std::span<const std::uint32_t> slots, float* out) const noexcept;
    // Asks for the bytes that scoring `slot` will read.
    void prefetch(const Probe& probe, std::uint32_t slot) const noexcept;
    // Replaces the walk's scores in `found` by exact distances to `q` and
    // sorts it by them, then by slot.
    void rerank(const float* q, std::vector<Scored>& found) const;
    // The k of `found` (scored by codes, L2) that rerank() would put first,
    // into `found`, best first; rows whose codes prove them farther than
    // the k-th measured so far are not measured. `best` is scratch.
    void rerank_bounded(const float* q, const detail::ScalarCodes::Query& coded, std::uint64_t k,
                        std::vector<Scored>& found, std::vector<Scored>& best) const;
    // Where a list's words start: level 0 in level0_, above in upper_.
    // Inline, with the two below: a walk asks for every list it expands.
    const std::uint32_t* list_words(std::uint64_t slot, std::uint32_t level) const noexcept {
        if (level == 0) return level0_.data() + slot * level0_stride();
        return upper_.data() + upper_offset_[slot] + (level - 1) * upper_stride();
    }
    std::uint32_t* mutable_list(std::uint64_t slot, std::uint32_t level) noexcept;
    // Offsets of every slot's upper records, from levels_.
    void rebuild_upper_offsets();
    std::uint32_t list_size(std::uint64_t slot, std::uint32_t level) const noexcept {
        return detail::load_unaligned(list_words(slot, level), 0);
    }
    std::uint32_t list_entry(std::uint64_t slot, std::uint32_t level, std::uint32_t i) const noexcept {
        return detail::load_unaligned(list_words(slot, level), 1 + std::uint64_t{i});
    }
    // Greedy descent from the entry point through the levels above `level`:
    // the node the walk at `level` starts from.
    std::uint32_t descend(const Probe& probe, std::uint32_t level) const;
    // Where a query's walk of the bottom level for a list of `ef` starts:
    // into `starts`, the best max(ef / 8, 1) nodes of a walk of level 1 that
    // begins where the greedy descent to level 1 ends (the entry point alone
    // in a graph of one level). `found` is scratch.
    void bottom_starts(WalkScratch& scratch, const Probe& probe, std::uint64_t ef, std::vector<Scored>& found,
                       std::vector<std::uint32_t>& starts) const;
    // Beam search of one level from `starts` (the first node of each slot
    // counts; repeats are ignored): the best `ef` nodes that `admit`
    // (and `filter`, when given) let into the result list, best first by
    // (distance, slot), into `out`; then, in no order, the best `spare` of
    // those admitted that missed the list or were pushed out of it. Spares
    // change nothing in the walk: they give a re-rank by exact distances the
    // candidates that coded distances placed just behind the list.
    // `scratch` is this thread's (scratch_for_thread()).
    void walk_level(WalkScratch& scratch, const Probe& probe, std::uint32_t start, std::uint32_t level,
                    std::uint64_t ef, Admit admit, const SlotFilter* filter, std::vector<Scored>& out,
                    std::uint64_t spare = 0) const {
        walk_level(scratch, probe, std::span<const std::uint32_t>(&start, 1), level, ef, admit, filter, out, spare);
    }
    void walk_level(WalkScratch& scratch, const Probe& probe, std::span<const std::uint32_t> starts, std::uint32_t level,
                    std::uint64_t ef, Admit admit, const SlotFilter* filter, std::vector<Scored>& out,
                    std::uint64_t spare = 0) const;
    std::vector<Neighbor> search_prepared(const float* q, std::uint64_t k, const SlotFilter* filter) const;
    // Insert rows [first, last), whose vectors, levels and empty lists are in
    // place, in rounds; every old list changed is recorded first in `undo`.
    void link_rows(std::uint64_t first, std::uint64_t last, detail::Progress& progress, std::vector<SavedList>& undo);
    // Writes a list of `level`: count, then the slots.
    void set_list(std::uint64_t slot, std::uint32_t level, std::span<const std::uint32_t> members);

    std::uint64_t dim_;
    Metric metric_;
    std::uint64_t m_;
    std::uint64_t ef_construction_;
    std::uint64_t ef_search_;
    std::uint32_t seed_;
    std::uint32_t entry_ = kNoNode;
    std::uint32_t max_level_ = 0;
    // Read at random by every walk; views of the file when mapped. Owned,
    // they sit in huge pages where the system grants them: a walk's reads
    // jump across the whole array, and with 4 KiB pages nearly every one of
    // them would miss the TLB as well.
    detail::StoredArray<float, detail::LargePageAllocator<float>> vectors_;
    detail::StoredArray<std::uint32_t, detail::LargePageAllocator<std::uint32_t>> level0_;
    std::vector<std::uint8_t> levels_;
    // upper_offset_[s]: first word of slot s's level-1 record in upper_.
    std::vector<std::uint64_t> upper_offset_;
    std::vector<std::uint32_t> upper_;
    // The codes of every slot's vector, deleted ones too.
    detail::ScalarCodes codes_;
    detail::IdMap id_map_;
};

namespace detail {

// The level of `slot` under `seed` for a graph of this M (see HNSWIndex).
std::uint32_t hnsw_level(std::uint32_t seed, std::uint64_t slot, std::uint64_t m) noexcept;

// The neighbour-selection heuristic: `candidates`, sorted by (distance to the
// base, slot), are taken in order, and one is kept unless a kept one lies
// strictly nearer to it than the base does; at most `count` are kept, in
// candidate order. `between(a, b)` is the distance of two candidate slots.
template <class Between>
std::vector<std::uint32_t> select_neighbours(std::span<const HNSWIndex::Scored> candidates, std::uint64_t count,
                                             Between between) {
    std::vector<std::uint32_t> kept;
    for (const HNSWIndex::Scored& c : candidates) {
        if (kept.size() >= count) break;
        bool diverse = true;
        for (const std::uint32_t other : kept) {
            if (between(c.slot, other) < c.distance) {
                diverse = false;
                break;
            }
        }
        if (diverse) kept.push_back(c.slot);
    }
    return kept;
}

}  // namespace detail

}  // namespace tessel
