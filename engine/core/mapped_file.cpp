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

// Directories, pipes and devices cannot be mapped whole, and a length of zero
// cannot be mapped at all (nor can /proc files, which claim it).
bool mappable(const struct stat& st) noexcept { return S_ISREG(st.st_mode) && st.st_size > 0; }

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    // The type is learnt by name first: opening a named pipe takes the
    // writer's data with it (and waits for a writer), so only the stream read
    // that follows may open anything else. A path that cannot be looked up
    // gets its error there too.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !mappable(st)) return nullptr;
    // Non-blocking in case the name has meanwhile become a pipe; fstat tells.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error("cannot open " + path.string() + " for reading");
    }
    if (!mappable(st)) return nullptr;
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
