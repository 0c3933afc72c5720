#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessel {

// A reader-writer lock that lets neither side starve the other. Once a writer
// waits, new shared lockers queue behind it, so readers whose holds overlap
// cannot keep it out (this platform's std::shared_mutex admits them). Writers
// take the lock one at a time in arrival order. A writer's unlock admits every
// reader queued behind it before the next writer, so while both kinds wait
// they alternate: one writer, then one batch of readers.
//
// Meets the SharedMutex requirements: std::unique_lock and std::shared_lock
// work with it. It is not recursive in either mode: a thread that holds it
// and locks it again, shared or not, can wait forever, because a writer that
// queued in between waits for the first hold and blocks the second.
class FairSharedMutex {
public:
    FairSharedMutex();
    ~FairSharedMutex();
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    // Fails while anyone holds the lock or a writer waits for it.
    bool try_lock() noexcept;
    void unlock() noexcept;

    void lock_shared();
    // Fails while a writer holds the lock or waits for it. Never blocks, so
    // a thread may call it while it holds the lock shared.
    bool try_lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    // Guarded by `state_`. They come first: a ThreadSanitizer build names the
    // lock by its own address, which must not be that of the internal mutex.
    //
    // Writers draw tickets; the one numbered `serving_` holds the lock or is
    // next, so the two differ exactly while a writer holds or waits.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    // Shared holders, counting readers admitted by an unlock that have not
    // woken up yet.
    std::uint64_t readers_ = 0;
    // Readers waiting for the current writer's unlock, which admits them all
    // and moves `read_phase_` on.
    std::uint64_t queued_readers_ = 0;
    std::uint64_t read_phase_ = 0;

    std::mutex state_;
    std::condition_variable writer_turn_;
    std::condition_variable readers_admitted_;
};

}  // namespace tessel
