/*
 * Checks that a save_index call which fails leaves the earlier index file byte for byte as it was
 * and no temporary beside it. Each SaveFailure case supplies an index to save and the error to
 * expect, and the single test body prepares the directory, runs the save and inspects what
 * remains. The failure comes from the index's own save(), by a bad stream or an exception, or from
 * a device that accepts no data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "tests/cpp/test_support.h"

namespace {

namespace fs = std::filesystem;
using tessel::FlatIndex;
using tessel::Index;
using tessel::testing::TempDir;

std::string record_of(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// Binary mode keeps the bytes comparable with record_of. A file that can't be opened reads as an
// empty string, which then fails the comparison with the earlier record.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// 4096 rows of 16 floats: a record far larger than a file stream's buffer, so
// writes reach the file while save() is still running.
std::unique_ptr<FlatIndex> large_flat() {
    auto index = std::make_unique<FlatIndex>(16);
    index->add_batch(tessel::testing::random_rows(4096, 16, 3), 4096, nullptr);
    return index;
}

// Writes the first half of a real record, then fails as `fail` says.
class HalfSave : public Index {
public:
    explicit HalfSave(std::function<void(std::ostream&)> fail) : record_(record_of(*large_flat())), fail_(std::move(fail)) {}
    // Only save() matters in this class. The other overrides return neutral values so that it can
    // be instantiated as an Index.
    void add(std::span<const float>) override {}
    std::vector<tessel::Neighbor> query(std::span<const float>, std::uint64_t) const override { return {}; }
    std::uint64_t remove(std::span<const std::int64_t>) override { return 0; }
    std::optional<std::int64_t> get_vectors(std::span<const std::int64_t>, std::vector<float>&) const override {
        return std::nullopt;
    }
    void save(std::ostream& out) const override {
        out.write(record_.data(), static_cast<std::streamsize>(record_.size() / 2));
        // If fail_ just sets badbit, save() returns normally, and the caller can learn of the
        // failure only from the stream's state. If it throws, the exception leaves through save().
        fail_(out);
    }
    std::unique_ptr<Index> empty_copy(bool) const override { return nullptr; }
    std::uint64_t slots() const override { return 0; }
    bool custom_ids() const override { return false; }
    std::uint64_t size() const override { return 0; }
    std::uint64_t dim() const override { return 16; }

private:
    std::string record_;
    std::function<void(std::ostream&)> fail_;
};

struct SaveFailure {
    const char* name;
    // Called in the test body after the skip check, so the large index is not built when cases are
    // registered or skipped.
    std::function<std::unique_ptr<Index>()> make;
    // The temporary path leads to a device on which every write fails.
    bool onto_full_device;
    // Null: the expected message is "failed to write <temporary path>".
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SaveFailure. Without it a failing case would print the struct as raw bytes.
void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class FailedSave : public ::testing::TestWithParam<SaveFailure> {};

TEST_P(FailedSave, KeepsEarlierFileAndLeavesNoTemporary) {
    const SaveFailure& c = GetParam();
    if (c.onto_full_device && !fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const fs::path path = dir.path() / "x.idx";
    // Must match the temporary name save_index chooses, since the stale file is planted there and
    // the expected message quotes this path.
    const fs::path tmp = dir.path() / "x.idx.tmp";
    // One row of 3 floats, against 4096 rows of 16 in the failing saves, so the size of 1 loaded
    // at the end identifies the earlier index.
    FlatIndex earlier(3);
    earlier.add(std::vector<float>{1.0f, 2.0f, 3.0f});
    const std::string before = record_of(earlier);
    write_file(path, before);
    // A temporary left by an earlier, interrupted save must not stand in the way.
    if (c.onto_full_device) {
        fs::create_symlink("/dev/full", tmp);
    } else {
        write_file(tmp, "stale");
    }

    const auto index = c.make();
    try {
        tessel::save_index(*index, path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // An exception thrown by the index's save() must arrive with its own text, not replaced by
        // the general write message.
        EXPECT_EQ(std::string(e.what()), c.error ? std::string(c.error) : "failed to write " + tmp.string());
    }
    EXPECT_EQ(read_file(path), before);
    // symlink_status examines the link itself, so a leftover link counts whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    // One entry means x.idx alone, which also catches a leftover under some other name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(tessel::load_index(path)->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSave,
    ::testing::Values(
        SaveFailure{"BadbitAfterHalf",
                    [] { return std::make_unique<HalfSave>([](std::ostream& out) { out.setstate(std::ios::badbit); }); },
                    false, nullptr},
        SaveFailure{"ThrowAfterHalf",
                    [] {
                        return std::make_unique<HalfSave>(
                            [](std::ostream&) { throw std::runtime_error("save failed"); });
                    },
                    false, "save failed"},
        SaveFailure{"DeviceFull", [] { return std::unique_ptr<Index>(large_flat()); }, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
