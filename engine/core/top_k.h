#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessel::detail {

// The k least values offered, under `Less`, a strict weak order. A max-heap:
// worst() is the k-th least once full(). An offer not less than the worst
// kept one never enters; which of several equal worst ones an entering offer
// displaces is the heap's choice, so callers that must be deterministic among
// ties order by a total order (distance, then position).
//
// k must be at least 1. reset() keeps the storage, so that one collector can
// serve query after query without allocating.
template <class T, class Less>
class BoundedTopK {
public:
    explicit BoundedTopK(std::uint64_t k = 1, Less less = Less{}) : k_(k), less_(less) {}

    void reset(std::uint64_t k) {
        k_ = k;
        heap_.clear();
    }
    void reserve(std::uint64_t n) { heap_.reserve(n); }

    void offer(const T& x) {
        if (heap_.size() < k_) {
            heap_.push_back(x);
            std::push_heap(heap_.begin(), heap_.end(), less_);
        } else if (less_(x, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), less_);
            heap_.back() = x;
            std::push_heap(heap_.begin(), heap_.end(), less_);
        }
    }

    bool full() const noexcept { return heap_.size() >= k_; }
    const T& worst() const noexcept { return heap_.front(); }

    // The kept values, least first; the collector is left empty.
    std::vector<T> take_sorted() {
        std::sort_heap(heap_.begin(), heap_.end(), less_);
        std::vector<T> out;
        out.swap(heap_);
        return out;
    }

private:
    std::uint64_t k_;
    Less less_;
    std::vector<T> heap_;
};

}  // namespace tessel::detail
