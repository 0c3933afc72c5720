#include "engine/index/flat_index.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "engine/core/byte_format.h"
#include "engine/core/distance.h"
#include "engine/core/sizes.h"
#include "engine/core/top_k.h"
#include "engine/index/ranking.h"
#include "engine/index/row_scan.h"

namespace tessel {

using detail::Ranked;
using detail::ranks_before;

namespace {

// Whether `rows` rows of dim floats fit in one vector array. At least one row
// must, so that a dim too wide for any row is refused even with no rows.
bool rows_fit(std::uint64_t rows, std::uint64_t dim) {
    return dim <= detail::LargeVector<float>().max_size() / std::max<std::uint64_t>(rows, 1);
}

}  // namespace

FlatIndex::FlatIndex(std::uint64_t dim, std::uint64_t capacity, bool custom_ids, Metric metric)
    : dim_(dim), metric_(metric), id_map_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // Checked before the product is formed: a wrapped-around one would
    // reserve a harmless-looking amount.
    if (!rows_fit(capacity, dim)) throw std::length_error("FlatIndex: vector array exceeds the addressable size");
    data_.own().reserve(static_cast<std::size_t>(capacity * dim));
}

void FlatIndex::add(std::span<const float> vector) { FlatIndex::add_batch(vector, 1, nullptr); }

void FlatIndex::add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                          ProgressHook* hook) {
    // About 16 MiB per block: a few milliseconds of copying between polls.
    constexpr std::uint64_t kCopyFloats = std::uint64_t{1} << 22;
    // Checked before rows served from a mapped file are copied, so that a
    // refused add copies nothing.
    id_map_.check(n, ids);
    detail::Progress progress(hook, n);
    detail::LargeVector<float>& rows = data_.own(data_.size() + data.size(), &progress);
    // Capacity grows geometrically so that adding one row at a time stays
    // amortised O(1). Rows go into reserved room, which cannot fail; they
    // count only once the id map hands out their slots, and are dropped again
    // if that, or a stop, comes first.
    detail::reserve_geometric(rows, rows.size() + data.size());
    const std::size_t before = rows.size();
    try {
        const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, kCopyFloats / dim_);
        for (std::uint64_t r = 0; r < n; r += rows_per_block) {
            progress.poll();
            const std::uint64_t count = std::min(rows_per_block, n - r);
            const auto first = data.begin() + static_cast<std::ptrdiff_t>(r * dim_);
            const std::size_t at = rows.size();
            rows.insert(rows.end(), first, first + static_cast<std::ptrdiff_t>(count * dim_));
            if (metric_ == Metric::Cosine) {
                for (std::uint64_t i = 0; i < count; ++i) {
                    normalize_into(&rows[at + i * dim_], dim_, &rows[at + i * dim_]);
                }
            }
            progress.advance(count);
        }
        progress.finish();
        id_map_.add(n, ids);
    } catch (...) {
        rows.resize(before);
        throw;
    }
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> query, std::uint64_t k) const {
    return FlatIndex::query(query, k, nullptr);
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> query, std::uint64_t k,
                                       const SlotFilter* filter) const {
    std::vector<float> scratch;
    return scan_prepared(prepared_rows(metric_, query, 1, dim_, scratch).data(), k, filter);
}

std::vector<Neighbor> FlatIndex::scan_prepared(const float* query, std::uint64_t k, const SlotFilter* filter) const {
    std::vector<Neighbor> result;
    // With k = 0 the selection would be full before it held anything.
    if (k == 0) return result;
    // Slots arrive in increasing order, so a newcomer ranks before the worst
    // kept one exactly when its distance is strictly smaller; an equal one
    // never enters.
    detail::BoundedTopK<Ranked, decltype(ranks_before)> best(k);
    detail::scan_rows(metric_, query, data_.data(), dim_, id_map_, filter,
                      [&](float distance, std::uint64_t slot) { best.offer({distance, slot}); });
    const std::vector<Ranked> kept = best.take_sorted();
    result.reserve(kept.size());
    for (const Ranked& c : kept) result.push_back(Neighbor{id_map_.id_of(c.slot), c.distance});
    return result;
}

RangeHits FlatIndex::range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                       std::uint64_t max_hits, ProgressHook* hook) const {
    detail::check_radius(radius);
    std::vector<float> scratch;
    const float* prepared = prepared_rows(metric_, queries, n, dim_, scratch).data();
    return detail::range_batch(n, radius, max_hits, id_map_, hook, [&](std::uint64_t i, detail::RangeCollector& out) {
        detail::scan_rows(metric_, prepared + i * dim_, data_.data(), dim_, id_map_, nullptr,
                          [&](float distance, std::uint64_t slot) {
                              if (out.accepts(distance)) out.keep(distance, slot);
                          });
    });
}

std::uint64_t FlatIndex::remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

std::optional<std::int64_t> FlatIndex::get_vectors(std::span<const std::int64_t> ids, std::vector<float>& out) const {
    std::vector<std::uint32_t> slots;
    if (const auto missing = id_map_.find_live(ids, slots)) return missing;
    out = detail::gather_rows(data_.data(), slots, dim_);
    return std::nullopt;
}

void FlatIndex::save(std::ostream& out) const {
    detail::write_header(out, IndexKind::Flat, metric_);
    detail::write_pod(out, dim_);
    detail::write_pod(out, id_map_.slots());
    detail::write_vec(out, data_);
    id_map_.save(out);
}

// No reservation: the copy grows with its first add like any index.
std::unique_ptr<Index> FlatIndex::empty_copy(bool custom_ids) const {
    return std::make_unique<FlatIndex>(dim_, 0, custom_ids, metric_);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    const auto dim = detail::read_value<std::uint64_t>(in);
    const auto slots = detail::read_value<std::uint64_t>(in);
    if (dim == 0 || !rows_fit(slots, dim)) throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    const std::uint64_t floats = dim * slots;
    auto index = std::make_unique<FlatIndex>(dim, 0, false, metric);
    index->data_ = detail::read_stored<float, detail::LargePageAllocator<float>>(in, floats);
    if (index->data_.size() != floats) throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    index->id_map_ = detail::IdMap::load_for_version(in, slots, version);
    return index;
}

}  // namespace tessel
