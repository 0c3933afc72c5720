#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace tessel::detail {

// Allocator for arrays that scans stream end to end. From 2 MiB up, the
// memory is aligned to 2 MiB and advised for transparent huge pages before it
// is first touched: one TLB entry then covers 2 MiB instead of 4 KiB, which
// lifts single-thread streaming bandwidth by about a quarter on our machines.
// The advice is a hint; where the kernel ignores it, nothing changes but speed.
template <class T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kPage = std::size_t{2} << 20;

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    static bool large(std::size_t n) noexcept { return n >= kPage / sizeof(T); }
    // Leaves room for rounding up to whole pages.
    std::size_t max_size() const noexcept {
        return (static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - kPage) / sizeof(T);
    }

    T* allocate(std::size_t n) {
        if (n > max_size()) throw std::bad_array_new_length();
        if (!large(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        const std::size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
        void* p = ::operator new(bytes, std::align_val_t{kPage});
        ::madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) {
            ::operator delete(p, std::align_val_t{kPage});
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace tessel::detail
