/*
 * Supplies the default behaviour that index kinds inherit, plus two helpers for buffers of float
 * rows. The batch defaults reduce to the single-row virtual calls, so a kind that overrides only
 * those still gets working batches. Optional features that a kind does not override, such as range
 * search and filters, throw std::logic_error.
 */
#include "engine/index/index.h"

#include <cstring>
#include <stdexcept>

#include "engine/core/byte_format.h"
#include "engine/core/parallel.h"

namespace tessel {

void Index::add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids, ProgressHook*) {
    if (ids != nullptr) {
        throw std::invalid_argument("Index::add_batch: ids require an index created with custom_ids=true");
    }
    const std::uint64_t d = dim();
    // Row i starts at i * d: with d = 4, row 2 covers elements 8 to 11.
    for (std::uint64_t i = 0; i < n; ++i) add(data.subspan(i * d, d));
}

std::vector<Neighbor> Index::query(std::span<const float> query, std::uint64_t k, const SlotFilter* filter) const {
    // Refused rather than ignored, since an unfiltered answer could contain vectors the caller
    // excluded.
    if (filter != nullptr) throw std::logic_error("this index kind has no filtered search");
    return this->query(query, k);
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries, std::uint64_t n,
                                                      std::uint64_t k, ProgressHook* hook) const {
    // The call is virtual, so a kind that overrides only the filtered form also serves this one.
    return query_batch(queries, n, k, hook, nullptr);
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries, std::uint64_t n,
                                                      std::uint64_t k, ProgressHook* hook,
                                                      const SlotFilter* filter) const {
    detail::Progress progress(hook, n);
    // Sized before the threads start: each task assigns only its own element, so the answers need
    // no lock and keep the order of the queries.
    std::vector<std::vector<Neighbor>> results(n);
    const std::uint64_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        results[i] = query(queries.subspan(i * d, d), k, filter);
        progress.advance(1);
    }, &progress);
    progress.finish();
    return results;
}

std::uint32_t Index::format_version() const noexcept {
    return metric() == Metric::L2 ? detail::kFormatVersion : detail::kMetricFormatVersion;
}

RangeHits Index::range_query(std::span<const float> query, float radius, std::uint64_t max_hits) const {
    return range_query_batch(query, 1, radius, max_hits, nullptr);
}

RangeHits Index::range_query_batch(std::span<const float>, std::uint64_t, float, std::uint64_t, ProgressHook*) const {
    throw std::logic_error("this index kind has no range search");
}

SlotFilter Index::filter_ids(std::span<const std::int64_t>) const {
    throw std::logic_error("this index kind has no filtered search");
}

SlotFilter Index::filter_mask(std::span<const std::uint8_t>) const {
    throw std::logic_error("this index kind has no filtered search");
}

namespace detail {

std::vector<float> row_buffer(std::uint64_t n, std::uint64_t dim) {
    // Dividing the limit avoids forming n * dim, which could wrap around to a small size. Testing
    // dim first keeps a zero out of the division.
    if (dim != 0 && n > std::vector<float>().max_size() / dim) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    return std::vector<float>(n * dim);
}

std::vector<float> gather_rows(const float* rows, std::span<const std::uint32_t> slots, std::uint64_t dim) {
    std::vector<float> out = row_buffer(slots.size(), dim);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // With dim 2 and slots {3, 0}, floats 6 and 7 are copied first, then 0 and 1. Slots are
        // not range-checked, so the caller must pass ones that exist in rows.
        std::memcpy(out.data() + i * dim, static_cast<const void*>(rows + std::uint64_t{slots[i]} * dim),
                    dim * sizeof(float));
    }
    return out;
}

}  // namespace detail

}  // namespace tessel
