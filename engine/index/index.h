#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/fair_shared_mutex.h"
#include "engine/core/metric.h"
#include "engine/core/progress.h"
#include "engine/index/range_hits.h"
#include "engine/index/slot_filter.h"

namespace tessel {

namespace detail {
class LockChainAccess;
}  // namespace detail

// One search result. `id` is the caller's id on an index with custom ids,
// otherwise the slot (insertion position). `distance` is the index's metric
// (squared L2 by default): smaller is nearer.
struct Neighbor {
    std::int64_t id;
    float distance;
};

// Abstract base of every searchable index.
//
// Rows: a span of n rows holds row i at elements [i * dim(), (i + 1) * dim()).
// The engine never compares span lengths with dim(); the caller checks shapes.
//
// Results hold at most k entries, best first, never deleted vectors, and are
// never padded: fewer candidates give a shorter list.
//
// Long calls (add_batch, query_batch, and train where a kind has one) take a
// ProgressHook as their last argument (null: none). They report rows added or
// queries answered, poll it between blocks of work, and when it says stop throw
// Cancelled with the index exactly as before the call. Overrides repeat the
// default of null, since a default argument follows the static type.
//
// Threads: const operations may run concurrently; add/add_batch/remove need
// exclusive use. The engine itself never takes the index's lock: the module
// layer holds it through lock_chain.h (shared for reads, exclusive for
// changes) around every call, at most once per thread, since a waiting change
// blocks new shared holders.
class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index() = default;

    virtual void add(std::span<const float> vector) = 0;
    // Default: refuses ids, then calls add() row by row; rows added before an
    // error stay added, so it takes no hook and never stops midway.
    virtual void add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                           ProgressHook* hook = nullptr);
    virtual std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k) const = 0;
    // The search of the vectors whose slots `filter` allows (null: of every
    // vector). Default: query() without a filter; a kind that has no filtered
    // search throws std::logic_error for one.
    virtual std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k,
                                        const SlotFilter* filter) const;
    // Default: the filtered query_batch without a filter.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                           std::uint64_t k, ProgressHook* hook = nullptr) const;
    // Default: the filtered query() per row spread over parallel_for.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                           std::uint64_t k, ProgressHook* hook,
                                                           const SlotFilter* filter) const;
    // Filters of this index's slots, for the searches above, made under the
    // same lock: the live vectors among `ids` (ids naming none allow nothing),
    // or those whose byte in `mask`, one per slot ever assigned, is not 0
    // (std::invalid_argument for another length or an index with custom ids).
    // Default: std::logic_error, for a kind without filtered search.
    virtual SlotFilter filter_ids(std::span<const std::int64_t> ids) const;
    virtual SlotFilter filter_mask(std::span<const std::uint8_t> mask) const;
    // Every live vector at a distance below `radius` from the query (for a
    // radius of +infinity, at any distance but NaN), best first by (distance,
    // slot): exact for Flat and Refine (a scan of the wrapper's own copies),
    // the probed lists' estimates for IVF. Throws std::invalid_argument for a
    // NaN radius and std::length_error once the hits pass max_hits.
    RangeHits range_query(std::span<const float> query, float radius, std::uint64_t max_hits = kMaxRangeHits) const;
    // The same for n queries: query i's hits equal range_query of row i, at
    // any thread count, and max_hits caps all of them together. Default:
    // std::logic_error, for a kind without range search.
    virtual RangeHits range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                        std::uint64_t max_hits = kMaxRangeHits, ProgressHook* hook = nullptr) const;
    virtual std::uint64_t remove(std::span<const std::int64_t> ids) = 0;
    // The stored vector of each id, row i for ids[i] (duplicates repeat), as
    // ids.size() x dim() floats assigned to `out`; kinds that store codes give
    // their decoded approximation. All or nothing: every id is looked up
    // before anything is copied, and the first one that names no live vector
    // (unknown, negative, removed) comes back with `out` left as it was.
    // Throws std::length_error when the rows exceed the addressable size.
    virtual std::optional<std::int64_t> get_vectors(std::span<const std::int64_t> ids,
                                                    std::vector<float>& out) const = 0;
    // Writes the complete file record, header included.
    virtual void save(std::ostream& out) const = 0;
    // The format version of the header save() writes. Default: 2 for L2 (the
    // bytes of every earlier release), 3 for another metric. A wrapper writes
    // its base's, since the loader requires the nested header to repeat it.
    virtual std::uint32_t format_version() const noexcept;
    // A new index of the same kind, dimension, metric and search settings,
    // holding no vectors, with this one's training (centroids, codebook,
    // precomputed tables) or lack of it, and custom ids as asked: filled with
    // the same rows, it gives the same answers. A wrapper copies its base the
    // same way and owns the copy.
    virtual std::unique_ptr<Index> empty_copy(bool custom_ids) const = 0;
    // Slots ever assigned, deleted ones included.
    virtual std::uint64_t slots() const = 0;
    virtual bool custom_ids() const = 0;
    // Live vectors: slots() minus the deleted ones.
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t dim() const = 0;
    // How distances are measured; a wrapper reports its base's.
    virtual Metric metric() const noexcept { return Metric::L2; }

    // The index whose lock a call on this one also needs, because this one
    // forwards calls to it (a wrapper's base); nullptr for an index that
    // forwards nothing.
    virtual const Index* chained_base() const noexcept { return nullptr; }

    // True while a wrapper uses this index as its base. claim_as_base tests
    // and sets in one step, so of two wrappers racing for one base only one
    // gets true back; the winner calls release_as_base when it lets go.
    bool wrapped() const noexcept { return wrapped_.load(); }
    bool claim_as_base() noexcept { return !wrapped_.exchange(true); }
    void release_as_base() noexcept { wrapped_.store(false); }

private:
    // Taken only by the lock chains (lock_chain.cpp), never by the engine.
    friend class detail::LockChainAccess;
    mutable FairSharedMutex mutex_;
    std::atomic<bool> wrapped_{false};
};

namespace detail {

// Zeroed room for n rows of dim floats; std::length_error past the
// addressable size.
std::vector<float> row_buffer(std::uint64_t n, std::uint64_t dim);

// The rows of `slots`, in order, out of `rows` (slot s at s * dim). Copied as
// bytes, since a mapped array may sit at any byte offset.
std::vector<float> gather_rows(const float* rows, std::span<const std::uint32_t> slots, std::uint64_t dim);

}  // namespace detail

}  // namespace tessel
