#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/progress.h"

namespace tessel::detail {

// The elements of one stored array (vectors, codes): either owned, in a
// std::vector with allocator A, or a read-only view of elements that live in
// memory someone else keeps alive (a mapped index file), held here through
// `owner`.
//
// A view serves the elements where the file put them, and files do not align
// their arrays: data() of a float view may sit at any byte offset. Readers pass
// it to the distance kernels and BLAS, which load without alignment; nothing
// may dereference it as a plain `const float*`.
//
// Reads are const. Every change goes through own(), which first copies a view
// into owned memory, so mapped bytes are never written. If that copy fails
// the array is as it was.
//
// No locking: the owning index serialises own() against every reader.
template <class T, class A = std::allocator<T>>
class StoredArray {
public:
    using Owned = std::vector<T, A>;

    StoredArray() = default;
    explicit StoredArray(Owned owned) noexcept : owned_(std::move(owned)) {}
    // A view of `count` elements at `data`, valid for as long as `owner` lives.
    static StoredArray view(const T* data, std::size_t count, std::shared_ptr<const void> owner) noexcept {
        StoredArray out;
        out.view_ = data;
        out.count_ = count;
        out.owner_ = std::move(owner);
        return out;
    }

    const T* data() const noexcept { return owner_ ? view_ : owned_.data(); }
    std::size_t size() const noexcept { return owner_ ? count_ : owned_.size(); }
    bool empty() const noexcept { return size() == 0; }
    bool is_view() const noexcept { return owner_ != nullptr; }
    // For byte-wise readers (codes, the file writer). See the class comment
    // before reading float elements through it.
    std::span<const T> span() const noexcept { return {data(), size()}; }

    // The owned elements, to be changed. A view is copied first, into room
    // for at least `capacity` elements so that a caller about to grow the
    // array does not copy twice. A large view is copied in slices with a poll
    // of `progress` between them; a stop (Cancelled) drops the partial copy
    // and leaves the view as it was.
    Owned& own(std::size_t capacity = 0, Progress* progress = nullptr) {
        if (owner_) {
            // 16 MiB: a few milliseconds of copying from the page cache.
            constexpr std::size_t kSliceBytes = std::size_t{1} << 24;
            const std::size_t slice = std::max<std::size_t>(1, kSliceBytes / sizeof(T));
            Owned copy;
            copy.reserve(std::max(capacity, count_));
            // Grown slice by slice, so that touching the new memory is polled
            // too. Bytes, not elements: the view need not be aligned for T.
            for (std::size_t first = 0; first < count_; first += slice) {
                if (progress != nullptr) progress->poll();
                const std::size_t n = std::min(slice, count_ - first);
                copy.resize(first + n);
                std::memcpy(static_cast<void*>(copy.data() + first),
                            static_cast<const void*>(view_ + first), n * sizeof(T));
            }
            owned_ = std::move(copy);
            view_ = nullptr;
            count_ = 0;
            owner_.reset();
        }
        return owned_;
    }

private:
    Owned owned_;
    const T* view_ = nullptr;
    std::size_t count_ = 0;
    std::shared_ptr<const void> owner_;  // set exactly for a view
};

}  // namespace tessel::detail
