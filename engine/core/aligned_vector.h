#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tessel::detail {

// Allocator whose arrays start on a cache line. Kernels that read 32-byte
// vectors from a small hot table then never split a load across two lines,
// whatever malloc hands out: an array that started 16 bytes into a line made
// PQ encoding measurably slower than one that started on a 32-byte boundary.
template <class T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};

    CacheAlignedAllocator() noexcept = default;
    template <class U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }

    template <class U>
    bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using CacheAlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

}  // namespace tessel::detail
