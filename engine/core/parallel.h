#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/progress.h"

// The process-wide thread setting and the fork-join routine for batch work.
// Threads live for one parallel_for call; there is no pool. Matrix products
// follow the setting too: BLAS runs on one thread inside the workers.
namespace tessel {

// 0 (the default) means one thread per hardware thread. No upper bound.
void set_num_threads(std::uint64_t n) noexcept;

// The resolved count: the setting if non-zero, else the hardware count, never 0.
std::uint64_t num_threads() noexcept;

namespace detail {

// Calls f(i) once for every i in [0, n) on min(num_threads(), n) threads, the
// caller being one of them. Items are handed out one at a time in increasing
// order. The first error raised by any item is rethrown after every started
// thread has been joined; items not yet taken when it happened never run.
// With one thread the items run in order on the caller and an error stops the
// run at once; so does a call made from inside an item of another run, which
// keeps nested work (k-means inside per-subspace training) from starting
// threads upon threads.
//
// With `progress`, every thread polls it before taking an item (so a stop ends
// the run like an error), and the caller, once it has no item left, keeps
// polling it every few milliseconds while it waits for the others: a hook
// hears from the call even while the last long items run on other threads.
void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& f, Progress* progress = nullptr);

}  // namespace detail
}  // namespace tessel
