#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/stored_array.h"
#include "engine/index/body_loader.h"
#include "engine/index/id_map.h"
#include "engine/index/index.h"

namespace tessel {

// Exact re-ranking over an approximate base. The wrapper keeps an exact copy of
// every vector added through it (normalised when the base's metric is Cosine)
// and re-ranks k * k_factor base candidates by the base's metric. The base was
// empty and without custom ids when wrapped and receives every addition
// through the wrapper, so base slot s is wrapper slot s.
//
// Ownership: a wrapper read from a file owns its base (`owned_base_`);
// otherwise the caller's base must outlive the wrapper. The base stays claimed
// (Index::wrapped()) for the wrapper's lifetime, and the lock chain of a call
// on the wrapper runs on through the base.
class RefineIndex : public Index {
public:
    // Throws std::invalid_argument if the base is not empty, k_factor is 0, the
    // base uses custom ids or is already wrapped (checked in that order).
    RefineIndex(Index& base, std::uint64_t k_factor, bool custom_ids);
    ~RefineIndex() override;

    void add(std::span<const float> vector) override;
    // The base's add, with `hook`, is the only step that can stop; the
    // wrapper's own rows go in after it, into reserved room.
    void add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                   ProgressHook* hook = nullptr) override;
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k) const override;
    // The filter, made from the wrapper's ids, goes to the base as it is
    // (base slot s is wrapper slot s), and the base's candidates are re-ranked.
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k,
                                const SlotFilter* filter) const override;
    // `hook` hears of the base's queries; re-ranking only polls it.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook = nullptr) const override;
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook,
                                                   const SlotFilter* filter) const override;
    // Exact: a scan of the wrapper's own copies by the metric, not limited
    // to what the base would find.
    RangeHits range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                std::uint64_t max_hits = kMaxRangeHits, ProgressHook* hook = nullptr) const override;
    SlotFilter filter_ids(std::span<const std::int64_t> ids) const override { return id_map_.filter_ids(ids); }
    SlotFilter filter_mask(std::span<const std::uint8_t> mask) const override { return id_map_.filter_mask(mask); }
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    // The wrapper's own exact copies, not the base's approximations.
    std::optional<std::int64_t> get_vectors(std::span<const std::int64_t> ids,
                                            std::vector<float>& out) const override;
    void save(std::ostream& out) const override;
    std::uint32_t format_version() const noexcept override { return base_->format_version(); }
    // An empty wrapper, with this one's k_factor, over an empty copy of the
    // base (without custom ids, as a base must be), which it owns.
    std::unique_ptr<Index> empty_copy(bool custom_ids) const override;
    std::uint64_t slots() const override { return id_map_.slots(); }
    bool custom_ids() const override { return id_map_.custom_ids(); }
    std::uint64_t size() const override { return id_map_.live(); }
    std::uint64_t dim() const override { return base_->dim(); }
    Metric metric() const noexcept override { return base_->metric(); }
    const Index* chained_base() const noexcept override { return base_; }

    // One of the base's candidates with the wrapper's id and both distances.
    struct Candidate {
        std::int64_t id;
        float base_distance;   // the base's estimate, which chose it
        float exact_distance;  // what re-ranking orders it by
    };

    // Exact distances for the base's candidates (those `filter` allows); the
    // k best by (distance, slot).
    std::vector<Neighbor> rerank(std::span<const float> query, std::span<const Neighbor> candidates, std::uint64_t k,
                                 const SlotFilter* filter = nullptr) const;
    // For each query, the base's best `count` candidates that re-ranking would
    // score, in the base's order, unranked: what query_batch re-ranks when
    // count is k * k_factor. Lets a caller merge the candidates of several
    // wrappers before re-ranking them. `hook` hears of the base's queries.
    std::vector<std::vector<Candidate>> candidates_batch(std::span<const float> queries, std::uint64_t n,
                                                         std::uint64_t count, ProgressHook* hook = nullptr) const;

    void set_k_factor(std::uint64_t k_factor);
    std::uint64_t k_factor() const noexcept { return k_factor_; }
    Index& base() const noexcept { return *base_; }

    // Reads the body that follows the file header. The nested base is read by
    // the loader that `loader_for` gives for its kind; the wrapper itself only
    // refuses a nested wrapper. The nested header repeats the outer version
    // and metric.
    static std::unique_ptr<RefineIndex> load_body(std::istream& in, std::uint32_t version, LoaderLookup loader_for,
                                                  Metric metric = Metric::L2);

private:
    // Adopts an owned base read from a file.
    RefineIndex(std::unique_ptr<Index> base, std::uint64_t k_factor,
                detail::StoredArray<float, detail::LargePageAllocator<float>> vectors);
    // Room for `rows` more vectors, so that nothing after the base's add can fail.
    void reserve_vectors(std::uint64_t rows, detail::Progress* progress = nullptr);
    // Appends n rows into reserved room, normalised when the metric is Cosine.
    void append_vectors(const float* data, std::uint64_t n);
    // How many candidates to ask the base for: k * k_factor, at most the
    // vectors that can be found.
    std::uint64_t candidate_count(std::uint64_t k, const SlotFilter* filter) const noexcept;
    // The slot of a base candidate that has an exact row here, is live in the
    // wrapper and passes `filter`; nothing for one that re-ranking drops.
    std::optional<std::uint64_t> scored_slot(std::int64_t base_id, const SlotFilter* filter) const noexcept;

    std::unique_ptr<Index> owned_base_;
    Index* base_;
    std::uint64_t k_factor_;
    // Rows read at random by re-ranking; a view of the file when mapped.
    detail::StoredArray<float, detail::LargePageAllocator<float>> vectors_;
    detail::IdMap id_map_;
};

}  // namespace tessel
