/*
 * Checks saved indexes from both ends: damaged bytes must raise an exact error message, and sound
 * records must come back byte for byte. The tests climb from length-prefixed arrays to the
 * container header, then to files on disk, and end with the lookup from kind codes to body loaders
 * and a wrapper that loads its base through such a lookup. Expected bytes come from in-memory
 * saves of the same engine. The mutable state that tests share is one load counter, reset just
 * before it is used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/byte_format.h"
#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/io/kinds.h"
#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

namespace fs = std::filesystem;
using tessel::FlatIndex;
using tessel::detail::read_vec;
using tessel::detail::write_vec;
using tessel::testing::BadBytes;
using tessel::testing::Bytes;
using tessel::testing::OneWayBuf;
using tessel::testing::random_rows;
using tessel::testing::TempDir;

// As max_count this lets any stored count past the length check, so the failure has to come from
// the missing bytes. As a stored count it exceeds every smaller limit.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Binary mode stops newline translation, and the stream closes on return, so a load that follows
// finds the bytes flushed.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The empty braces are the end-of-stream iterator. Reading through the buffer keeps whitespace
// bytes, which formatted input would skip.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one row of dim values, all 1.5. Equal dims are built alike, so a test can use the result
// as the expected content of a file.
std::string flat_record(std::uint64_t dim) {
    FlatIndex index(dim);
    index.add(std::vector<float>(dim, 1.5f));
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// The element types are 4, 4, 1 and 8 bytes wide, so a byte count that assumed one width would
// fail for another.
template <class T>
class ReadVecWidths : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, std::uint32_t, std::uint8_t, std::int64_t>;
TYPED_TEST_SUITE(ReadVecWidths, ElementTypes);

TYPED_TEST(ReadVecWidths, RoundTripConsumesExactlyTheArray) {
    const std::vector<TypeParam> values{TypeParam(1), TypeParam(200), TypeParam(3)};
    std::stringstream stream;
    write_vec(stream, values);
    // The marker shows where reading stopped: a reader that took one byte too many would swallow
    // it.
    stream << 'x';
    // An 8-byte count, the elements and the marker: 21 bytes for float, 12 for uint8_t, 33 for
    // int64_t.
    EXPECT_EQ(stream.str().size(), 8 + 3 * sizeof(TypeParam) + 1);
    // The limit equals the stored count, so this also pins that max_count itself is still
    // accepted.
    EXPECT_EQ(read_vec<TypeParam>(stream, 3), values);
    EXPECT_EQ(stream.get(), 'x');
}

// One damaged array and the message it must raise. CutInsideArray promises 3 floats, 12 bytes, but
// carries 8. A count of 1 << 61 floats means 2^63 bytes, one more than a signed 64-bit size can
// hold.
struct ReadVecCase {
    const char* name;
    std::string bytes;
    std::uint64_t max_count;
    bool seekable;
    const char* error;
};

// GoogleTest prints parameters with this operator, so a failure shows the case name instead of a
// dump of the struct.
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
        // FAIL records the failure and returns from the test, so the handler below sees just what
        // read_vec throws.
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

// Each row is a whole container image, most of them cut or wrong within the header.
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
            // ADD_FAILURE does not return, unlike FAIL, so the path round still runs when the
            // stream round raised nothing.
            ADD_FAILURE() << (by_path ? "path" : "stream") << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << (by_path ? "path" : "stream");
        }
    }
}

constexpr const char* kVersion = "unsupported format version";
constexpr const char* kKind = "unknown index kind";
constexpr const char* kMetric = "corrupt file: unknown metric";

// A header is 4 magic bytes, a 4-byte version and a kind byte. Version 3 goes on with a metric
// byte, so header(3, 1) alone is truncated, while header(2, 5) already reaches the kind check. The
// version rows use the known kind 1, which leaves the version as the one thing to blame. Kind 4
// passes the lookup and fails with the HNSWIndex message.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerHeader,
                         ::testing::Values(BadBytes{"Empty", "", kTruncated},
                                           BadBytes{"ThreeBytes", "VEM", kTruncated},
                                           BadBytes{"WrongMagic", "VEMA", "not a vemo index file"},
                                           BadBytes{"MagicOnly", "VEMO", kTruncated},
                                           BadBytes{"CutInVersion", Bytes().raw("VEMO").u8(2).str(), kTruncated},
                                           BadBytes{"VersionZero", Bytes().header(0, 1).str(), kVersion},
                                           BadBytes{"VersionFour", Bytes().header(4, 1).str(), kVersion},
                                           BadBytes{"VersionThreeNoMetric", Bytes().header(3, 1).str(), kTruncated},
                                           BadBytes{"MetricThree", Bytes().header(3, 1).u8(3).str(), kMetric},
                                           BadBytes{"MetricMax", Bytes().header(3, 1).u8(255).str(), kMetric},
                                           BadBytes{"NoKind", Bytes().raw("VEMO").u32(2).str(), kTruncated},
                                           BadBytes{"KindZero", Bytes().header(2, 0).str(), kKind},
                                           BadBytes{"KindFive", Bytes().header(2, 5).str(), kKind},
                                           BadBytes{"GraphKindAtVersionTwo", Bytes().header(2, 4).str(),
                                                    "corrupt file: invalid HNSWIndex shape"},
                                           BadBytes{"KindMax", Bytes().header(2, 255).str(), kKind}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ContainerFile, TrailingByteRefusedByPathOnly) {
    const std::string bytes = flat_record(3) + "!";
    std::stringstream stream(bytes);
    EXPECT_EQ(tessel::load_index(stream)->size(), 1u);
    // A stream load stops at the end of the record and leaves what follows to the caller; a file
    // must hold one index and nothing more.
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
        // The message names the .tmp path because saving writes there first, and the missing
        // parent directory is not created on the way.
        EXPECT_EQ(std::string(e.what()), "cannot open " + path.string() + ".tmp for writing");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ContainerFile, SaveReplacesAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path path = dir.path() / "x.idx";
    tessel::save_index(FlatIndex(2), path);
    // A different dim from the first save, so leftovers of the old file would show in the
    // comparison.
    FlatIndex second(5);
    second.add(std::vector<float>(5, 1.5f));
    tessel::save_index(second, path);

    EXPECT_EQ(read_file(path), flat_record(5));
    // One directory entry means the .tmp file is gone. A default-built directory_iterator is the
    // end.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    const auto loaded = tessel::load_index(path);
    EXPECT_EQ(loaded->dim(), 5u);
    EXPECT_EQ(loaded->size(), 1u);
}

}  // namespace

namespace {

std::string saved(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// One small record of every kind the file knows, with deletions so that the
// id map is not trivial.
std::vector<std::string> record_of_every_kind() {
    const std::uint64_t n = 300, dim = 8;
    const std::vector<float> data = random_rows(n, dim, 11);
    const std::int64_t gone[] = {4, 70};
    std::vector<std::string> records;
    FlatIndex flat(dim);
    flat.add_batch(data, n, nullptr);
    flat.remove(gone);
    records.push_back(saved(flat));
    // The order matters: PQ is switched on before training, and rows are added after it.
    tessel::IVFIndex ivf(dim, 100, 2, false);
    ivf.enable_pq(2, 16);
    ivf.train(data, n, 4, 3u);
    ivf.add_batch(data, n, nullptr);
    ivf.remove(gone);
    records.push_back(saved(ivf));
    // The base is declared before its wrapper and so destroyed after it. Rows and deletions go
    // through the wrapper.
    FlatIndex base(dim);
    tessel::RefineIndex refine(base, 3, false);
    refine.add_batch(data, n, nullptr);
    refine.remove(gone);
    // This is record 2, which the refine tests pick by position, so keep its place when adding
    // kinds.
    records.push_back(saved(refine));
    tessel::HNSWIndex graph(dim, 4, 20, 8, false, tessel::Metric::L2, 5u);
    graph.add_batch(data, n, nullptr);
    graph.remove(gone);
    records.push_back(saved(graph));
    return records;
}

}  // namespace

// The table is the only place that knows the kinds: every kind code a saved
// record carries leads to a loader that reads the body back to the same bytes,
// and every other code leads nowhere.
TEST(KindTable, EachSavedKindHasTheLoaderThatReadsItBack) {
    std::vector<bool> known(256, false);
    for (const std::string& record : record_of_every_kind()) {
        std::istringstream in(record);
        // read_header leaves the stream at the body, where the loader carries on.
        const tessel::detail::Header h = tessel::detail::read_header(in);
        known[h.kind] = true;
        const tessel::BodyLoader load = tessel::body_loader(h.kind);
        // A fatal check, since the next line calls through load. The cast prints the code as a
        // number, not a character.
        ASSERT_NE(load, nullptr) << int(h.kind);
        const std::unique_ptr<tessel::Index> back = load(in, h.version, h.metric);
        EXPECT_EQ(in.peek(), std::istringstream::traits_type::eof()) << int(h.kind);
        EXPECT_EQ(saved(*back), record) << int(h.kind);
    }
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        if (!known[code]) {
            EXPECT_EQ(tessel::body_loader(static_cast<std::uint8_t>(code)), nullptr) << code;
        }
    }
}

namespace {

// The loader is a plain function with no object to keep a count in, so it counts here.
int flat_loads = 0;

tessel::BodyLoader no_kind(std::uint8_t) { return nullptr; }

// Counts the call, then hands over to the real Flat loader, so the loaded base is genuine.
std::unique_ptr<tessel::Index> counting_flat_loader(std::istream& in, std::uint32_t version, tessel::Metric metric) {
    ++flat_loads;
    return tessel::body_loader(static_cast<std::uint8_t>(tessel::IndexKind::Flat))(in, version, metric);
}

tessel::BodyLoader only_flat(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(tessel::IndexKind::Flat) ? &counting_flat_loader : nullptr;
}

// The body of the refine record above, after its header: a wrapper over Flat.
std::string refine_body_over_flat() {
    const std::string record = record_of_every_kind()[2];
    // Skips 4 magic bytes, 4 version bytes and the kind byte.
    return record.substr(9);
}

}  // namespace

// A wrapper knows no base kind of its own accord: it reads its nested base
// through the lookup it is handed, and nothing else.
TEST(RefineBase, ReadThroughTheLookupItIsHanded) {
    std::istringstream refused(refine_body_over_flat());
    try {
        // The nested base is a Flat record, yet this lookup refuses every code, so loading must
        // fail.
        tessel::RefineIndex::load_body(refused, tessel::detail::kFormatVersion, &no_kind);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown index kind");
    }

    // Reset here so that a repeated run in one process still expects exactly one load.
    flat_loads = 0;
    std::istringstream accepted(refine_body_over_flat());
    const auto loaded = tessel::RefineIndex::load_body(accepted, tessel::detail::kFormatVersion, &only_flat);
    EXPECT_EQ(flat_loads, 1);
    // The expected record is built afresh, which works because its data comes from a fixed seed.
    EXPECT_EQ(saved(*loaded), record_of_every_kind()[2]);
}
