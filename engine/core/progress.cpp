/*
 * Turns a refusal from the hook into a stop flag that makes later polls on every thread throw.
 */
#include "engine/core/progress.h"

#include <algorithm>

namespace tessel::detail {

void Progress::poll_hook() {
    if (stop_.load(std::memory_order_relaxed)) throw Cancelled();
    if (std::this_thread::get_id() != owner_) return;
    const std::uint64_t done = std::min(done_units_.load(std::memory_order_relaxed) / per_step_, total_);
    // Only the owner thread gets here, so reported_ needs no atomic.
    reported_ = std::max(reported_, done);
    if (!hook_->proceed(reported_, total_)) {
        stop_.store(true, std::memory_order_relaxed);
        throw Cancelled();
    }
}

}  // namespace tessel::detail
