// Exact batch search through a matrix product.
//
// The scan's result is the k smallest (distance, slot) pairs, distance being
// metric_distance of the row and the query (NaN after every number). Here a
// block of queries meets a block of rows in one matrix product, which gives
// <x, q> for every pair, and so, with the rows' norms, bounds L <= kernel <= U
// (DistanceBounds for L2, InnerProductBounds for ip and cosine). A row whose
// L exceeds the k-th smallest U among live rows has k rows strictly before it
// and cannot be in the result; every other row is recomputed with the kernel,
// and the k best of those are exactly the scan's answer (CertifiedCut).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/core/blas.h"
#include "engine/core/certified_cut.h"
#include "engine/core/distance.h"
#include "engine/core/distance_bounds.h"
#include "engine/core/inner_product_bounds.h"
#include "engine/core/metric.h"
#include "engine/core/parallel.h"
#include "engine/core/row_norms.h"
#include "engine/index/flat_index.h"
#include "engine/index/ranking.h"

namespace tessel {
namespace {

constexpr std::uint64_t kMinBatch = 32;          // below this, one scan per query is as fast
constexpr std::uint64_t kQueryBlock = 1024;
constexpr std::uint64_t kRowBlock = 4096;  // with 1024 queries: 16 MiB of dot products
// Multiply-adds per product, the work between two polls: about 10 ms on two
// cores. Wide rows get shorter row blocks; results do not depend on them.
constexpr std::uint64_t kPollWork = std::uint64_t{1} << 29;
constexpr std::uint64_t kMaxDim = 100000;        // keeps d * u far below 1 and sizes within int

using detail::Ranked;
using detail::ranks_before;

// One query of a block: its norm terms and the rows still in the running.
struct QueryState {
    detail::CertifiedCut<Ranked> cut;
    float norm = 0.0f, root = 0.0f;
    bool exact_only = false;  // a non-finite query: fall back to the scan
};

// What one block of rows meets: its dot products with the block of queries
// (`width` per row of queries) and the rows' own norm terms.
struct RowBlock {
    std::uint64_t first, count, width;
    const float* dots;
    const float* norm;
    const float* root;
    // The slot of each row when the rows were gathered (all of them live),
    // null when row j is slot first + j.
    const std::uint32_t* slots;
};

void start_query(QueryState& st, const float* q, std::uint64_t d, std::uint64_t k) {
    st.cut.reset(k);
    st.cut.reserve(k);
    st.norm = squared_norm_avx2(q, d);
    st.root = std::sqrt(st.norm);
    st.exact_only = !std::isfinite(st.norm);
}

// The bounds of one metric's distance: squared L2 from the norms, or the
// inner-product distance from the roots alone.
struct MetricBounds {
    Metric metric;
    detail::DistanceBounds l2;
    detail::InnerProductBounds inner;
    MetricBounds(Metric m, std::uint64_t d) : metric(m), l2(d), inner(d) {}
};

// Offers query i the live rows of one block that its cut does not rule out.
void screen(QueryState& st, std::uint64_t i, const RowBlock& rb, const MetricBounds& bounds,
            const detail::IdMap& ids, std::uint64_t k) {
    if (st.exact_only) return;
    auto visit = [&](std::uint64_t j, float lower, float upper) {
        std::uint64_t s = rb.first + j;
        if (rb.slots != nullptr) {
            s = rb.slots[j];
        } else if (ids.is_deleted(s)) {
            return;
        }
        // Keep the list short once the cut has tightened.
        if (st.cut.offer(lower, upper, Ranked{0.0f, s}) && st.cut.candidates() >= 8 * k + 1024) st.cut.shed();
    };
    if (bounds.metric == Metric::L2) {
        st.cut.screen(bounds.l2, rb.dots + i * rb.width, rb.norm, rb.root, st.norm, st.root, rb.count, visit);
    } else {
        st.cut.screen_inner(bounds.inner, rb.dots + i * rb.width, rb.root, st.root, rb.count, visit);
    }
}

// The rows of `slots` copied into `out`, as bytes: a mapped array may sit at
// any byte offset.
void gather_into(std::vector<float>& out, const float* rows, std::span<const std::uint32_t> slots, std::uint64_t d) {
    out.resize(slots.size() * d);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::memcpy(out.data() + i * d, static_cast<const void*>(rows + std::uint64_t{slots[i]} * d), d * sizeof(float));
    }
}

}  // namespace

std::vector<std::vector<Neighbor>> FlatIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                          std::uint64_t k, ProgressHook* hook) const {
    return FlatIndex::query_batch(queries, n, k, hook, nullptr);
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch(std::span<const float> queries, std::uint64_t n,
                                                          std::uint64_t k, ProgressHook* hook,
                                                          const SlotFilter* filter) const {
    const std::uint64_t live = id_map_.live();
    const std::uint64_t in_play = filter != nullptr ? std::min(filter->allowed(), live) : live;
    if (n < kMinBatch || k == 0 || dim_ > kMaxDim || live > std::uint64_t{std::numeric_limits<int>::max()} ||
        k > in_play / 8) {
        return Index::query_batch(queries, n, k, hook, filter);
    }
    detail::Progress progress(hook, n);
    std::vector<std::vector<Neighbor>> results = query_batch_blocked(queries, n, k, filter, progress);
    progress.finish();
    return results;
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch_blocked(std::span<const float> queries, std::uint64_t n,
                                                                  std::uint64_t k, const SlotFilter* filter,
                                                                  detail::Progress& progress) const {
    const std::uint64_t d = dim_;
    const float* base = data_.data();
    const MetricBounds bounds(metric_, d);
    std::vector<float> scratch;
    const float* prepared = prepared_rows(metric_, queries, n, d, scratch).data();

    // The rows in play: every slot, or the live slots the filter allows,
    // whose rows are then gathered one block at a time (a block's copy costs
    // little beside its matrix product, and reading only allowed rows is
    // what makes a selective filter cheap).
    std::vector<std::uint32_t> chosen;
    if (filter != nullptr) {
        chosen.reserve(std::min(filter->allowed(), id_map_.live()));
        filter->for_each([&](std::uint64_t s) {
            if (s < id_map_.slots() && !id_map_.is_deleted(s)) chosen.push_back(static_cast<std::uint32_t>(s));
        });
    }
    const std::uint64_t rows = filter != nullptr ? chosen.size() : id_map_.slots();
    std::vector<float> row_norm(rows), row_root(rows);
    if (filter == nullptr) {
        detail::row_norms(base, rows, d, row_norm.data(), row_root.data());
    } else {
        // The values row_norms gives, which the bounds were derived for.
        constexpr std::uint64_t kNormBlock = 4096;
        detail::parallel_for((rows + kNormBlock - 1) / kNormBlock, [&](std::uint64_t b) {
            for (std::uint64_t r = b * kNormBlock; r < std::min(rows, (b + 1) * kNormBlock); ++r) {
                row_norm[r] = squared_norm_avx2(base + std::uint64_t{chosen[r]} * d, d);
                row_root[r] = std::sqrt(row_norm[r]);
            }
        }, &progress);
    }

    std::vector<std::vector<Neighbor>> results(n);
    // Sized to the largest block this call meets: a small batch over a small
    // index must not allocate and clear the full 16 MiB every time.
    const std::uint64_t row_block =
        std::clamp<std::uint64_t>(kPollWork / (std::min(n, kQueryBlock) * d), 256, kRowBlock);
    std::vector<float> dots(std::min(n, kQueryBlock) * std::min(rows, row_block));
    std::vector<QueryState> state(std::min(n, kQueryBlock));
    std::vector<float> gathered;
    for (std::uint64_t q0 = 0; q0 < n; q0 += kQueryBlock) {
        const std::uint64_t qn = std::min(kQueryBlock, n - q0);
        const float* qblock = prepared + q0 * d;
        for (std::uint64_t i = 0; i < qn; ++i) start_query(state[i], qblock + i * d, d, k);
        for (std::uint64_t r0 = 0; r0 < rows; r0 += row_block) {
            progress.poll();
            const std::uint64_t rn = std::min(row_block, rows - r0);
            const float* block_rows = base + r0 * d;
            const std::uint32_t* block_slots = nullptr;
            if (filter != nullptr) {
                block_slots = chosen.data() + r0;
                gather_into(gathered, base, std::span<const std::uint32_t>(block_slots, rn), d);
                block_rows = gathered.data();
            }
            detail::parallel_gemm_abt(qn, rn, d, qblock, d, block_rows, d, dots.data(), rn,
                                      qn >= rn ? detail::GemmSplit::a_rows : detail::GemmSplit::b_rows, &progress);
            const RowBlock rb{r0, rn, rn, dots.data(), row_norm.data() + r0, row_root.data() + r0, block_slots};
            detail::parallel_for(qn, [&](std::uint64_t i) { screen(state[i], i, rb, bounds, id_map_, k); }, &progress);
        }
        detail::parallel_for(qn, [&](std::uint64_t i) {
            QueryState& st = state[i];
            const std::span<const float> query(qblock + i * d, d);
            if (st.exact_only) {
                results[q0 + i] = scan_prepared(query.data(), k, filter);
                return;
            }
            std::vector<Ranked>& exact = st.cut.recheck(
                [&](const Ranked& c) { return metric_distance(metric_, query.data(), base + c.slot * d, d); });
            const std::uint64_t keep = std::min<std::uint64_t>(k, exact.size());
            std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(keep), exact.end(),
                              ranks_before);
            std::vector<Neighbor>& out = results[q0 + i];
            out.reserve(keep);
            for (std::uint64_t j = 0; j < keep; ++j) out.push_back({id_map_.id_of(exact[j].slot), exact[j].distance});
            st.cut.release();
            progress.advance(1);
        }, &progress);
    }
    return results;
}

}  // namespace tessel
