/*
 * Answers nearest-neighbour queries in two stages: a base index proposes more candidates than
 * asked for, then their distances are measured again on full float rows kept here, and the best k
 * survive. Base ids are used directly as row numbers in those floats and in the id map, so
 * additions must reach all three in the same order. Single and batched queries share the path from
 * candidate count through base to re-ranking, while range queries scan the kept rows without the
 * base. Saving and loading walk the same sequence of fields, with the whole base nested inside.
 */
#include "engine/refine/refine_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "engine/core/byte_format.h"
#include "engine/core/prefetch.h"
#include "engine/core/sizes.h"
#include "engine/index/ranking.h"
#include "engine/index/row_scan.h"

namespace tessel {
namespace {

using detail::saturating_mul;
using detail::Ranked;
using detail::ranks_before;

// Candidates are rows scattered over the whole array, so each one's first
// read misses cache. Four rows a kernel call keep four streams of reads in
// flight, and the next group's rows (up to kLinesPerRow lines each; the
// hardware streams the rest) are asked for before this group is measured.
constexpr std::size_t kRowsAhead = 4;
// With 64-byte cache lines this is 4096 bytes, the whole of a row of up to 1024 floats.
constexpr std::uint64_t kLinesPerRow = 64;

// rows[i].distance := the metric's distance from prepared query q to stored
// row rows[i].slot, each bit-identical to metric_distance.
void measure(Metric metric, const float* q, const float* stored, std::uint64_t d, std::span<Ranked> rows) noexcept {
    const std::size_t n = rows.size();
    const auto row = [&](std::size_t i) { return stored + rows[i].slot * d; };
    const auto fetch = [&](std::size_t from, std::size_t to) {
        // Clamping to n keeps the last groups from forming addresses for rows that are not in the
        // list. With n = 6, the call before the loop fetches 0 to 3, the callback for i = 0
        // fetches 4 and 5, and the one for i = 4 fetches nothing.
        for (std::size_t i = from; i < std::min(to, n); ++i) {
            detail::prefetch_bytes(row(i), d * sizeof(float), kLinesPerRow);
        }
    };
    // No earlier group exists to ask for the first four rows, so they are requested here.
    fetch(0, kRowsAhead);
    detail::measure_rows(
        metric, q, d, n, row, [&](std::size_t i, float dist) { rows[i].distance = dist; },
        [&](std::size_t i) { fetch(i + kRowsAhead, i + kRowsAhead + 4); });
}

}  // namespace

RefineIndex::RefineIndex(Index& base, std::uint64_t k_factor, bool custom_ids)
    : base_(&base), k_factor_(k_factor), id_map_(custom_ids) {
    // The checks come before the claim because a constructor that throws never runs the
    // destructor: a claim taken first would stay on the base after a failed check.
    if (base.slots() != 0) throw std::invalid_argument("base index must be empty");
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    // Re-ranking reads a base id as a slot number, which holds only while the base numbers its own
    // rows.
    if (base.custom_ids()) throw std::invalid_argument("base index must not use custom ids");
    // Test and set in one step: two wrappers racing for one base cannot both win.
    if (!base.claim_as_base()) {
        // The destructor does not run after this throw either, so the claim of the wrapper that
        // already holds the base is left in place.
        throw std::invalid_argument("base index is already wrapped by another RefineIndex");
    }
}

// base_ is read from owned_base_ after the move, which works because owned_base_ is declared first
// in the class. The id map starts out default-made, and both callers replace it before handing the
// wrapper out.
RefineIndex::RefineIndex(std::unique_ptr<Index> base, std::uint64_t k_factor,
                         detail::StoredArray<float, detail::LargePageAllocator<float>> vectors)
    : owned_base_(std::move(base)), base_(owned_base_.get()), k_factor_(k_factor), vectors_(std::move(vectors)) {
    // The destructor releases the base however the wrapper was built, so this path takes a claim
    // as well.
    base_->claim_as_base();
}

// The body runs before the members are destroyed, so an owned base is still alive here. A borrowed
// one must be too.
RefineIndex::~RefineIndex() { base_->release_as_base(); }

void RefineIndex::reserve_vectors(std::uint64_t rows, detail::Progress* progress) {
    // Counted in floats, not rows: with 10 rows of 4 elements stored and 2 more to come, need is
    // 40 + 8 = 48.
    const std::uint64_t need = vectors_.size() + rows * dim();
    detail::reserve_geometric(vectors_.own(need, progress), need);
}

void RefineIndex::add(std::span<const float> vector) {
    // The check, the reservation and the base's add all come before the wrapper's own state grows.
    // If one of them throws, neither the id map nor the rows have gained an entry the base lacks.
    id_map_.check(1, nullptr);
    reserve_vectors(1);
    base_->add(vector);
    id_map_.add(1, nullptr);
    append_vectors(vector.data(), 1);
}

void RefineIndex::add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                            ProgressHook* hook) {
    id_map_.check(n, ids);
    {
        // Polls only while a mapped array is copied; the base reports the add.
        detail::Progress copying(hook, n);
        // The block ends this Progress before the base starts reporting to the same hook.
        reserve_vectors(n, &copying);
    }
    // The caller's ids are withheld from the base, which gets nullptr and so keeps numbering by
    // slot; only the id map learns them.
    base_->add_batch(data, n, nullptr, hook);
    id_map_.add(n, ids);
    append_vectors(data.data(), n);
}

void RefineIndex::append_vectors(const float* data, std::uint64_t n) {
    auto& rows = vectors_.own();
    const std::size_t at = rows.size();
    const std::uint64_t d = dim();
    // The position in floats was taken before this insert, so the loop below touches only the new
    // rows. Relies on reserve_vectors having run for n rows: without that room the insert could
    // reallocate, and fail, after the base already holds the rows.
    rows.insert(rows.end(), data, data + n * d);
    if (metric() != Metric::Cosine) return;
    // Source and destination are the same row, so the normalising is done in place. Cosine rows
    // therefore come back from get_vectors normalised, not as they were added.
    for (std::uint64_t i = 0; i < n; ++i) normalize_into(&rows[at + i * d], d, &rows[at + i * d]);
}

std::optional<std::int64_t> RefineIndex::get_vectors(std::span<const std::int64_t> ids,
                                                     std::vector<float>& out) const {
    std::vector<std::uint32_t> slots;
    // A missing id ends the call before out is assigned, so the caller's buffer keeps its old
    // content.
    if (const auto missing = id_map_.find_live(ids, slots)) return missing;
    out = detail::gather_rows(vectors_.data(), slots, base_->dim());
    return std::nullopt;
}

std::uint64_t RefineIndex::remove(std::span<const std::int64_t> ids) {
    std::vector<std::uint32_t> removed;
    const std::uint64_t count = id_map_.remove(ids, &removed);
    // The id map turns the caller's ids into slots, and those slots are the base's ids. If custom
    // id 900 sits in slot 3, the base is told to remove 3.
    const std::vector<std::int64_t> base_ids(removed.begin(), removed.end());
    base_->remove(base_ids);
    return count;
}

std::uint64_t RefineIndex::candidate_count(std::uint64_t k, const SlotFilter* filter) const noexcept {
    const std::uint64_t live = filter != nullptr ? std::min(size(), filter->allowed()) : size();
    // Saturating keeps a huge k from wrapping round to a small count. With k = 10, a factor of 4,
    // 1000 live rows and a filter allowing 25, the base is asked for min(25, 40) = 25.
    return std::min(live, saturating_mul(k, k_factor_));
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> query, std::uint64_t k) const {
    // The qualified name is needed: the parameter called query hides the method inside this body.
    return RefineIndex::query(query, k, nullptr);
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> query, std::uint64_t k,
                                         const SlotFilter* filter) const {
    if (size() == 0) return {};
    const std::vector<Neighbor> candidates = base_->query(query, candidate_count(k, filter), filter);
    return rerank(query, candidates, k, filter);
}

std::vector<std::vector<Neighbor>> RefineIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                            std::uint64_t k, ProgressHook* hook) const {
    return RefineIndex::query_batch(queries, n, k, hook, nullptr);
}

std::vector<std::vector<Neighbor>> RefineIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                            std::uint64_t k, ProgressHook* hook,
                                                            const SlotFilter* filter) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::uint64_t live = size();
    // With nothing live the base is not called, and the n empty lists serve as its answer.
    const auto candidates =
        live == 0 ? results : base_->query_batch(queries, n, candidate_count(k, filter), hook, filter);
    // The base has reported every query: re-ranking only repeats that figure.
    detail::Progress progress(hook, n);
    // Stands before the early return so that an empty index also reports its n queries as
    // finished.
    progress.finish();
    if (live == 0) return results;
    const std::uint64_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        // Each task writes only its own element of results, which was sized beforehand, so the
        // tasks need no lock.
        results[i] = rerank(queries.subspan(i * d, d), candidates[i], k, filter);
    }, &progress);
    return results;
}

RangeHits RefineIndex::range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                         std::uint64_t max_hits, ProgressHook* hook) const {
    detail::check_radius(radius);
    const std::uint64_t d = dim();
    const Metric metric = base_->metric();
    std::vector<float> scratch;
    // The prepared queries may lie in scratch, which therefore has to outlive the whole scan.
    const float* prepared = prepared_rows(metric, queries, n, d, scratch).data();
    return detail::range_batch(n, radius, max_hits, id_map_, hook, [&](std::uint64_t i, detail::RangeCollector& out) {
        detail::scan_rows(metric, prepared + i * d, vectors_.data(), d, id_map_, nullptr,
                          [&](float distance, std::uint64_t slot) {
                              if (out.accepts(distance)) out.keep(distance, slot);
                          });
    });
}

std::vector<Neighbor> RefineIndex::rerank(std::span<const float> query, std::span<const Neighbor> candidates,
                                          std::uint64_t k, const SlotFilter* filter) const {
    const std::uint64_t d = dim();
    const Metric metric = base_->metric();
    std::vector<float> scratch;
    const float* q = prepared_rows(metric, query, 1, d, scratch).data();
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (const Neighbor& c : candidates) {
        // The zero distance is a placeholder that measure overwrites. Dropped candidates are not
        // replaced, so fewer than k can remain.
        if (const std::optional<std::uint64_t> slot = scored_slot(c.id, filter)) ranked.push_back({0.0f, *slot});
    }
    measure(metric, q, vectors_.data(), d, ranked);
    // Also keeps the sort's middle iterator within the list: with k = 10 and 7 rows left, keep is
    // 7.
    const std::uint64_t keep = std::min<std::uint64_t>(k, ranked.size());
    // Only the first keep places are put in order; the rest is left unsorted and is not read.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), ranks_before);
    std::vector<Neighbor> out;
    out.reserve(keep);
    // Slots become ids only after sorting, so equal distances are settled by slot and not by
    // custom id.
    for (std::uint64_t i = 0; i < keep; ++i) out.push_back({id_map_.id_of(ranked[i].slot), ranked[i].distance});
    return out;
}

std::optional<std::uint64_t> RefineIndex::scored_slot(std::int64_t base_id,
                                                      const SlotFilter* filter) const noexcept {
    // Only a base changed behind the wrapper's back, or a damaged file, could
    // name a row that was never stored; it has no exact vector and is dropped.
    if (base_id < 0 || static_cast<std::uint64_t>(base_id) >= vectors_.size() / dim()) return std::nullopt;
    // The range test above makes this cast lossless and the slot valid for the flags and the
    // filter: 24 stored floats of dimension 4 admit ids 0 to 5.
    const auto slot = static_cast<std::uint64_t>(base_id);
    // A file may carry wrapper flags that its base does not share; the
    // wrapper's own flags decide what is deleted.
    if (id_map_.is_deleted(slot) || (filter != nullptr && !filter->allows(slot))) return std::nullopt;
    return slot;
}

std::vector<std::vector<RefineIndex::Candidate>> RefineIndex::candidates_batch(std::span<const float> queries,
                                                                             std::uint64_t n, std::uint64_t count,
                                                                             ProgressHook* hook) const {
    std::vector<std::vector<Candidate>> results(n);
    const std::uint64_t live = size();
    const auto found = live == 0 ? std::vector<std::vector<Neighbor>>(n)
                                 : base_->query_batch(queries, n, std::min(live, count), hook);
    detail::Progress progress(hook, n);
    progress.finish();
    if (live == 0) return results;
    const std::uint64_t d = dim();
    const Metric metric = base_->metric();
    detail::parallel_for(n, [&](std::uint64_t i) {
        // Declared inside the task so that parallel queries do not share a buffer.
        std::vector<float> scratch;
        const float* q = prepared_rows(metric, queries.subspan(i * d, d), 1, d, scratch).data();
        std::vector<Ranked> scored;
        std::vector<float> base_distances;
        scored.reserve(found[i].size());
        base_distances.reserve(found[i].size());
        for (const Neighbor& c : found[i]) {
            if (const std::optional<std::uint64_t> slot = scored_slot(c.id, nullptr)) {
                // Both lists grow together and measure fills distances without moving entries, so
                // index j means the same candidate in each. Sorting scored would break that
                // pairing and the promised base order.
                scored.push_back({0.0f, *slot});
                base_distances.push_back(c.distance);
            }
        }
        measure(metric, q, vectors_.data(), d, scored);
        std::vector<Candidate>& out = results[i];
        out.reserve(scored.size());
        for (std::size_t j = 0; j < scored.size(); ++j) {
            out.push_back({id_map_.id_of(scored[j].slot), base_distances[j], scored[j].distance});
        }
    }, &progress);
    return results;
}

std::unique_ptr<Index> RefineIndex::empty_copy(bool custom_ids) const {
    using Vectors = detail::StoredArray<float, detail::LargePageAllocator<float>>;
    std::unique_ptr<RefineIndex> copy(new RefineIndex(base_->empty_copy(false), k_factor_, Vectors()));
    // The constructor used above takes no id setting, so the map that knows whether ids are custom
    // is put in afterwards.
    copy->id_map_ = detail::IdMap(custom_ids);
    return copy;
}

void RefineIndex::set_k_factor(std::uint64_t k_factor) {
    // A factor of 0 would make candidate_count return 0, leaving re-ranking nothing to work on.
    // Any other value takes effect from the next query, as no stored data depends on it.
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    k_factor_ = k_factor;
}

void RefineIndex::save(std::ostream& out) const {
    detail::write_header(out, IndexKind::Refine, metric(), format_version());
    detail::write_pod(out, k_factor_);
    // The slot count goes ahead of the base and the rows so that load_body can compare it with the
    // base before it sizes the read of the rows.
    detail::write_pod(out, id_map_.slots());
    base_->save(out);
    detail::write_vec(out, vectors_);
    id_map_.save(out);
}

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream& in, std::uint32_t version,
                                                    LoaderLookup loader_for, Metric metric) {
    const auto k_factor = detail::read_value<std::uint64_t>(in);
    const auto slots = detail::read_value<std::uint64_t>(in);
    if (k_factor == 0) throw std::runtime_error("corrupt file: invalid RefineIndex shape");

    const detail::Header nested = detail::read_header(in);
    // A nested wrapper is refused whatever its version; the version only selects the message.
    if (nested.kind == static_cast<std::uint8_t>(IndexKind::Refine)) {
        if (nested.version == version) throw std::runtime_error("corrupt file: RefineIndex base must be Flat or IVF");
        throw std::runtime_error("corrupt file: RefineIndex base has a different format version");
    }
    // An unknown kind is reported as such whatever its version.
    const BodyLoader load_base = loader_for(nested.kind);
    if (load_base == nullptr) throw std::runtime_error("unknown index kind");
    if (nested.version != version) {
        throw std::runtime_error("corrupt file: RefineIndex base has a different format version");
    }
    if (nested.metric != metric) throw std::runtime_error("corrupt file: RefineIndex base has a different metric");
    std::unique_ptr<Index> base = load_base(in, version, metric);
    if (base->custom_ids()) throw std::runtime_error("corrupt file: RefineIndex base must not use custom ids");
    // The division bounds slots so that slots * dim below cannot wrap: a wrapped product would
    // pass for a small array.
    if (base->slots() != slots || slots > detail::LargeVector<float>().max_size() / base->dim()) {
        throw std::runtime_error("corrupt file: invalid RefineIndex shape");
    }
    auto vectors = detail::read_stored<float, detail::LargePageAllocator<float>>(in, slots * base->dim());
    // A short read is turned away here, before the wrapper exists, so each slot has a full row
    // behind it.
    if (vectors.size() < slots * base->dim()) throw std::runtime_error("corrupt file: unexpected number of vectors");

    std::unique_ptr<RefineIndex> index(new RefineIndex(std::move(base), k_factor, std::move(vectors)));
    // The id map is last in the stream, so it can only be read after the rows. If this throws,
    // destroying index releases the claim and frees the base.
    index->id_map_ = detail::IdMap::load_for_version(in, slots, version);
    return index;
}

}  // namespace tessel
