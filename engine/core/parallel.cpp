#include "engine/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel {
namespace {

std::atomic<std::uint64_t> g_num_threads{0};

// Set while this thread runs items of a parallel_for.
thread_local bool t_inside_run = false;

class InsideRun {
public:
    InsideRun() : was_(t_inside_run) { t_inside_run = true; }
    ~InsideRun() { t_inside_run = was_; }
    InsideRun(const InsideRun&) = delete;
    InsideRun& operator=(const InsideRun&) = delete;

private:
    bool was_;
};

// How often a caller with nothing left to do polls while others finish.
constexpr std::chrono::milliseconds kWaitPoll{5};

struct SharedRun {
    SharedRun(std::uint64_t count, const std::function<void(std::uint64_t)>& fn, detail::Progress* p)
        : n(count), f(fn), progress(p) {}

    std::uint64_t n;
    const std::function<void(std::uint64_t)>& f;
    detail::Progress* progress;
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::uint64_t running = 0;  // workers started and not yet out of work(), under mutex
    std::exception_ptr error;

    void store_error(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::move(e);
    }

    bool failed() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(error);
    }

    void work() noexcept {
        for (;;) {
            if (failed()) return;
            const std::uint64_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                if (progress != nullptr) progress->poll();
                f(i);
            } catch (...) {
                store_error(std::current_exception());
                return;
            }
        }
    }

    void worker_done() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    }

    // The caller's wait for the workers, polling as it goes; a stop is kept
    // as the run's error, so the workers stop taking items.
    void wait_polling() {
        std::unique_lock<std::mutex> lock(mutex);
        while (running != 0) {
            finished.wait_for(lock, kWaitPoll);
            lock.unlock();
            try {
                progress->poll();
            } catch (...) {
                store_error(std::current_exception());
            }
            lock.lock();
        }
    }
};

}  // namespace

void set_num_threads(std::uint64_t n) noexcept { g_num_threads.store(n, std::memory_order_relaxed); }

std::uint64_t num_threads() noexcept {
    const std::uint64_t set = g_num_threads.load(std::memory_order_relaxed);
    if (set != 0) return set;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

namespace detail {

void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& f, Progress* progress) {
    // Without a hook there is nothing to poll: the plain run, joins and all.
    if (progress != nullptr && !progress->hooked()) progress = nullptr;
    const std::uint64_t threads = t_inside_run ? 1 : std::min(num_threads(), n);
    if (threads <= 1) {
        for (std::uint64_t i = 0; i < n; ++i) {
            if (progress != nullptr) progress->poll();
            f(i);
        }
        return;
    }
    SharedRun run(n, f, progress);
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (std::uint64_t t = 0; t + 1 < threads; ++t) {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                ++run.running;
            }
            try {
                workers.emplace_back([&run] {
                    {
                        const InsideRun inside;
                        run.work();
                    }
                    run.worker_done();
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(run.mutex);
                --run.running;
                throw;
            }
        }
    } catch (...) {
        // A thread that cannot be started fails the whole call, but only after
        // the workers already running have stopped taking items and returned.
        run.store_error(std::current_exception());
    }
    {
        const InsideRun inside;
        run.work();
    }
    if (progress != nullptr) run.wait_polling();
    for (auto& w : workers) w.join();
    if (run.error) std::rethrow_exception(run.error);
}

}  // namespace detail
}  // namespace tessel
