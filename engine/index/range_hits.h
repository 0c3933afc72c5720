#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/progress.h"
#include "engine/index/id_map.h"

namespace tessel {

// The most hits one range search call returns, all its queries together:
// 2^28 hits are 3 GiB of ids and distances. A call that finds more throws
// std::length_error instead of exhausting memory.
inline constexpr std::uint64_t kMaxRangeHits = std::uint64_t{1} << 28;

// The answer of a range search over n queries: query i's hits are entries
// lims[i] .. lims[i + 1] - 1 of `ids` and `distances` (lims holds n + 1
// offsets from lims[0] = 0), best first by (distance, slot).
struct RangeHits {
    std::vector<std::int64_t> lims;
    std::vector<std::int64_t> ids;
    std::vector<float> distances;
};

namespace detail {

// Throws std::invalid_argument for a NaN radius.
void check_radius(float radius);

// The hits of one call counted against its cap, from all of the call's
// threads. Only hits actually found are counted, so whether a call throws
// depends on its total alone, never on how its queries were spread.
class HitBudget {
public:
    explicit HitBudget(std::uint64_t max_hits) noexcept : max_(max_hits) {}

    // How many hits a query may gather before it charges them: at most
    // kChunk, so that threads seldom meet on the counter and what they hold
    // uncounted stays small, and never more than one past what the cap has
    // left, so that a lone query throws at the very hit that passes it.
    std::uint64_t chunk() const noexcept { return chunk_for(counted_.load(std::memory_order_relaxed)); }
    // Counts n more hits and returns the next chunk(); throws
    // std::length_error once the total passes the cap.
    std::uint64_t charge(std::uint64_t n);

private:
    static constexpr std::uint64_t kChunk = 1024;
    std::uint64_t chunk_for(std::uint64_t counted) const noexcept {
        const std::uint64_t left = counted < max_ ? max_ - counted : 0;
        return left < kChunk ? left + 1 : kChunk;
    }

    std::uint64_t max_;
    std::atomic<std::uint64_t> counted_{0};
};

// One hit of one query, before its slot is turned into an id.
struct Hit {
    float distance;
    std::uint32_t slot;
};

// The hits of one query: distances below the radius, or, for a radius of
// +infinity, every distance but NaN. NaN passes no radius.
class RangeCollector {
public:
    RangeCollector(HitBudget& budget, float radius) noexcept;

    bool accepts(float distance) const noexcept { return inclusive_ ? distance <= radius_ : distance < radius_; }
    // Keeps a hit that accepts() passed.
    void keep(float distance, std::uint64_t slot) {
        hits_.push_back({distance, static_cast<std::uint32_t>(slot)});
        if (++uncharged_ == chunk_) charge();
    }
    // The hits, best first by (distance, slot), every one charged.
    std::vector<Hit> finish();

private:
    void charge();

    HitBudget& budget_;
    float radius_;
    bool inclusive_;
    std::uint64_t chunk_;
    std::uint64_t uncharged_ = 0;
    std::vector<Hit> hits_;
};

// The range search of n queries: search(i, collector) fills query i's
// collector, on the worker threads, under one budget of max_hits; the slots
// become ids through `ids`. `hook` hears of queries answered and can stop the
// call between them.
RangeHits range_batch(std::uint64_t n, float radius, std::uint64_t max_hits, const IdMap& ids, ProgressHook* hook,
                      const std::function<void(std::uint64_t, RangeCollector&)>& search);

}  // namespace detail
}  // namespace tessel
