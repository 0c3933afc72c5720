/*
 * Checks that index and codebook records pass through memory exactly as they pass through files.
 * The parameterized tests build an index from the kKinds table, save it, and hand the same bytes
 * to load_index once as a span and once as a file. Each load is reduced to an Outcome, either the
 * re-saved bytes or the error text, so that the two routes can be compared whether they succeed or
 * fail. Further tests drive the in-memory stream buffers directly, and the last group repeats the
 * record checks for PQCodebook.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/memory_stream.h"
#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/pq_codebook.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

namespace fs = std::filesystem;
using tessel::FlatIndex;
using tessel::Index;
using tessel::IVFIndex;
using tessel::PQCodebook;
using tessel::RefineIndex;
using tessel::testing::clustered_rows;
using tessel::testing::TempDir;

constexpr std::uint64_t kDim = 8;
constexpr std::uint64_t kRows = 300;

// Returns a view, not a copy, so the string must outlive every use of the span.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span<const char>(s)); }

std::string saved(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// Stream buffer iterators copy raw characters without skipping whitespace. A file that cannot be
// opened yields an empty string instead of an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because from_file reuses one path: a shorter record must not keep the tail of
// a longer one. The stream closes on return, so the bytes are flushed before the loader opens the
// file.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// An index and what else must outlive it (the caller-owned base of a wrapper).
struct Built {
    // Declared before index on purpose: members are destroyed in reverse order, so the wrapper
    // goes before the base it refers to. Null for the kinds that wrap nothing. Moving a Built
    // moves the pointers, not the indexes, so the wrapper's reference stays valid.
    std::unique_ptr<Index> base;
    std::unique_ptr<Index> index;
};

std::vector<float> rows() { return clustered_rows(kRows, kDim, 120, 5); }

std::unique_ptr<IVFIndex> trained_ivf(bool pq) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 7, false);
    if (pq) ivf->enable_pq(4, 16);
    ivf->train(rows(), kRows, 10, 3);
    return ivf;
}

// The entry holds a builder instead of a finished index, so each test gets a fresh one and cannot
// disturb the next.
struct Kind {
    const char* name;
    std::function<Built()> build;
};

// GoogleTest finds this operator when it prints a parameter; without it a failure would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }

const Kind kKinds[] = {
    {"flat",
     [] {
         auto flat = std::make_unique<FlatIndex>(kDim);
         flat->add_batch(rows(), kRows, nullptr);
         // Two rows are removed before the save, so this record comes from an index whose contents
         // no longer match a plain run of additions.
         const std::int64_t gone[] = {3, 77};
         flat->remove(gone);
         return Built{nullptr, std::move(flat)};
     }},
    {"flat-custom-ids",
     [] {
         auto flat = std::make_unique<FlatIndex>(kDim, 16, true);
         std::vector<std::int64_t> ids(kRows);
         // The ids run 1000, 1003, up to 1897 and never equal a row position, so a load that lost
         // the ids would show up in the query results.
         for (std::uint64_t i = 0; i < kRows; ++i) ids[i] = static_cast<std::int64_t>(1000 + 3 * i);
         flat->add_batch(rows(), kRows, ids.data());
         return Built{nullptr, std::move(flat)};
     }},
    {"ivf-untrained-pq",
     [] {
         auto ivf = std::make_unique<IVFIndex>(kDim, 100, 7, false);
         ivf->enable_pq(4, 16);
         return Built{nullptr, std::move(ivf)};
     }},
    {"ivf-raw",
     [] {
         auto ivf = trained_ivf(false);
         ivf->add_batch(rows(), kRows, nullptr);
         return Built{nullptr, std::move(ivf)};
     }},
    {"ivf-pq",
     [] {
         auto ivf = trained_ivf(true);
         ivf->add_batch(rows(), kRows, nullptr);
         return Built{nullptr, std::move(ivf)};
     }},
    {"refine-flat",
     [] {
         Built b{std::make_unique<FlatIndex>(kDim), nullptr};
         // The wrapper is built from the base already owned by b, and the rows are then added
         // through the wrapper, not to the base directly.
         b.index = std::make_unique<RefineIndex>(*b.base, 4, false);
         b.index->add_batch(rows(), kRows, nullptr);
         return b;
     }},
    {"refine-ivf-pq",
     [] {
         Built b{trained_ivf(true), nullptr};
         b.index = std::make_unique<RefineIndex>(*b.base, 4, false);
         b.index->add_batch(rows(), kRows, nullptr);
         return b;
     }},
};

// The outcome of one load: the saved bytes of what loaded, or the error.
struct Outcome {
    // Empty when the load failed; error is empty when it succeeded.
    std::string record;
    std::string error;
};

// Saving the loaded index again turns it into bytes that can be compared, which covers everything
// save writes. Only runtime_error counts as a refused record; an exception of another type escapes
// and fails the test.
Outcome outcome(const std::function<std::unique_ptr<Index>()>& load) {
    try {
        return {saved(*load()), ""};
    } catch (const std::runtime_error& e) {
        return {"", e.what()};
    }
}

Outcome from_buffer(const std::string& bytes) {
    return outcome([&] { return tessel::load_index(as_bytes(bytes)); });
}

Outcome from_file(const TempDir& dir, const std::string& bytes) {
    const fs::path path = dir.path() / "record.vemo";
    write_file(path, bytes);
    return outcome([&] { return tessel::load_index(path); });
}

void expect_same(const Outcome& buffer, const Outcome& file, const std::string& what) {
    EXPECT_EQ(buffer.error, file.error) << what;
    EXPECT_EQ(buffer.record, file.record) << what;
}

class EveryKind : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Records, EveryKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so flat-custom-ids becomes flat_custom_ids.
                             std::string name = info.param.name;
                             for (char& c : name) if (c == '-') c = '_';
                             return name;
                         });

TEST_P(EveryKind, SavedSizeAndSpanRecordAreTheFileBytes) {
    const Built built = GetParam().build();
    TempDir dir;
    const fs::path path = dir.path() / "index.vemo";
    tessel::save_index(*built.index, path);
    const std::string file = file_bytes(path);
    // Fatal on mismatch, because the buffer below takes its size from the file and save_index
    // throws when the size is not exact.
    ASSERT_EQ(tessel::saved_size(*built.index), file.size());
    std::vector<std::byte> buffer(file.size());
    tessel::save_index(*built.index, buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), file);
}

TEST_P(EveryKind, SpanOfTheWrongSizeIsRefused) {
    const Built built = GetParam().build();
    const std::uint64_t size = tessel::saved_size(*built.index);
    // One byte too many is refused just like one too few, so callers must size the span with
    // saved_size and not merely make it large enough.
    for (const std::uint64_t wrong : {size - 1, size + 1, std::uint64_t{0}}) {
        std::vector<std::byte> buffer(wrong);
        EXPECT_THROW(tessel::save_index(*built.index, buffer), std::logic_error) << wrong;
    }
}

TEST_P(EveryKind, BufferLoadEqualsFileLoad) {
    const Built built = GetParam().build();
    const std::string record = saved(*built.index);
    TempDir dir;
    const Outcome buffer = from_buffer(record);
    ASSERT_EQ(buffer.error, "");
    EXPECT_EQ(buffer.record, record);
    expect_same(buffer, from_file(dir, record), "whole");

    // Same answers as the index that was saved, where it answers at all.
    const auto loaded = tessel::load_index(as_bytes(record));
    // The cast gives null for the flat and refine kinds, which go on to the queries. Only the
    // untrained IVF index stops here, after its record has been compared.
    const auto* ivf = dynamic_cast<const IVFIndex*>(built.index.get());
    if (ivf != nullptr && !ivf->trained()) return;
    const std::vector<float> queries = clustered_rows(40, kDim, 120, 9);
    const auto expect = built.index->query_batch(queries, 40, 5);
    const auto got = loaded->query_batch(queries, 40, 5);
    for (std::size_t i = 0; i < expect.size(); ++i) {
        ASSERT_EQ(got[i].size(), expect[i].size()) << i;
        for (std::size_t j = 0; j < expect[i].size(); ++j) {
            EXPECT_EQ(got[i][j].id, expect[i][j].id) << i;
            // Exact float equality is intended: a loaded index holds the same data and must
            // compute the same distances, with no tolerance.
            EXPECT_EQ(got[i][j].distance, expect[i][j].distance) << i;
        }
    }
}

// Damaged records fail with the file's message: every cut, an extra byte, and
// each byte of the record replaced in turn by values that break counts, flags
// and kinds (a replacement the loader cannot notice must load the same).
TEST_P(EveryKind, DamagedBufferGivesTheFileMessage) {
    const Built built = GetParam().build();
    const std::string record = saved(*built.index);
    TempDir dir;
    // Every cut near both ends, where headers and id maps lie, and a spread
    // through the middle.
    for (std::size_t cut = 0; cut < record.size(); cut += (cut < 128 || cut + 128 > record.size()) ? 1 : 61) {
        // The cut moves by one byte up to 128, then by 61 (189, 250 and so on) until fewer than
        // 128 bytes remain, then by one again. It stays below the full size, so each part really
        // lacks something, and cut 0 tests an empty input.
        const std::string part = record.substr(0, cut);
        const Outcome buffer = from_buffer(part);
        EXPECT_EQ(buffer.error, "truncated file") << "cut at " << cut;
        expect_same(buffer, from_file(dir, part), "cut at " + std::to_string(cut));
    }
    expect_same(from_buffer(record + '\0'), from_file(dir, record + '\0'), "extra byte");
    EXPECT_EQ(from_buffer(record + '\0').error, "corrupt file: unexpected data after the index");
    for (std::size_t at = 0; at < record.size(); at += (at < 64 ? 1 : 101)) {
        // The value may equal the byte already there, in which case both routes load the intact
        // record. No particular message is expected, only that buffer and file agree.
        for (const unsigned char value : {0x00, 0xff}) {
            std::string damaged = record;
            damaged[at] = static_cast<char>(value);
            expect_same(from_buffer(damaged), from_file(dir, damaged), "byte " + std::to_string(at));
        }
    }
}

TEST(MemoryInBuf, SeeksWithinItsBytesOnly) {
    const std::string text = "0123456789";
    tessel::detail::MemoryInBuf buf(as_bytes(text));
    std::istream in(&buf);
    EXPECT_EQ(buf.pubseekoff(4, std::ios_base::beg, std::ios_base::in), std::streampos(4));
    // Reading through the stream moves the position of the buffer itself, here from 4 to 5.
    EXPECT_EQ(in.get(), '4');
    EXPECT_EQ(buf.pubseekoff(-2, std::ios_base::end, std::ios_base::in), std::streampos(8));
    EXPECT_EQ(buf.remaining(), 2u);
    EXPECT_EQ(buf.pubseekoff(-8, std::ios_base::cur, std::ios_base::in), std::streampos(0));
    // Outside the bytes, or for writing: refused, with the position kept.
    EXPECT_EQ(buf.pubseekoff(11, std::ios_base::beg, std::ios_base::in), std::streampos(-1));
    EXPECT_EQ(buf.pubseekoff(-1, std::ios_base::cur, std::ios_base::in), std::streampos(-1));
    EXPECT_EQ(buf.pubseekoff(1, std::ios_base::end, std::ios_base::in), std::streampos(-1));
    EXPECT_EQ(buf.pubseekpos(0, std::ios_base::out), std::streampos(-1));
    // All ten bytes remain, so the refused seeks left the position at 0, where the last accepted
    // one put it.
    EXPECT_EQ(buf.remaining(), 10u);
    EXPECT_TRUE(buf.skip(10));
    EXPECT_FALSE(buf.skip(1));
    EXPECT_EQ(in.get(), std::istream::traits_type::eof());
}

TEST(CountingOutBuf, CountsEveryWay) {
    tessel::detail::CountingOutBuf buf;
    std::ostream out(&buf);
    out.put('a');
    out.write("bcd", 3);
    // Far longer than the earlier writes, to exercise bulk output: 1 + 3 + 100000 gives the 100004
    // expected below.
    out << std::string(100000, 'x');
    EXPECT_TRUE(out);
    EXPECT_EQ(buf.count(), 100004u);
}

TEST(SpanOutBuf, WritingPastTheEndFailsTheStream) {
    std::vector<std::byte> bytes(4);
    tessel::detail::SpanOutBuf buf(bytes);
    std::ostream out(&buf);
    out.write("abcd", 4);
    EXPECT_TRUE(out);
    EXPECT_EQ(buf.written(), 4u);
    // Filling the span exactly was no error; the fifth byte is. The stream reports it through its
    // state, not by an exception, and the written count stays at 4.
    out.put('e');
    EXPECT_FALSE(out);
    EXPECT_EQ(buf.written(), 4u);
}

// ---------------------------------------------------------------------------
// Codebook records

std::string codebook_record(const PQCodebook& codebook) {
    std::ostringstream out;
    codebook.save(out);
    return out.str();
}

PQCodebook trained_codebook() {
    PQCodebook codebook(kDim, 4, 16);
    codebook.train(rows(), kRows, 10, 4);
    return codebook;
}

// An empty result means the codebook loaded. Only runtime_error is caught, so load_codebook must
// report even impossible shapes as that type.
std::string codebook_error(const std::string& bytes) {
    try {
        tessel::load_codebook(as_bytes(bytes));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CodebookRecord, RoundTripsThroughASpan) {
    const PQCodebook codebook = trained_codebook();
    const std::string record = codebook_record(codebook);
    ASSERT_EQ(tessel::saved_size(codebook), record.size());
    std::vector<std::byte> buffer(record.size());
    tessel::save_codebook(codebook, buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), record);
    const PQCodebook back = tessel::load_codebook(as_bytes(record));
    EXPECT_EQ(back.centroids(), codebook.centroids());
    EXPECT_EQ(back.sdc_table(), codebook.sdc_table());
    // One byte short is enough to be refused, as for indexes.
    std::vector<std::byte> short_buffer(record.size() - 1);
    EXPECT_THROW(tessel::save_codebook(codebook, short_buffer), std::logic_error);
}

TEST(CodebookRecord, EveryCutIsTruncated) {
    const std::string record = codebook_record(trained_codebook());
    // Four 8-byte fields and 128 floats make 544 bytes, few enough to try each cut.
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        EXPECT_EQ(codebook_error(record.substr(0, cut)), "truncated file") << cut;
    }
}

TEST(CodebookRecord, DamagedShapesAreCorrupt) {
    using tessel::testing::BadBytes;
    using tessel::testing::Bytes;
    const std::string record = codebook_record(trained_codebook());
    // The fields are dim, subspaces, centroids per subspace and centroid count. Shape errors must
    // win over the count, which is 0 in those cases. With dim 2, one subspace and two centroids,
    // four floats are due: three are too few, five too many, and a count of 4 followed by one
    // float is a truncated record.
    const BadBytes cases[] = {
        {"trailing-byte", record + '\0', "corrupt file: unexpected data after the codebook"},
        {"subspaces-0", Bytes().u64(8).u64(0).u64(16).u64(0).str(), "corrupt file: dim and num_subspaces must be >= 1"},
        {"not-divisible", Bytes().u64(8).u64(3).u64(16).u64(0).str(), "corrupt file: dim must be divisible by num_subspaces"},
        {"ksub-257", Bytes().u64(8).u64(2).u64(257).u64(0).str(), "corrupt file: centroids_per_subspace must be in [1, 256]"},
        {"centroids-beyond-memory", Bytes().u64(std::uint64_t{1} << 62).u64(1).u64(256).u64(0).str(),
         "corrupt file: PQCodebook: centroid array exceeds the addressable size"},
        {"too-few-centroids", Bytes().u64(2).u64(1).u64(2).vec(std::vector<float>{1, 2, 3}).str(),
         "corrupt file: unexpected number of centroids"},
        {"too-many-centroids", Bytes().u64(2).u64(1).u64(2).vec(std::vector<float>{1, 2, 3, 4, 5}).str(),
         "corrupt file: vector length exceeds expected size"},
        {"count-beyond-the-bytes", Bytes().u64(2).u64(1).u64(2).u64(4).f32(1).str(), "truncated file"},
    };
    for (const BadBytes& c : cases) EXPECT_EQ(codebook_error(c.bytes), c.error) << c.name;
}

}  // namespace
