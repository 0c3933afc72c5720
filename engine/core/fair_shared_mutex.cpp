#include "engine/core/fair_shared_mutex.h"

#if defined(__SANITIZE_THREAD__)
#define TESSEL_TSAN_MUTEX_NOTES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSEL_TSAN_MUTEX_NOTES 1
#endif
#endif

#ifdef TESSEL_TSAN_MUTEX_NOTES
#include <sanitizer/tsan_interface.h>
#endif

namespace tessel {
namespace {

// ThreadSanitizer would otherwise see only the internal std::mutex, held for
// a moment per call. Told about the lock itself, it orders memory by it and
// reports two threads that take two of these locks in opposite orders before
// such a pair ever hangs. Between the notes it ignores the internal mutex.
#ifdef TESSEL_TSAN_MUTEX_NOTES
constexpr unsigned kRead = __tsan_mutex_read_lock;
constexpr unsigned kTry = __tsan_mutex_try_lock;
constexpr unsigned kTryFailed = __tsan_mutex_try_lock_failed;
void note_create(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
void note_destroy(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
void note_pre_lock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
void note_post_lock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
void note_pre_unlock(void* m, unsigned flags) { __tsan_mutex_pre_unlock(m, flags); }
void note_post_unlock(void* m, unsigned flags) { __tsan_mutex_post_unlock(m, flags); }
#else
constexpr unsigned kRead = 0;
constexpr unsigned kTry = 0;
constexpr unsigned kTryFailed = 0;
void note_create(void*) {}
void note_destroy(void*) {}
void note_pre_lock(void*, unsigned) {}
void note_post_lock(void*, unsigned) {}
void note_pre_unlock(void*, unsigned) {}
void note_post_unlock(void*, unsigned) {}
#endif

}  // namespace

FairSharedMutex::FairSharedMutex() { note_create(this); }

FairSharedMutex::~FairSharedMutex() { note_destroy(this); }

void FairSharedMutex::lock() {
    note_pre_lock(this, 0);
    {
        std::unique_lock<std::mutex> guard(state_);
        const std::uint64_t ticket = next_ticket_++;
        writer_turn_.wait(guard, [&] { return serving_ == ticket && readers_ == 0; });
    }
    note_post_lock(this, 0);
}

bool FairSharedMutex::try_lock() noexcept {
    note_pre_lock(this, kTry);
    bool won = false;
    {
        std::lock_guard<std::mutex> guard(state_);
        won = next_ticket_ == serving_ && readers_ == 0;
        if (won) ++next_ticket_;
    }
    note_post_lock(this, won ? kTry : kTry | kTryFailed);
    return won;
}

// Waiters are woken while `state_` is still held: a woken thread may return
// and destroy the lock at once, so the condition variables must not be
// touched once `state_` is free.
void FairSharedMutex::unlock() noexcept {
    note_pre_unlock(this, 0);
    {
        std::lock_guard<std::mutex> guard(state_);
        ++serving_;
        if (queued_readers_ != 0) {
            // The next writer, if any, now waits for this batch to drain.
            readers_ += queued_readers_;
            queued_readers_ = 0;
            ++read_phase_;
            readers_admitted_.notify_all();
        } else if (next_ticket_ != serving_) {
            writer_turn_.notify_all();
        }
    }
    note_post_unlock(this, 0);
}

void FairSharedMutex::lock_shared() {
    note_pre_lock(this, kRead);
    {
        std::unique_lock<std::mutex> guard(state_);
        if (next_ticket_ == serving_) {
            ++readers_;
        } else {
            // The writer's unlock counts this reader in `readers_` for it.
            ++queued_readers_;
            const std::uint64_t phase = read_phase_;
            readers_admitted_.wait(guard, [&] { return read_phase_ != phase; });
        }
    }
    note_post_lock(this, kRead);
}

bool FairSharedMutex::try_lock_shared() noexcept {
    note_pre_lock(this, kRead | kTry);
    bool won = false;
    {
        std::lock_guard<std::mutex> guard(state_);
        won = next_ticket_ == serving_;
        if (won) ++readers_;
    }
    note_post_lock(this, won ? kRead | kTry : kRead | kTry | kTryFailed);
    return won;
}

void FairSharedMutex::unlock_shared() noexcept {
    note_pre_unlock(this, kRead);
    {
        std::lock_guard<std::mutex> guard(state_);
        --readers_;
        if (readers_ == 0 && next_ticket_ != serving_) writer_turn_.notify_all();
    }
    note_post_unlock(this, kRead);
}

}  // namespace tessel
