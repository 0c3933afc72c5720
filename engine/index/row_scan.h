#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/metric.h"
#include "engine/index/id_map.h"
#include "engine/index/slot_filter.h"

namespace tessel::detail {

// The exact scan of stored rows (slot s at rows + s * dim): offer(distance,
// slot) for every live slot, or for every live slot `filter` allows (null:
// all), in increasing slot order, distance being metric_distance of the
// prepared query and the row. Rows are measured four at a time, each exactly
// as one kernel call would, so a consumer sees what a one-row loop would
// show it; a filter only decides which rows are read.
template <class Offer>
void scan_rows(Metric metric, const float* query, const float* rows, std::uint64_t dim, const IdMap& ids,
               const SlotFilter* filter, Offer offer) {
    const std::uint64_t slots = ids.slots();
    std::uint64_t batch[4];
    const float* at[4];
    float dist[4];
    int filled = 0;
    const auto visit = [&](std::uint64_t s) {
        if (ids.is_deleted(s)) return;
        batch[filled] = s;
        at[filled] = rows + s * dim;
        if (++filled < 4) return;
        metric_distance_x4(metric, query, at, dim, dist);
        for (int r = 0; r < 4; ++r) offer(dist[r], batch[r]);
        filled = 0;
    };
    if (filter == nullptr) {
        for (std::uint64_t s = 0; s < slots; ++s) visit(s);
    } else {
        filter->for_each([&](std::uint64_t s) {
            if (s < slots) visit(s);
        });
    }
    for (int r = 0; r < filled; ++r) offer(metric_distance(metric, query, at[r], dim), batch[r]);
}

// put(i, d) with d the metric's distance from the prepared query to row(i),
// for i < n in order, four rows a kernel call, each distance bit-identical
// to metric_distance. before_group(i) runs before rows i.. are read, so that
// a caller can ask for the rows it will read next.
template <class Row, class Put, class BeforeGroup>
void measure_rows(Metric metric, const float* query, std::uint64_t dim, std::size_t n, Row row, Put put,
                  BeforeGroup before_group) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        before_group(i);
        const float* at[4] = {row(i), row(i + 1), row(i + 2), row(i + 3)};
        float dist[4];
        metric_distance_x4(metric, query, at, dim, dist);
        for (std::size_t r = 0; r < 4; ++r) put(i + r, dist[r]);
    }
    for (; i < n; ++i) put(i, metric_distance(metric, query, row(i), dim));
}

}  // namespace tessel::detail
