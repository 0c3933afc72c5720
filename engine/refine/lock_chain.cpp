#include "engine/refine/lock_chain.h"

#include "engine/refine/refine_index.h"

namespace tessel {
namespace {

// The next index of the chain: a RefineIndex leads on to its base.
const Index* next_in_chain(const Index& index) {
    const auto* wrapper = dynamic_cast<const RefineIndex*>(&index);
    return wrapper ? &wrapper->base() : nullptr;
}

}  // namespace

LockList lock_chain_exclusive(const Index& index) {
    LockList held;
    for (const Index* x = &index; x != nullptr; x = next_in_chain(*x)) {
        held.emplace_back(std::unique_lock<FairSharedMutex>(x->mutex_));
    }
    return held;
}

LockList lock_chain_shared(const Index& index) {
    LockList held;
    for (const Index* x = &index; x != nullptr; x = next_in_chain(*x)) {
        held.emplace_back(std::shared_lock<FairSharedMutex>(x->mutex_));
    }
    return held;
}

}  // namespace tessel
