#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace tessel::detail {

// A whole regular file mapped read-only and shared, unmapped when the last
// owner lets go. Pages are read only when touched, and processes that map one
// file share them in the page cache.
//
// The mapping follows the file, not its name: renaming another file over the
// path leaves it intact, but truncating or rewriting the file in place shows
// through (a read beyond a truncated end raises SIGBUS).
class MappedFile {
public:
    // Null when the path cannot be mapped as a whole (it cannot be looked up,
    // is not a regular file, or is empty): the caller then reads it as a
    // stream, which gives such paths their usual errors. Only a regular file
    // is opened here, so a named pipe is opened once, by that stream.
    // Throws std::runtime_error("cannot open <path> for reading") when the
    // file cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

private:
    MappedFile(const std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}

    const std::byte* data_;
    std::size_t size_;
};

}  // namespace tessel::detail
