#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/core/fair_shared_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond anything a fair lock needs here; it only keeps a lock that lets
// one side starve from hanging the run.
constexpr auto kLiveness = std::chrono::seconds(20);

// Typed so that the same cases can be pointed at another shared mutex.
template <class Mutex>
class SharedMutexContract : public ::testing::Test {};

using Mutexes = ::testing::Types<tessel::FairSharedMutex>;
TYPED_TEST_SUITE(SharedMutexContract, Mutexes);

// A new shared locker is refused, without blocking, once a writer waits. Spins
// until it is refused, up to the liveness bound: the only outside sign that
// the writer has queued.
template <class Mutex>
bool writer_seen_waiting(Mutex& m) {
    const auto deadline = Clock::now() + kLiveness;
    while (Clock::now() < deadline) {
        if (!m.try_lock_shared()) return true;
        m.unlock_shared();
        std::this_thread::yield();
    }
    return false;
}

TYPED_TEST(SharedMutexContract, TryLocksSeeEveryHolder) {
    TypeParam m;
    // The probes run on another thread: the standard leaves a holder's own
    // try_lock undefined.
    {
        std::shared_lock<TypeParam> reader(m);
        std::thread([&] {
            EXPECT_FALSE(m.try_lock());
            ASSERT_TRUE(m.try_lock_shared());
            m.unlock_shared();
        }).join();
    }
    {
        std::unique_lock<TypeParam> writer(m);
        std::thread([&] {
            EXPECT_FALSE(m.try_lock());
            EXPECT_FALSE(m.try_lock_shared());
        }).join();
    }
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    ASSERT_TRUE(m.try_lock_shared());
    m.unlock_shared();
}

// A reader holds the lock; a writer queues; a new reader then waits for the
// writer: it sees the writer's value, never the one before.
TYPED_TEST(SharedMutexContract, WaitingWriterBlocksNewReaders) {
    TypeParam m;
    int value = 0;  // guarded by m
    std::shared_lock<TypeParam> first(m);
    std::thread writer([&] {
        std::unique_lock<TypeParam> held(m);
        value = 1;
    });
    bool queued = false;
    std::thread([&] { queued = writer_seen_waiting(m); }).join();
    EXPECT_TRUE(queued) << "a new reader was let in past a waiting writer";
    int seen = -1;
    std::latch reader_started(1);
    std::thread reader([&] {
        reader_started.count_down();
        std::shared_lock<TypeParam> held(m);
        seen = value;
    });
    reader_started.wait();
    first.unlock();
    writer.join();
    reader.join();
    if (queued) {
        EXPECT_EQ(seen, 1);
    }
}

// Each reader keeps the lock until another reader has taken it after it, so
// that some reader always holds it, unless a writer waits (the holder's own
// try_lock_shared is refused). A writer must still get in while they loop.
TYPED_TEST(SharedMutexContract, LoopingReadersCannotStarveWriter) {
    constexpr int kReaders = 3;
    TypeParam m;
    std::atomic<std::uint64_t> entries{0};
    std::atomic<bool> writer_done{false};
    std::latch warm(kReaders);
    const auto deadline = Clock::now() + kLiveness;
    auto looping_reader = [&] {
        bool counted = false;
        while (!writer_done.load() && Clock::now() < deadline) {
            std::shared_lock<TypeParam> held(m);
            const std::uint64_t mine = entries.fetch_add(1) + 1;
            if (!counted) {
                counted = true;
                warm.count_down();
            }
            while (entries.load() == mine && !writer_done.load() && Clock::now() < deadline) {
                if (!m.try_lock_shared()) break;
                m.unlock_shared();
                std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) readers.emplace_back(looping_reader);
    warm.wait();

    std::thread writer([&] {
        std::unique_lock<TypeParam> held(m);
        writer_done.store(Clock::now() < deadline);
    });
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_TRUE(writer_done.load()) << "the writer got in only once the readers stopped";
}

// Two writers loop, each holding the lock until the other is trying again
// (and a little longer, so that it has queued): with writers always first,
// a writer would wait at every unlock and the reader never get in. It must
// get its turns in between. Each turn waits out a writer's hand-off, which a
// loaded machine stretches: the count is kept small enough to finish well
// inside the liveness bound there, where a starved reader gets in once.
TYPED_TEST(SharedMutexContract, LoopingWritersCannotStarveReaders) {
    constexpr int kReads = 100;
    constexpr int kQueueYields = 100;
    TypeParam m;
    std::atomic<bool> trying[2] = {false, false};
    std::atomic<bool> reader_done{false};
    const auto deadline = Clock::now() + kLiveness;
    auto running = [&] { return !reader_done.load() && Clock::now() < deadline; };
    std::latch writers_running(2);
    auto looping_writer = [&](int me) {
        bool first = true;
        while (running()) {
            trying[me].store(true);
            std::unique_lock<TypeParam> held(m);
            trying[me].store(false);
            if (first) {
                first = false;
                writers_running.count_down();
            }
            while (!trying[1 - me].load() && running()) std::this_thread::yield();
            for (int y = 0; y < kQueueYields; ++y) std::this_thread::yield();
        }
    };
    std::thread w0(looping_writer, 0), w1(looping_writer, 1);
    writers_running.wait();
    int reads = 0;
    for (; reads < kReads && Clock::now() < deadline; ++reads) {
        std::shared_lock<TypeParam> held(m);
    }
    reader_done.store(true);
    w0.join();
    w1.join();
    EXPECT_EQ(reads, kReads) << "the reader got in only once the writers stopped";
}

// Writers change two counters that readers must always see equal, while
// counting who is inside: a writer is alone, readers share.
TYPED_TEST(SharedMutexContract, WritersRunAloneAndReadersSeeWholeChanges) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    TypeParam m;
    std::uint64_t a = 0, b = 0;  // guarded by m
    std::atomic<int> readers_inside{0}, writers_inside{0};
    std::atomic<int> violations{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if ((round + t) % 4 == 0) {
                    std::unique_lock<TypeParam> held(m);
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) violations.fetch_add(1);
                    ++a;
                    std::this_thread::yield();
                    ++b;
                    writers_inside.fetch_sub(1);
                } else {
                    std::shared_lock<TypeParam> held(m);
                    readers_inside.fetch_add(1);
                    if (writers_inside.load() != 0 || a != b) violations.fetch_add(1);
                    readers_inside.fetch_sub(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(a, static_cast<std::uint64_t>(kThreads * kRounds / 4));
    EXPECT_EQ(b, a);
}

}  // namespace
