// Coverage-guided fuzz target for the index-file loader.
//
// Every input is loaded from a seekable and from a one-way stream, from the
// bytes in place, and through a mapping of a memory file that holds them; the
// loads must agree (the in-place and mapped loads read a record that fills
// their bytes, so they refuse what the streams leave unread after a record).
// The mapped load serves the large arrays in place: it must build an index
// that saves the same bytes and answers the same, survive the same exercise
// plus an add, and leave the file's bytes as they were. The input is also read
// as a codebook record. A refused file must fail with a std::runtime_error and
// must not have allocated more than the file can justify. An accepted file is
// queried, saved and reloaded (the reload must succeed and save the same
// bytes), pruned by a few ids, queried and round-tripped again. Surviving is
// the assertion; a broken invariant traps.
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/index/index.h"
#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/pq_codebook.h"
#include "engine/refine/refine_index.h"

namespace {

// Queries are skipped above this dimension so that one run stays fast.
constexpr std::uint64_t kMaxQueryDim = 4096;
// The default batch search switches to its blocked matrix-product path from 32
// queries on; a batch of this size reaches it whenever k is small enough.
constexpr std::uint64_t kBatch = 40;
constexpr std::uint64_t kTestK[] = {0, 1, 5};
// Enough for the alternative scan settings, which cost more per query.
constexpr std::uint64_t kOneK[] = {5};

// What one load may hold at its peak. A PQ codebook derives an SDC table of
// ksub (<= 256) floats per stored centroid float, and the precomputed list
// terms are bounded the same way by the stored coarse centroids, so a legal
// file may cost a few hundred times its size; a reservation driven by a
// declared count costs far more. A one-way stream cannot tell how much is
// left, so its reader may commit one 16 MiB read slice (plus the growth that
// follows it) before it finds out.
constexpr std::uint64_t kPeakPerInputByte = 320;
constexpr std::uint64_t kPeakSlack = std::uint64_t{4} << 20;
constexpr std::uint64_t kOneWaySlack = std::uint64_t{48} << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "load_fuzzer invariant broken: %s\n", what);
    __builtin_trap();
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Live and peak heap bytes, kept by the sanitizer's allocation hooks. Worker
// threads of parallel_for allocate too, hence the atomics.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void* ptr) {
    // The hook runs before the chunk is released, so its size is still known.
    if (ptr != nullptr && __sanitizer_get_ownership(const_cast<const void*>(ptr))) {
        g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr))));
    }
}

// Peak heap growth over the lifetime of one PeakWatch.
class PeakWatch {
public:
    PeakWatch() : base_(g_live.load()) { g_peak.store(base_); }
    std::uint64_t growth() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_peak.load() - base_)); }

private:
    std::int64_t base_;
};

// Reads the fuzzer's bytes in place. Without seeking the loader cannot learn
// how many bytes are left, which takes its other path through array reads.
class MemoryBuf : public std::streambuf {
public:
    MemoryBuf(const std::uint8_t* data, std::size_t size, bool seekable) : seekable_(seekable) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!seekable_ || (which & std::ios_base::in) == 0) return pos_type(off_type(-1));
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        return seekpos(pos_type(base + off), which);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        const off_type at = pos;
        if (!seekable_ || (which & std::ios_base::in) == 0 || at < 0 || at > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + at, egptr());
        return pos;
    }

private:
    bool seekable_;
};

struct Outcome {
    std::unique_ptr<tessel::Index> index;
    std::string error;  // empty when the load succeeded
    std::uint64_t peak = 0;
    bool read_all = false;  // a stream load that succeeded consumed every byte
};

template <class Load>
Outcome run_load(Load&& load) {
    Outcome out;
    PeakWatch watch;
    try {
        out.index = load();
    } catch (const std::runtime_error& e) {
        out.error = e.what();
        require(!out.error.empty(), "load error without a message");
    } catch (const std::exception&) {
        // Callers tell a damaged file from a bad argument by this type.
        fail("a refused file raised something other than std::runtime_error");
    }
    out.peak = watch.growth();
    return out;
}

Outcome load(const std::uint8_t* data, std::size_t size, bool seekable) {
    MemoryBuf buf(data, size, seekable);
    std::istream in(&buf);
    Outcome out = run_load([&] { return tessel::load_index(in); });
    out.read_all = buf.in_avail() <= 0;
    return out;
}

Outcome load_in_place(const std::uint8_t* data, std::size_t size) {
    return run_load([&] { return tessel::load_index(std::as_bytes(std::span(data, size))); });
}

// A codebook record: refused with a std::runtime_error within the memory its
// bytes justify, or loaded and saved back to the same bytes.
void check_codebook(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    PeakWatch watch;
    try {
        const tessel::PQCodebook codebook = tessel::load_codebook(bytes);
        std::vector<std::byte> again(tessel::saved_size(codebook));
        tessel::save_codebook(codebook, again);
        require(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()),
                "a loaded codebook saves different bytes");
    } catch (const std::runtime_error& e) {
        require(std::string(e.what()).size() > 0, "codebook error without a message");
    } catch (const std::exception&) {
        fail("a refused codebook raised something other than std::runtime_error");
    }
    require(watch.growth() <= kPeakPerInputByte * size + kPeakSlack, "codebook load allocated beyond its bound");
}

// The input as a file that lives in memory, for the mapped load.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("vemo-fuzz", MFD_CLOEXEC)) {
        require(fd_ >= 0, "memfd_create failed");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            require(n > 0, "writing the memory file failed");
            done += static_cast<std::size_t>(n);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    bool holds(const std::uint8_t* data, std::size_t size) const {
        std::vector<std::uint8_t> now(size + 1);
        const ssize_t n = ::pread(fd_, now.data(), now.size(), 0);
        return n == static_cast<ssize_t>(size) && std::equal(data, data + size, now.begin());
    }

private:
    int fd_;
};

std::string save(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    require(static_cast<bool>(out), "save failed");
    return out.str();
}

std::unique_ptr<tessel::Index> reload(const std::string& bytes) {
    std::istringstream in(bytes);
    std::unique_ptr<tessel::Index> index = tessel::load_index(in);
    require(in.peek() == std::istringstream::traits_type::eof(), "reload left bytes unread");
    return index;
}

// Saved bytes must load back, and the loaded index must save the same bytes.
void check_round_trip(const tessel::Index& index) {
    const std::string first = save(index);
    std::unique_ptr<tessel::Index> again;
    try {
        again = reload(first);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reload failed: %s\n", e.what());
        fail("a saved index does not load back");
    }
    require(again->dim() == index.dim() && again->slots() == index.slots() && again->size() == index.size() &&
                again->custom_ids() == index.custom_ids() && again->metric() == index.metric(),
            "reloaded index differs in shape");
    require(save(*again) == first, "reloaded index saves different bytes");
}

// NaN after every number; equal distances in any order.
bool in_order(const std::vector<tessel::Neighbor>& row) {
    for (std::size_t i = 1; i < row.size(); ++i) {
        const float a = row[i - 1].distance, b = row[i].distance;
        if (std::isnan(a) && !std::isnan(b)) return false;
        if (!std::isnan(a) && !std::isnan(b) && b < a) return false;
    }
    return true;
}

void check_row(const tessel::Index& index, const std::vector<tessel::Neighbor>& row, std::uint64_t k) {
    require(row.size() <= k && row.size() <= index.size(), "more results than k or the live count");
    require(in_order(row), "results out of order");
    // Custom ids are whatever the file stored, negative ones included.
    if (index.custom_ids()) return;
    for (const tessel::Neighbor& n : row) {
        require(n.id >= 0 && static_cast<std::uint64_t>(n.id) < index.slots(), "result id outside the slots");
    }
}

bool same_rows(const std::vector<tessel::Neighbor>& a, const std::vector<tessel::Neighbor>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || std::bit_cast<std::uint32_t>(a[i].distance) !=
                                      std::bit_cast<std::uint32_t>(b[i].distance)) {
            return false;
        }
    }
    return true;
}

// Exact search promises the same rows from a batch as from single queries, and
// so does the graph, whose batch walks each query alone; the IVF batch chooses
// lists through a matrix product and may differ on ties.
bool batch_is_exact(const tessel::Index& index) {
    const tessel::Index* base = &index;
    if (const auto* refine = dynamic_cast<const tessel::RefineIndex*>(&index)) base = &refine->base();
    return dynamic_cast<const tessel::FlatIndex*>(base) != nullptr ||
           dynamic_cast<const tessel::HNSWIndex*>(base) != nullptr;
}

// An untrained IVF index refuses queries by design; a wrapper with no live
// vectors never asks its base.
bool answers_queries(const tessel::Index& index) {
    const tessel::Index* base = &index;
    if (const auto* refine = dynamic_cast<const tessel::RefineIndex*>(&index)) {
        if (refine->size() == 0) return true;
        base = &refine->base();
    }
    const auto* ivf = dynamic_cast<const tessel::IVFIndex*>(base);
    if (ivf == nullptr) return true;
    // SDC compares codes by squared L2 only; ip refuses such a query by design.
    const bool refused = ivf->has_pq() && ivf->pq_distance() == tessel::PQDistance::SDC &&
                         ivf->metric() == tessel::Metric::IP;
    return ivf->trained() && !refused;
}

// Finite query values taken from the input, so the fuzzer steers them too.
std::vector<float> make_queries(const std::uint8_t* data, std::size_t size, std::uint64_t dim) {
    std::vector<float> q(kBatch * dim);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const std::uint8_t byte = size == 0 ? 0 : data[(i * 7 + i / dim) % size];
        q[i] = static_cast<float>(static_cast<std::int8_t>(byte)) * 0.25f;
    }
    return q;
}

void check_queries(const tessel::Index& index, const std::vector<float>& queries,
                   std::span<const std::uint64_t> ks = kTestK) {
    if (!answers_queries(index)) return;
    const std::uint64_t dim = index.dim();
    const bool exact = batch_is_exact(index);
    // An exact scan sees every live vector, so it comes up short only of k.
    const bool full = dynamic_cast<const tessel::FlatIndex*>(&index) != nullptr;
    for (const std::uint64_t k : ks) {
        const auto batch = index.query_batch(queries, kBatch, k);
        require(batch.size() == kBatch, "batch result count differs from query count");
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            check_row(index, batch[i], k);
            if (full) require(batch[i].size() == std::min(k, index.size()), "exact search came up short");
            if (exact || i < 2) {
                const auto single = index.query(std::span<const float>(queries).subspan(i * dim, dim), k);
                check_row(index, single, k);
                if (exact) require(same_rows(single, batch[i]), "batch row differs from the single query");
            }
        }
    }
}

// Removes a few ids: edge values and the ids a query returned. Returns them.
std::vector<std::int64_t> remove_some(tessel::Index& index, const std::vector<float>& queries) {
    std::vector<std::int64_t> ids = {-1, 0, 1, std::numeric_limits<std::int64_t>::max()};
    const auto slots = static_cast<std::int64_t>(
        std::min<std::uint64_t>(index.slots(), std::numeric_limits<std::int64_t>::max()));
    ids.push_back(slots - 1);
    ids.push_back(slots);
    if (answers_queries(index)) {
        for (const tessel::Neighbor& n : index.query(std::span<const float>(queries).first(index.dim()), 3)) {
            ids.push_back(n.id);
        }
    }
    ids.push_back(ids.back());  // a repeat is removed once at most
    const std::uint64_t before = index.size();
    const std::uint64_t removed = index.remove(ids);
    require(removed <= ids.size() && index.size() == before - removed, "remove count disagrees with size");
    return ids;
}

// A removed id must not come back. Skipped for a wrapper: its file may mark
// deleted slots differently from its base's, which the loader does not cross-check.
void check_gone(const tessel::Index& index, const std::vector<float>& queries, const std::vector<std::int64_t>& ids) {
    if (dynamic_cast<const tessel::RefineIndex*>(&index) != nullptr || !answers_queries(index)) return;
    const auto row = index.query(std::span<const float>(queries).first(index.dim()), 5);
    for (const tessel::Neighbor& n : row) {
        require(std::find(ids.begin(), ids.end(), n.id) == ids.end(), "a removed id was returned");
    }
}

// The IVF index or an IVF base, when it can answer queries.
tessel::IVFIndex* trained_ivf(tessel::Index& index) {
    tessel::Index* inner = &index;
    if (auto* refine = dynamic_cast<tessel::RefineIndex*>(&index)) inner = &refine->base();
    auto* ivf = dynamic_cast<tessel::IVFIndex*>(inner);
    return ivf != nullptr && ivf->trained() ? ivf : nullptr;
}

// Runs the scan paths that the stored settings did not choose: every list,
// the other PQ distance, tables assembled per list. Restores the settings,
// so the index saves the same bytes afterwards.
void check_other_settings(tessel::Index& index, const std::vector<float>& queries) {
    tessel::IVFIndex* ivf = trained_ivf(index);
    if (ivf == nullptr) return;
    const std::uint64_t nprobe = ivf->nprobe();
    ivf->set_nprobe(ivf->nlist());
    check_queries(index, queries, kOneK);
    ivf->set_nprobe(nprobe);
    if (!ivf->has_pq()) return;
    const tessel::PQDistance distance = ivf->pq_distance();
    ivf->set_pq_distance(distance == tessel::PQDistance::ADC ? tessel::PQDistance::SDC : tessel::PQDistance::ADC);
    check_queries(index, queries, kOneK);
    ivf->set_pq_distance(distance);
    const bool tables = ivf->has_precomputed_tables();
    ivf->set_precomputed_tables(!tables);
    check_queries(index, queries, kOneK);
    ivf->set_precomputed_tables(true);
}

// A mapped index answers as the index loaded from a stream.
void check_same_answers(const tessel::Index& mapped, const tessel::Index& copied, const std::uint8_t* data,
                        std::size_t size) {
    if (!answers_queries(copied) || copied.dim() > kMaxQueryDim) return;
    const std::vector<float> queries = make_queries(data, size, copied.dim());
    const auto a = mapped.query_batch(queries, kBatch, 5), b = copied.query_batch(queries, kBatch, 5);
    for (std::uint64_t i = 0; i < kBatch; ++i) require(same_rows(a[i], b[i]), "mapped index answers differently");
    const auto first = std::span<const float>(queries).first(copied.dim());
    require(same_rows(mapped.query(first, 5), copied.query(first, 5)), "mapped index answers differently");
}

// One add, which copies what it changes out of the mapping first; refusals
// (an untrained index, a taken id) are fine.
void add_one(tessel::Index& index, const std::uint8_t* data, std::size_t size) {
    if (index.dim() > kMaxQueryDim) return;
    const std::vector<float> row = make_queries(data, size, index.dim());
    const std::int64_t id = std::numeric_limits<std::int64_t>::max() - 1;
    try {
        index.add_batch(std::span<const float>(row).first(index.dim()), 1, index.custom_ids() ? &id : nullptr);
    } catch (const std::exception&) {
    }
}

void exercise(tessel::Index& index, const std::uint8_t* data, std::size_t size) {
    check_round_trip(index);
    if (index.dim() > kMaxQueryDim) return;
    const std::vector<float> queries = make_queries(data, size, index.dim());
    check_queries(index, queries);
    check_other_settings(index, queries);
    const std::vector<std::int64_t> ids = remove_some(index, queries);
    check_gone(index, queries, ids);
    check_queries(index, queries);
    check_round_trip(index);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    // Two workers keep the parallel paths live without swamping a shared machine.
    tessel::set_num_threads(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Outcome seekable = load(data, size, true);
    const Outcome one_way = load(data, size, false);
    require(seekable.peak <= kPeakPerInputByte * size + kPeakSlack, "seekable load allocated beyond its bound");
    require(one_way.peak <= kPeakPerInputByte * size + kOneWaySlack, "one-way load allocated beyond its bound");
    require(seekable.error == one_way.error, "seekable and one-way loads disagree");
    const Outcome in_place = load_in_place(data, size);
    require(in_place.peak <= kPeakPerInputByte * size + kPeakSlack, "in-place load allocated beyond its bound");
    if (seekable.index && !seekable.read_all) {
        require(in_place.error == "corrupt file: unexpected data after the index",
                "in-place load accepted bytes after the record");
    } else {
        require(in_place.error == seekable.error, "in-place and stream loads disagree");
    }
    if (in_place.index) {
        require(save(*in_place.index) == save(*seekable.index), "in-place and stream loads build different indexes");
    }
    check_codebook(data, size);
    const MemoryFile file(data, size);
    Outcome mapped = run_load([&] { return tessel::load_index_mapped(file.path()); });
    require(mapped.peak <= kPeakPerInputByte * size + kPeakSlack, "mapped load allocated beyond its bound");
    require(mapped.error == in_place.error, "mapped and in-memory loads disagree");
    if (seekable.index) {
        require(save(*seekable.index) == save(*one_way.index), "seekable and one-way loads build different indexes");
        if (mapped.index) {
            require(save(*mapped.index) == save(*seekable.index), "mapped and stream loads build different indexes");
            check_same_answers(*mapped.index, *seekable.index, data, size);
        }
        exercise(*seekable.index, data, size);
    }
    if (mapped.index) {
        add_one(*mapped.index, data, size);
        exercise(*mapped.index, data, size);
        require(file.holds(data, size), "the mapped file changed");
    }
    return 0;
}
