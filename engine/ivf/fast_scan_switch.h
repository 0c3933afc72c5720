#pragma once

#include <cstdint>

// What of the 4-bit scan (fast_scan.h) reaches outside the engine: no
// intrinsics here, so that code built for the baseline may include it.
namespace tessel::detail {

// Whether lists of packed codes take the 4-bit scan; on by default. The plain scan
// stays reachable so that the two can be compared. Not for use while queries
// run on other threads.
void set_fast_scan(bool on) noexcept;
bool fast_scan_enabled() noexcept;

#if defined(TESSEL_FAST_SCAN_STATS)
// Bench builds only (VEMO_FAST_SCAN_STATS): the entries the 4-bit scan met
// and those it scored again, over every thread since the process began.
struct FastScanCounts {
    std::uint64_t entries = 0, rescored = 0;
};
FastScanCounts fast_scan_counts() noexcept;
void count_fast_scan(std::uint64_t entries, std::uint64_t rescored) noexcept;
#endif

}  // namespace tessel::detail
