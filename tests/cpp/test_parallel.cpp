/*
 * Checks the contract of parallel_for: each item runs once, the number of threads is the smaller
 * of the setting and the item count, nested runs stay on their thread, and one error reaches the
 * caller after all work has ended. The thread count is process-wide state, so the tests set it
 * first and the fixture puts it back afterwards. run_together makes items wait for each other,
 * which turns real concurrency into something that can be counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/parallel.h"

namespace {

using tessel::detail::parallel_for;

// Restores the automatic setting after each test.
class ParallelFor : public ::testing::Test {
protected:
    void TearDown() override { tessel::set_num_threads(0); }
};

// Runs `items` items that each wait (up to 10 s) until all of them are running
// at once, which needs one thread per item.
struct Rendezvous {
    int arrived = 0;
    std::set<std::thread::id> threads;
};

Rendezvous run_together(std::uint64_t items) {
    std::atomic<int> arrived{0};
    std::mutex m;
    Rendezvous out;
    parallel_for(items, [&](std::uint64_t) {
        {
            std::lock_guard<std::mutex> lock(m);
            out.threads.insert(std::this_thread::get_id());
        }
        arrived.fetch_add(1);
        // The deadline turns a shortage of threads into a failed expectation instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < static_cast<int>(items) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    // The count reaches items even if the waits timed out, since the items still run one after
    // another. The number of distinct thread ids is what proves that they overlapped.
    out.arrived = arrived.load();
    return out;
}

TEST_F(ParallelFor, SettingResolves) {
    tessel::set_num_threads(0);
    const auto hw = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the number is unknown; one thread is
    // expected then.
    EXPECT_EQ(tessel::num_threads(), hw == 0 ? 1u : hw);
    tessel::set_num_threads(3);
    EXPECT_EQ(tessel::num_threads(), 3u);
}

TEST_F(ParallelFor, EveryItemExactlyOnce) {
    for (std::uint64_t threads : {1, 2, 4, 16}) {
        tessel::set_num_threads(threads);
        std::vector<std::atomic<int>> hits(1000);
        parallel_for(hits.size(), [&](std::uint64_t i) { hits[i].fetch_add(1); });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1) << threads << " threads";
    }
}

TEST_F(ParallelFor, EmptyAndSingleRangesStayOnCaller) {
    // With eight threads allowed, staying on the caller can only come from the item count.
    tessel::set_num_threads(8);
    int calls = 0;
    parallel_for(0, [&](std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread::id seen;
    parallel_for(1, [&](std::uint64_t) { seen = std::this_thread::get_id(); });
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST_F(ParallelFor, WorkerCountIsMinOfSettingAndItems) {
    // Each item waits until all three are running at once, which needs three
    // threads; the caller must be one of them.
    tessel::set_num_threads(8);
    const Rendezvous r = run_together(3);
    EXPECT_EQ(r.arrived, 3);
    EXPECT_EQ(r.threads.size(), 3u);
    EXPECT_TRUE(r.threads.count(std::this_thread::get_id()));
}

TEST_F(ParallelFor, NestedRunsStayOnTheirItemsThread) {
    // Inner runs must neither start threads of their own nor leave the guard
    // set: a later top-level run uses the workers again.
    tessel::set_num_threads(4);
    std::atomic<int> inner_items{0}, strays{0};
    parallel_for(4, [&](std::uint64_t) {
        const auto me = std::this_thread::get_id();
        parallel_for(50, [&](std::uint64_t) {
            inner_items.fetch_add(1);
            if (std::this_thread::get_id() != me) strays.fetch_add(1);
        });
    });
    EXPECT_EQ(inner_items.load(), 200);
    EXPECT_EQ(strays.load(), 0);
    // The exception has to cross the inner and the outer run to get here, which is the path on
    // which a nesting guard could be left set.
    EXPECT_THROW(parallel_for(3, [&](std::uint64_t) {
                     parallel_for(2, [](std::uint64_t i) {
                         if (i == 0) throw std::runtime_error("inner");
                     });
                 }),
                 std::runtime_error);

    // Two distinct threads show that neither the nested runs nor the exception turned later runs
    // serial.
    EXPECT_EQ(run_together(2).threads.size(), 2u);
}

TEST_F(ParallelFor, FirstErrorRethrownAfterJoin) {
    tessel::set_num_threads(4);
    std::atomic<int> finished{0};
    try {
        parallel_for(100, [&](std::uint64_t i) {
            if (i == 5) throw std::invalid_argument("item 5");
            // The pause keeps the other items from finishing before the error is noticed. Of the
            // 99 that do not throw, some must be skipped for the last check to hold.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            finished.fetch_add(1);
        });
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "item 5");
    }
    // Nothing runs after the call returned: the count is final.
    const int after = finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), after);
    EXPECT_LT(after, 99);
}

TEST_F(ParallelFor, ManyFailuresReportExactlyOne) {
    tessel::set_num_threads(4);
    try {
        parallel_for(50, [](std::uint64_t i) { throw std::runtime_error("item " + std::to_string(i)); });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // A result of 0 means the text starts with "item "; which item wins is left open.
        EXPECT_EQ(std::string(e.what()).rfind("item ", 0), 0u);
    }
}

TEST_F(ParallelFor, SingleThreadStopsAtError) {
    tessel::set_num_threads(1);
    std::vector<std::uint64_t> ran;
    EXPECT_THROW(parallel_for(10,
                              [&](std::uint64_t i) {
                                  // No lock is needed, as a single thread runs the items in order
                                  // and stops after item 2.
                                  ran.push_back(i);
                                  if (i == 2) throw std::logic_error("stop");
                              }),
                 std::logic_error);
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2}));
}

}  // namespace
