/*
 * Walks from an index inward through its chained bases, locking each one's mutex and gathering the
 * guards in a list whose lifetime is the lifetime of the locks. The blocking forms wait at each
 * link in turn, while the try form gives up at the first busy one.
 */
#include "engine/index/lock_chain.h"

namespace tessel {

// The one reader of Index's private lock.
class detail::LockChainAccess {
public:
    static FairSharedMutex& mutex(const Index& index) noexcept { return index.mutex_; }
};

LockList lock_chain_exclusive(const Index& index) {
    LockList held;
    for (const Index* x = &index; x != nullptr; x = x->chained_base()) {
        held.emplace_back(std::unique_lock<FairSharedMutex>(detail::LockChainAccess::mutex(*x)));
    }
    return held;
}

LockList lock_chain_shared(const Index& index) {
    LockList held;
    for (const Index* x = &index; x != nullptr; x = x->chained_base()) {
        held.emplace_back(std::shared_lock<FairSharedMutex>(detail::LockChainAccess::mutex(*x)));
    }
    return held;
}

std::optional<LockList> try_lock_chain_shared(const Index& index) {
    LockList held;
    for (const Index* x = &index; x != nullptr; x = x->chained_base()) {
        std::shared_lock<FairSharedMutex> link(detail::LockChainAccess::mutex(*x), std::try_to_lock);
        // Returning here destroys `held`, which unlocks the links already taken.
        if (!link.owns_lock()) return std::nullopt;
        held.emplace_back(std::move(link));
    }
    return held;
}

}  // namespace tessel
