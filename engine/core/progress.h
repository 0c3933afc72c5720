#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

// How a long engine call reports how far it has come and learns that it must
// stop, without the engine knowing who is asking (the Python module, a test).
//
// The hook is passed explicitly, as a trailing argument whose default is "no
// hook", rather than kept in thread-local state: a call's signature then says
// that it can be stopped, a hook can never leak into a nested or later call
// on the same thread, and worker threads see only what the call hands them.
namespace tessel {

// What a stopped call throws. Deliberately not a runtime_error, logic_error or
// invalid_argument, so that no caller mistakes it for a refusal of its
// arguments; the hook's owner knows why it asked to stop.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "call cancelled"; }
};

// The caller's side of a long call.
//
// Threads: proceed() runs only on the thread that made the call, never
// concurrently with itself; the call's worker threads never see the hook, only
// a stop flag that it sets.
class ProgressHook {
public:
    ProgressHook() = default;
    ProgressHook(const ProgressHook&) = delete;
    ProgressHook& operator=(const ProgressHook&) = delete;
    virtual ~ProgressHook() = default;

    // `done` of `total` units finished (done never decreases within a call and
    // total stays fixed; the last report of a call that runs to its end is
    // done == total). Returning false stops the call: it throws Cancelled and
    // leaves its object as it was. Called at block granularity, often (every
    // few milliseconds): an implementation that does real work should check a
    // clock first.
    virtual bool proceed(std::uint64_t done, std::uint64_t total) = 0;
};

namespace detail {

// One call's use of its hook. The call makes one on its own thread, counts
// work units into it from any thread and polls it between blocks: a poll on
// the calling thread asks the hook, a poll anywhere throws Cancelled once the
// hook has said stop. Without a hook everything here is a test of one pointer.
//
// Reported done = units / units_per_step, so that a call may count finer
// units (half-steps) than the ones it reports.
class Progress {
public:
    Progress() noexcept : Progress(nullptr, 0) {}
    Progress(ProgressHook* hook, std::uint64_t total, std::uint64_t units_per_step = 1) noexcept
        : hook_(hook), total_(total), per_step_(units_per_step == 0 ? 1 : units_per_step),
          owner_(std::this_thread::get_id()) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Adds finished units, then polls.
    void advance(std::uint64_t units) {
        if (hook_ == nullptr) return;
        done_units_.fetch_add(units, std::memory_order_relaxed);
        poll();
    }
    // Throws Cancelled if the call must stop.
    void poll() {
        if (hook_ != nullptr) poll_hook();
    }
    // Reports every unit done (done == total) and polls: called once, before
    // the call changes anything, so that a stop at the end still changes nothing.
    void finish() {
        if (hook_ == nullptr) return;
        done_units_.store(total_ * per_step_, std::memory_order_relaxed);
        poll_hook();
    }
    bool hooked() const noexcept { return hook_ != nullptr; }
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

private:
    void poll_hook();

    ProgressHook* hook_;
    std::uint64_t total_, per_step_;
    std::thread::id owner_;
    std::atomic<std::uint64_t> done_units_{0};
    std::uint64_t reported_ = 0;  // the owner's last report: never goes back
    std::atomic<bool> stop_{false};
};

}  // namespace detail
}  // namespace tessel
