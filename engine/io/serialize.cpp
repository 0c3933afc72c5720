#include "engine/io/serialize.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/byte_format.h"
#include "engine/core/mapped_file.h"
#include "engine/core/memory_stream.h"
#include "engine/io/kinds.h"

namespace tessel {

std::unique_ptr<Index> load_index(std::istream& in) {
    const detail::Header h = detail::read_header(in);
    try {
        const BodyLoader load_body = body_loader(h.kind);
        if (load_body == nullptr) throw std::runtime_error("unknown index kind");
        return load_body(in, h.version, h.metric);
    } catch (const std::invalid_argument& e) {
        // A body whose stored values a constructor or check refuses is damaged,
        // whether the values are out of range or sized beyond any address space.
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    } catch (const std::length_error& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
}

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A directory opens like a file; only its first read fails, which leaves
    // the stream bad rather than at its end, as any other failed read does.
    if (in) in.peek();
    if (!in.is_open() || in.bad()) throw std::runtime_error("cannot open " + path.string() + " for reading");
    std::unique_ptr<Index> index = load_index(static_cast<std::istream&>(in));
    if (in.peek() != std::ifstream::traits_type::eof()) {
        throw std::runtime_error("corrupt file: unexpected data after the index");
    }
    return index;
}

std::unique_ptr<Index> load_index(std::span<const std::byte> bytes) {
    detail::MemoryInBuf buf(bytes);
    std::istream in(&buf);
    std::unique_ptr<Index> index = load_index(in);
    if (buf.remaining() != 0) throw std::runtime_error("corrupt file: unexpected data after the index");
    return index;
}

std::unique_ptr<Index> load_index_mapped(const std::filesystem::path& path) {
    std::shared_ptr<const detail::MappedFile> file = detail::MappedFile::open(path);
    if (file == nullptr) return load_index(path);
    const std::span<const std::byte> bytes = file->bytes();
    detail::MemoryInBuf buf(bytes, std::move(file));
    std::istream in(&buf);
    std::unique_ptr<Index> index = load_index(in);
    if (buf.remaining() != 0) throw std::runtime_error("corrupt file: unexpected data after the index");
    return index;
}

std::uint64_t saved_size(const Index& index) {
    detail::CountingOutBuf buf;
    std::ostream out(&buf);
    index.save(out);
    return buf.count();
}

void save_index(const Index& index, std::span<std::byte> out_bytes) {
    detail::SpanOutBuf buf(out_bytes);
    std::ostream out(&buf);
    index.save(out);
    if (!out || buf.written() != out_bytes.size()) throw std::logic_error("index record does not fill its buffer");
}

PQCodebook load_codebook(std::span<const std::byte> bytes) {
    detail::MemoryInBuf buf(bytes);
    std::istream in(&buf);
    try {
        PQCodebook codebook = PQCodebook::load(in);
        if (buf.remaining() != 0) throw std::runtime_error("corrupt file: unexpected data after the codebook");
        return codebook;
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    } catch (const std::length_error& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
}

std::uint64_t saved_size(const PQCodebook& codebook) {
    detail::CountingOutBuf buf;
    std::ostream out(&buf);
    codebook.save(out);
    return buf.count();
}

void save_codebook(const PQCodebook& codebook, std::span<std::byte> out_bytes) {
    detail::SpanOutBuf buf(out_bytes);
    std::ostream out(&buf);
    codebook.save(out);
    if (!out || buf.written() != out_bytes.size()) throw std::logic_error("codebook record does not fill its buffer");
}

namespace {

// Refuses a path that exists and is neither a regular file nor a symlink: the
// rename would put a regular file in the place of a device, FIFO, socket or
// directory. A symlink is itself replaced, and its target left alone.
void check_replaceable(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    if (ec || type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular ||
        type == std::filesystem::file_type::symlink) {
        return;
    }
    throw std::runtime_error("cannot save over " + path.string() + ": not a regular file");
}

// The temporary file of one save, `path + ".tmp"`, held under an exclusive
// lock from before it is truncated until after it has been renamed or
// removed, so that saves to one path, from threads or processes, run one
// after another. The lock (an open-file-description lock) belongs to this
// object's own descriptor: two descriptors conflict even within a process,
// and the kernel drops the lock of a process that dies.
//
// A save that waited for the lock may hold a file that is no longer the
// temporary (the other save renamed it over the path or removed it); it opens
// the name again. A temporary left by a crashed save carries no lock and is
// simply rewritten.
//
// Unless commit() ran after the rename, the destructor removes the temporary,
// while the lock still keeps other saves away from it.
class LockedTempFile {
public:
    explicit LockedTempFile(std::filesystem::path path) : path_(std::move(path)) {
        while (!open_current()) {
        }
    }
    LockedTempFile(const LockedTempFile&) = delete;
    LockedTempFile& operator=(const LockedTempFile&) = delete;
    ~LockedTempFile() {
        if (!committed_) ::unlink(path_.c_str());
        ::close(fd_);
    }

    const std::filesystem::path& path() const noexcept { return path_; }
    // The rename may only publish bytes that are already on the disk;
    // otherwise a crash right after it could leave a replaced file with
    // missing contents.
    void sync() const {
        if (::fsync(fd_) != 0) throw std::runtime_error("failed to write " + path_.string());
    }
    void commit() noexcept { committed_ = true; }

private:
    // Opens and locks the name; false when the locked file is no longer the
    // one under the name, and nothing is held then.
    bool open_current() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path_.string() + " for writing");
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int locked;
        do {
            locked = ::fcntl(fd_, F_OFD_SETLKW, &whole);
        } while (locked != 0 && errno == EINTR);
        struct stat held {}, named {};
        if (locked != 0 || ::fstat(fd_, &held) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot open " + path_.string() + " for writing");
        }
        if (::stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return true;
        }
        ::close(fd_);
        return false;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Once the rename is done the new file is in place, so a failure to make the
// directory entry durable cannot be reported as a failed save; some file
// systems refuse to sync a directory at all.
void sync_directory(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void save_index(const Index& index, const std::filesystem::path& path) {
    check_replaceable(path);
    std::filesystem::path tmp_path = path;
    tmp_path += ".tmp";
    LockedTempFile tmp(std::move(tmp_path));
    // Opened by name under the lock: no other save renames or removes the
    // temporary while it is held.
    std::ofstream out(tmp.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + tmp.path().string() + " for writing");
    index.save(out);
    out.flush();
    out.close();
    if (!out) throw std::runtime_error("failed to write " + tmp.path().string());
    tmp.sync();
    // The path may have changed while the index was being written.
    check_replaceable(path);
    std::filesystem::rename(tmp.path(), path);
    tmp.commit();
    sync_directory(path);
}

}  // namespace tessel
