#include "engine/core/mapped_file.h"

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::detail {
namespace {

// Closes the descriptor on every path; the mapping does not need it.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error("cannot open " + path.string() + " for reading");
    }
    // Directories, pipes and devices cannot be mapped whole, and a length of
    // zero cannot be mapped at all (nor can /proc files, which claim it).
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    // The owner exists before the mapping, so that nothing can throw between
    // mapping and adoption.
    std::shared_ptr<MappedFile> file(new MappedFile(nullptr, 0));
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot open " + path.string() + " for reading");
    file->data_ = static_cast<const std::byte*>(p);
    file->size_ = size;
    return file;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace tessel::detail
