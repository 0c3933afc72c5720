#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "tests/cpp/test_support.h"

namespace {

namespace fs = std::filesystem;
using tessel::FlatIndex;
using tessel::detail::read_vec;
using tessel::detail::write_vec;
using tessel::testing::BadBytes;
using tessel::testing::Bytes;
using tessel::testing::OneWayBuf;
using tessel::testing::TempDir;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string flat_record(std::uint64_t dim) {
    FlatIndex index(dim);
    index.add(std::vector<float>(dim, 1.5f));
    std::ostringstream out;
    index.save(out);
    return out.str();
}

template <class T>
class ReadVecWidths : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, std::uint32_t, std::uint8_t, std::int64_t>;
TYPED_TEST_SUITE(ReadVecWidths, ElementTypes);

TYPED_TEST(ReadVecWidths, RoundTripConsumesExactlyTheArray) {
    const std::vector<TypeParam> values{TypeParam(1), TypeParam(200), TypeParam(3)};
    std::stringstream stream;
    write_vec(stream, values);
    stream << 'x';
    EXPECT_EQ(stream.str().size(), 8 + 3 * sizeof(TypeParam) + 1);
    EXPECT_EQ(read_vec<TypeParam>(stream, 3), values);
    EXPECT_EQ(stream.get(), 'x');
}

struct ReadVecCase {
    const char* name;
    std::string bytes;
    std::uint64_t max_count;
    bool seekable;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const ReadVecCase& c) { return os << c.name; }

class ReadVecLimits : public ::testing::TestWithParam<ReadVecCase> {};

TEST_P(ReadVecLimits, FailsWithItsMessage) {
    const ReadVecCase& c = GetParam();
    std::stringstream seekable(c.bytes);
    OneWayBuf one_way_buf(c.bytes);
    std::istream one_way(&one_way_buf);
    std::istream& in = c.seekable ? static_cast<std::istream&>(seekable) : one_way;
    try {
        read_vec<float>(in, c.max_count);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

constexpr const char* kTruncated = "truncated file";
constexpr const char* kTooLong = "corrupt file: vector length exceeds expected size";

// Huge counts would abort the test (or trip the sanitizer's allocation limit)
// if the reader reserved them before reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadVecLimits,
    ::testing::Values(ReadVecCase{"NoCount", Bytes().u32(0).str(), kNoLimit, true, kTruncated},
                      ReadVecCase{"CountAboveLimit", Bytes().vec<float>({1, 2, 3}).str(), 2, true, kTooLong},
                      ReadVecCase{"HugeCountAboveLimit", Bytes().u64(kNoLimit).str(), 10, false, kTooLong},
                      ReadVecCase{"CutInsideArray", Bytes().u64(3).f32(1).f32(2).str(), 3, true, kTruncated},
                      ReadVecCase{"CutInsideArrayOneWay", Bytes().u64(3).f32(1).f32(2).str(), 3, false, kTruncated},
                      ReadVecCase{"HugeCountTinyStream", Bytes().u64(std::uint64_t{1} << 61).f32(1).str(), kNoLimit,
                                  true, kTruncated},
                      ReadVecCase{"HugeCountTinyStreamOneWay", Bytes().u64(std::uint64_t{1} << 61).f32(1).str(),
                                  kNoLimit, false, kTruncated}),
    [](const auto& c) { return std::string(c.param.name); });

class ContainerHeader : public ::testing::TestWithParam<BadBytes> {};

// The same bytes must fail alike from a stream and from a file.
TEST_P(ContainerHeader, FailsWithItsMessage) {
    const BadBytes& c = GetParam();
    TempDir dir;
    const fs::path path = dir.path() / "bad.idx";
    write_file(path, c.bytes);
    std::stringstream stream(c.bytes);
    for (const bool by_path : {false, true}) {
        try {
            if (by_path) {
                tessel::load_index(path);
            } else {
                tessel::load_index(stream);
            }
            ADD_FAILURE() << (by_path ? "path" : "stream") << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << (by_path ? "path" : "stream");
        }
    }
}

constexpr const char* kVersion = "unsupported format version";
constexpr const char* kKind = "unknown index kind";

INSTANTIATE_TEST_SUITE_P(Cases, ContainerHeader,
                         ::testing::Values(BadBytes{"Empty", "", kTruncated},
                                           BadBytes{"ThreeBytes", "VEM", kTruncated},
                                           BadBytes{"WrongMagic", "VEMA", "not a vemo index file"},
                                           BadBytes{"MagicOnly", "VEMO", kTruncated},
                                           BadBytes{"CutInVersion", Bytes().raw("VEMO").u8(2).str(), kTruncated},
                                           BadBytes{"VersionZero", Bytes().header(0, 1).str(), kVersion},
                                           BadBytes{"VersionThree", Bytes().header(3, 1).str(), kVersion},
                                           BadBytes{"NoKind", Bytes().raw("VEMO").u32(2).str(), kTruncated},
                                           BadBytes{"KindZero", Bytes().header(2, 0).str(), kKind},
                                           BadBytes{"KindFour", Bytes().header(2, 4).str(), kKind},
                                           BadBytes{"KindMax", Bytes().header(2, 255).str(), kKind}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ContainerFile, TrailingByteRefusedByPathOnly) {
    const std::string bytes = flat_record(3) + "!";
    std::stringstream stream(bytes);
    EXPECT_EQ(tessel::load_index(stream)->size(), 1u);
    EXPECT_EQ(stream.get(), '!');

    TempDir dir;
    const fs::path path = dir.path() / "trailing.idx";
    write_file(path, bytes);
    try {
        tessel::load_index(path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "corrupt file: unexpected data after the index");
    }
}

TEST(ContainerFile, MissingFileCannotBeOpened) {
    TempDir dir;
    const fs::path path = dir.path() / "absent.idx";
    try {
        tessel::load_index(path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + path.string() + " for reading");
    }
}

TEST(ContainerFile, SaveIntoMissingDirectoryCreatesNothing) {
    TempDir dir;
    const fs::path path = dir.path() / "missing" / "x.idx";
    FlatIndex index(2);
    try {
        tessel::save_index(index, path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + path.string() + ".tmp for writing");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ContainerFile, SaveReplacesAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path path = dir.path() / "x.idx";
    tessel::save_index(FlatIndex(2), path);
    FlatIndex second(5);
    second.add(std::vector<float>(5, 1.5f));
    tessel::save_index(second, path);

    EXPECT_EQ(read_file(path), flat_record(5));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    const auto loaded = tessel::load_index(path);
    EXPECT_EQ(loaded->dim(), 5u);
    EXPECT_EQ(loaded->size(), 1u);
}

}  // namespace
