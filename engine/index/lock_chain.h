#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "engine/core/fair_shared_mutex.h"
#include "engine/index/index.h"

namespace tessel {

// Held index locks, outermost first; destroying the list releases them all.
using HeldLock = std::variant<std::unique_lock<FairSharedMutex>, std::shared_lock<FairSharedMutex>>;
using LockList = std::vector<HeldLock>;

// The lock of every index that a call on `index` reaches: the index itself,
// then through each chained_base() the next. Locking always runs from the
// outermost wrapper inward and an index has at most one wrapper, so two chains
// never wait for each other in opposite orders.
//
// The engine never calls these: the module layer holds a chain around each
// call into an index (shared for reads, exclusive for changes), taking it only
// after it released the interpreter lock. A thread holds at most one chain and
// takes no index lock while holding it: a change waiting on any link blocks
// new shared holders of that link, so a second shared lock of a link this
// thread already holds would wait for that change, which waits for this thread.
LockList lock_chain_exclusive(const Index& index);
LockList lock_chain_shared(const Index& index);

// The shared chain if every link is free to readers now, else nothing (and
// nothing stays held). A link refuses while a change holds it or waits for it.
std::optional<LockList> try_lock_chain_shared(const Index& index);

}  // namespace tessel
