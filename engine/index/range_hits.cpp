/*
 * Runs a batch of range queries in parallel and flattens their hits into one offset-indexed
 * result. Each query fills its own collector, which charges its hits in chunks to a budget shared
 * by the whole call, so an oversized answer throws during the search. Copying starts only after
 * all queries have finished.
 */
#include "engine/index/range_hits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/core/parallel.h"

namespace tessel::detail {

void check_radius(float radius) {
    if (std::isnan(radius)) throw std::invalid_argument("radius must not be NaN");
}

std::uint64_t HitBudget::charge(std::uint64_t n) {
    // fetch_add returns the count before the addition, so n is added again. With a cap of 10 and 8
    // hits counted, the next chunk is 3; charging it gives 11 and throws.
    const std::uint64_t counted = counted_.fetch_add(n, std::memory_order_relaxed) + n;
    if (counted > max_) {
        throw std::length_error("range search found more hits than the cap of " + std::to_string(max_) +
                                " per call; use a smaller radius");
    }
    return chunk_for(counted);
}

RangeCollector::RangeCollector(HitBudget& budget, float radius) noexcept
    : budget_(budget), radius_(radius), inclusive_(radius == std::numeric_limits<float>::infinity()),
      chunk_(budget.chunk()) {}

void RangeCollector::charge() {
    const std::uint64_t n = uncharged_;
    uncharged_ = 0;
    chunk_ = budget_.charge(n);
}

std::vector<Hit> RangeCollector::finish() {
    // keep() charges only full chunks, so the remainder must be counted here or the total could
    // pass the cap unnoticed.
    if (uncharged_ != 0) charge();
    // NaN never passes accepts(), so plain comparisons order every hit.
    std::sort(hits_.begin(), hits_.end(), [](const Hit& a, const Hit& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.slot < b.slot);
    });
    return std::move(hits_);
}

RangeHits range_batch(std::uint64_t n, float radius, std::uint64_t max_hits, const IdMap& ids, ProgressHook* hook,
                      const std::function<void(std::uint64_t, RangeCollector&)>& search) {
    check_radius(radius);
    HitBudget budget(max_hits);
    Progress progress(hook, n);
    std::vector<std::vector<Hit>> found(n);
    parallel_for(n, [&](std::uint64_t i) {
        RangeCollector out(budget, radius);
        search(i, out);
        // Each task writes only its own element, so `found` needs no lock.
        found[i] = out.finish();
        progress.advance(1);
    }, &progress);
    progress.finish();

    // Every hit was charged, so the total is within the cap. Each query's
    // hits are freed as soon as they are copied.
    RangeHits result;
    result.lims.resize(n + 1, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Hit counts of 2, 0 and 3 give offsets 0, 2, 2, 5; a query without hits repeats its
        // offset.
        result.lims[i + 1] = result.lims[i] + static_cast<std::int64_t>(found[i].size());
    }
    const auto total = static_cast<std::size_t>(result.lims[n]);
    result.ids.resize(total);
    result.distances.resize(total);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto at = static_cast<std::size_t>(result.lims[i]);
        for (const Hit& h : found[i]) {
            result.ids[at] = ids.id_of(h.slot);
            result.distances[at] = h.distance;
            ++at;
        }
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity.
        std::vector<Hit>().swap(found[i]);
    }
    return result;
}

}  // namespace tessel::detail
