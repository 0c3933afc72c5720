#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/stored_array.h"
#include "engine/index/id_map.h"
#include "engine/index/index.h"

namespace tessel {

// Exact search: every vector kept uncompressed (normalised for Cosine), every
// query scans all live rows with its metric's kernel (metric_distance). Ties in distance go to the smaller slot,
// both in output order and in which vectors survive a cut at k.
// Rows of deleted slots stay in `data_`; it always holds slots() * dim rows.
class FlatIndex : public Index {
public:
    // Throws std::invalid_argument("dim must be >= 1") for dim 0, and
    // std::length_error when capacity rows (at least one) of dim floats exceed
    // the addressable size. capacity is a reservation only.
    explicit FlatIndex(std::uint64_t dim, std::uint64_t capacity = 1024, bool custom_ids = false,
                       Metric metric = Metric::L2);

    void add(std::span<const float> vector) override;
    // Copies the rows a block at a time, polling `hook` in between; on a stop
    // the rows copied so far are dropped again.
    void add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                   ProgressHook* hook = nullptr) override;
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k) const override;
    // Exactly the search of the allowed vectors alone: only they are read.
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k,
                                const SlotFilter* filter) const override;
    // Same results as query() row by row. Large batches rank rows through one
    // matrix product per block and recompute exactly only the rows that a
    // floating-point error bound cannot rule out of the top k.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook = nullptr) const override;
    // With a filter, the blocks of rows are gathered from the allowed ones.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook,
                                                   const SlotFilter* filter) const override;
    // Queries scan one at a time, spread over the threads.
    RangeHits range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                std::uint64_t max_hits = kMaxRangeHits, ProgressHook* hook = nullptr) const override;
    SlotFilter filter_ids(std::span<const std::int64_t> ids) const override { return id_map_.filter_ids(ids); }
    SlotFilter filter_mask(std::span<const std::uint8_t> mask) const override { return id_map_.filter_mask(mask); }
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    std::optional<std::int64_t> get_vectors(std::span<const std::int64_t> ids,
                                            std::vector<float>& out) const override;
    void save(std::ostream& out) const override;
    std::unique_ptr<Index> empty_copy(bool custom_ids) const override;
    std::uint64_t slots() const override { return id_map_.slots(); }
    bool custom_ids() const override { return id_map_.custom_ids(); }
    std::uint64_t size() const override { return id_map_.live(); }
    std::uint64_t dim() const override { return dim_; }
    Metric metric() const noexcept override { return metric_; }

    // Reads the body that follows the file header.
    static std::unique_ptr<FlatIndex> load_body(std::istream& in, std::uint32_t version, Metric metric = Metric::L2);

private:
    // The scan behind query(), for a query already prepared for the metric
    // (prepared_rows): the one path every exact answer comes from.
    std::vector<Neighbor> scan_prepared(const float* query, std::uint64_t k, const SlotFilter* filter) const;
    std::vector<std::vector<Neighbor>> query_batch_blocked(std::span<const float> queries, std::uint64_t n,
                                                           std::uint64_t k, const SlotFilter* filter,
                                                           detail::Progress& progress) const;

    std::uint64_t dim_;
    Metric metric_;
    // Scanned end to end by every query; a view of the file when mapped.
    detail::StoredArray<float, detail::LargePageAllocator<float>> data_;
    detail::IdMap id_map_;
};

}  // namespace tessel
