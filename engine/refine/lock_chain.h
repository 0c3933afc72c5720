#pragma once

#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "engine/index/index.h"

namespace tessel {

// Held index locks, outermost first; destroying the list releases them all.
using HeldLock = std::variant<std::unique_lock<std::shared_mutex>, std::shared_lock<std::shared_mutex>>;
using LockList = std::vector<HeldLock>;

// The `mutex_` of every index that a call on `index` reaches: the index
// itself, then through each RefineIndex its base. Locking always runs from the
// outermost wrapper inward and an index has at most one wrapper, so two chains
// never wait for each other in opposite orders.
//
// The engine never calls these: the module layer holds a chain around each
// call into an index (shared for reads, exclusive for changes), taking it only
// after it released the interpreter lock.
LockList lock_chain_exclusive(const Index& index);
LockList lock_chain_shared(const Index& index);

}  // namespace tessel
