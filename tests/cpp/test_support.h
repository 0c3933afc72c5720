#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessel::testing {

// Builds a little-endian byte image field by field, for hand-made records.
class Bytes {
public:
    Bytes& raw(const std::string& s) {
        data_ += s;
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return put(v); }
    Bytes& u32(std::uint32_t v) { return put(v); }
    Bytes& u64(std::uint64_t v) { return put(v); }
    Bytes& i64(std::int64_t v) { return put(v); }
    Bytes& f32(float v) { return put(v); }
    // A length-prefixed array with its true count.
    template <class T>
    Bytes& vec(const std::vector<T>& v) {
        u64(v.size());
        for (const T& x : v) put(x);
        return *this;
    }
    // The 9-byte index file header.
    Bytes& header(std::uint32_t version, std::uint8_t kind) { return raw("VEMO").u32(version).u8(kind); }
    // An id map record whose counts match its contents.
    Bytes& id_map(bool custom, const std::vector<std::int64_t>& ids, const std::vector<std::uint8_t>& flags) {
        return u8(custom ? 1 : 0).u64(flags.size()).vec(ids).vec(flags);
    }

    const std::string& str() const { return data_; }

private:
    template <class T>
    Bytes& put(T v) {
        char buf[sizeof(T)];
        std::memcpy(buf, &v, sizeof(T));
        data_.append(buf, sizeof(T));
        return *this;
    }

    std::string data_;
};

// A named byte string and the exact error it must raise: one row of a table
// of damaged files.
struct BadBytes {
    const char* name;
    std::string bytes;
    const char* error;
};

inline std::ostream& operator<<(std::ostream& os, const BadBytes& c) { return os << c.name; }

// A stream buffer that cannot seek, so a reader cannot learn how much is left.
class OneWayBuf : public std::streambuf {
public:
    explicit OneWayBuf(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vemo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(rd()));
        std::filesystem::create_directory(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Rows of dim floats, row after row from one seeded generator: a test names its
// data by shape and seed, and two calls with the same arguments give the same
// floats.

// Uniform in [lo, hi).
inline std::vector<float> random_rows(std::size_t rows, std::size_t dim, unsigned seed, float lo = -1.0f,
                                      float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(rows * dim);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Standard normal.
inline std::vector<float> normal_rows(std::size_t rows, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist;
    std::vector<float> v(rows * dim);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Whole numbers in [lo, hi]: many exact ties between distances.
inline std::vector<float> integer_rows(std::size_t rows, std::size_t dim, unsigned seed, int lo, int hi) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<float> v(rows * dim);
    for (auto& x : v) x = static_cast<float>(dist(gen));
    return v;
}

// The listed rows of a row-major array of dim floats a row, in list order.
inline std::vector<float> pick_rows(const std::vector<float>& data, std::size_t dim,
                                    const std::vector<std::uint64_t>& rows) {
    std::vector<float> out;
    for (std::uint64_t r : rows) out.insert(out.end(), data.begin() + r * dim, data.begin() + (r + 1) * dim);
    return out;
}

// Row i lies near centre i % clusters (normal noise of 0.05 around centres
// uniform in [-10, 10)), so that well separated clusters give every list of an
// inverted index members and a known nearest list.
inline std::vector<float> clustered_rows(std::size_t rows, std::size_t dim, std::size_t clusters, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
    std::vector<float> centres(clusters * dim);
    for (auto& c : centres) c = centre(gen);
    std::vector<float> out(rows * dim);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = centres[(i % clusters) * dim + d] + noise(gen);
    return out;
}

}  // namespace tessel::testing
