/*
 * Holds the graph index's state apart from its linking and its walks: it draws levels, scores
 * slots, reads and writes neighbour lists, and saves and reloads the whole index. A slot number is
 * the shared key: it picks a row in vectors_, a level in levels_, a record in level0_ and, through
 * upper_offset_, the records in upper_. The offsets and the codes follow from other arrays, so
 * save leaves them out and load_body derives them again. Loading checks sizes first, then every
 * link, then the entry point, because the list accessors trust what they read.
 */
#include "engine/graph/hnsw_index.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <random>
#include <stdexcept>

#include "engine/core/byte_format.h"
#include "engine/core/sizes.h"

namespace tessel {
namespace {

void check_m(std::uint64_t m) {
    if (m < HNSWIndex::kMinM || m > HNSWIndex::kMaxM) throw std::invalid_argument("M must be in [2, 256]");
}

void check_ef_construction(std::uint64_t ef) {
    if (ef < 1 || ef > HNSWIndex::kMaxEf) throw std::invalid_argument("ef_construction must be in [1, 2^31)");
}

void check_ef_search(std::uint64_t ef) {
    if (ef < 1 || ef > HNSWIndex::kMaxEf) throw std::invalid_argument("ef_search must be in [1, 2^31)");
}

std::uint32_t fresh_seed() {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

[[noreturn]] void invalid_shape() { throw std::runtime_error("corrupt file: invalid HNSWIndex shape"); }

}  // namespace

namespace detail {

// The result must be reproducible, since add_batch stores it and sizes the slot's upper records by
// it. The cap at kMaxLevel also keeps a level within the byte of levels_ and within the 32-bit
// mask link_rows keeps per slot.
std::uint32_t hnsw_level(std::uint32_t seed, std::uint64_t slot, std::uint64_t m) noexcept {
    // splitmix64 of (seed, slot): every slot draws independently, so a level
    // never depends on how rows were split into calls.
    std::uint64_t x = (std::uint64_t{seed} << 32 | (slot & 0xffffffffu)) + 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    // u = r / 2^53 in (0, 1]; floor(-ln(u) / ln(M)) is the largest L with
    // r * M^L <= 2^53. Counted by multiplication rather than through a
    // logarithm, whose last bit may differ between library versions and
    // instruction sets: the levels, and so the graph, must not.
    double scaled = static_cast<double>((x >> 11) + 1);
    const auto base = static_cast<double>(m);
    std::uint32_t level = 0;
    // With M = 16, a draw of 2^45 grows to 2^49 and then 2^53, which gives level 2; anything above
    // 2^49 stays at level 0, so about one slot in 16 rises higher. The 1 added to the draw keeps
    // it from being zero, which would never grow and would always end at the cap.
    while (level < HNSWIndex::kMaxLevel && scaled * base <= 0x1.0p53) {
        scaled *= base;
        ++level;
    }
    return level;
}

}  // namespace detail

HNSWIndex::HNSWIndex(std::uint64_t dim, std::uint64_t m, std::uint64_t ef_construction, std::uint64_t ef_search,
                     bool custom_ids, Metric metric, std::optional<std::uint32_t> seed)
    : dim_(dim), metric_(metric), m_(m), ef_construction_(ef_construction), ef_search_(ef_search),
      seed_(0), id_map_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    check_m(m);
    check_ef_construction(ef_construction);
    check_ef_search(ef_search);
    if (dim > detail::LargeVector<float>().max_size()) {
        throw std::length_error("HNSWIndex: vector array exceeds the addressable size");
    }
    // Drawn only after the arguments have passed. A given seed of 0 counts as a seed, since the
    // test is on the optional and not on its value.
    seed_ = seed ? *seed : fresh_seed();
    codes_ = detail::ScalarCodes(dim);
}

void HNSWIndex::set_ef_search(std::uint64_t ef) {
    check_ef_search(ef);
    ef_search_ = ef;
}

float HNSWIndex::distance(const float* q, std::uint64_t slot) const noexcept {
    return metric_distance(metric_, q, row(slot), dim_);
}

// Coded and exact scores are not interchangeable: link_rows walks with a coded probe, then reranks
// by exact distance before it selects neighbours.
float HNSWIndex::score(const Probe& probe, std::uint32_t slot) const noexcept {
    if (probe.coded != nullptr) return codes_.distance(metric_, *probe.coded, slot);
    return distance(probe.q, slot);
}

void HNSWIndex::score_x4(const Probe& probe, const std::uint32_t slots[4], float out[4]) const noexcept {
    if (probe.coded != nullptr) {
        codes_.distance_x4(metric_, *probe.coded, slots, out);
        return;
    }
    const float* rows[4] = {row(slots[0]), row(slots[1]), row(slots[2]), row(slots[3])};
    metric_distance_x4(metric_, probe.q, rows, dim_, out);
}

// The slot must reach `level`, as nothing here checks it. Upper records start at level 1, hence
// the level - 1: with M = 16 a record takes 17 words, so level 3 starts 34 words past the slot's
// offset. The pointer lasts only until the array is resized.
std::uint32_t* HNSWIndex::mutable_list(std::uint64_t slot, std::uint32_t level) noexcept {
    if (level == 0) return level0_.own().data() + slot * level0_stride();
    return upper_.data() + upper_offset_[slot] + (level - 1) * upper_stride();
}

// The caller keeps `members` within 2M slots at level 0 and M above; a longer list would run into
// the next record. Words past the new count keep their old content, and readers stop at the count.
void HNSWIndex::set_list(std::uint64_t slot, std::uint32_t level, std::span<const std::uint32_t> members) {
    std::uint32_t* words = mutable_list(slot, level);
    words[0] = static_cast<std::uint32_t>(members.size());
    std::copy(members.begin(), members.end(), words + 1);
}

// Returns a copy, so link_rows can append to it and prune it before set_list overwrites the stored
// list. An unknown slot or a level above the slot's own gives an empty list.
std::vector<std::uint32_t> HNSWIndex::neighbours(std::uint64_t slot, std::uint32_t level) const {
    std::vector<std::uint32_t> out;
    if (slot >= levels_.size() || level > levels_[slot]) return out;
    const std::uint32_t count = list_size(slot, level);
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(list_entry(slot, level, i));
    return out;
}

// A running sum that gives the same offsets add_batch records as it appends. With M = 16, levels
// 0, 2, 1 give offsets 0, 0, 34; a level-0 slot owns no words and shares its offset with the next
// slot.
void HNSWIndex::rebuild_upper_offsets() {
    upper_offset_.resize(levels_.size());
    std::uint64_t at = 0;
    for (std::size_t s = 0; s < levels_.size(); ++s) {
        upper_offset_[s] = at;
        at += levels_[s] * upper_stride();
    }
}

void HNSWIndex::add(std::span<const float> vector) { HNSWIndex::add_batch(vector, 1, nullptr); }

// Only id_map_ changes. Vectors, codes, links and entry_ stay as they are, so the entry point may
// be a removed slot.
std::uint64_t HNSWIndex::remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

// Returns the missing id that find_live reports and then leaves `out` untouched. Under Cosine the
// rows come back normalised, as add_batch stored them.
std::optional<std::int64_t> HNSWIndex::get_vectors(std::span<const std::int64_t> ids, std::vector<float>& out) const {
    std::vector<std::uint32_t> slots;
    if (const auto missing = id_map_.find_live(ids, slots)) return missing;
    out = detail::gather_rows(vectors_.data(), slots, dim_);
    return std::nullopt;
}

// Passing the seed on means that a slot of the copy draws the same level as that slot here.
std::unique_ptr<Index> HNSWIndex::empty_copy(bool custom_ids) const {
    return std::make_unique<HNSWIndex>(dim_, m_, ef_construction_, ef_search_, custom_ids, metric_, seed_);
}

std::uint32_t HNSWIndex::format_version() const noexcept { return detail::kMetricFormatVersion; }

// The order is the format: load_body reads the fields back in this sequence, and needs dim, M and
// the slot count before it can size the arrays.
void HNSWIndex::save(std::ostream& out) const {
    detail::write_header(out, IndexKind::HNSW, metric_, format_version());
    detail::write_pod(out, dim_);
    detail::write_pod(out, m_);
    detail::write_pod(out, ef_construction_);
    detail::write_pod(out, ef_search_);
    detail::write_pod(out, seed_);
    detail::write_pod(out, id_map_.slots());
    detail::write_pod(out, entry_);
    detail::write_pod(out, max_level_);
    detail::write_vec(out, vectors_);
    detail::write_vec(out, levels_);
    detail::write_vec(out, level0_);
    detail::write_vec(out, upper_);
    id_map_.save(out);
}

std::unique_ptr<HNSWIndex> HNSWIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    using detail::read_value;
    if (version != detail::kMetricFormatVersion) invalid_shape();
    const auto dim = read_value<std::uint64_t>(in);
    const auto m = read_value<std::uint64_t>(in);
    const auto ef_construction = read_value<std::uint64_t>(in);
    const auto ef_search = read_value<std::uint64_t>(in);
    const auto seed = read_value<std::uint32_t>(in);
    const auto slots = read_value<std::uint64_t>(in);
    const auto entry = read_value<std::uint32_t>(in);
    const auto max_level = read_value<std::uint32_t>(in);
    // Tested before the constructor runs, so a bad field is reported as a corrupt file and not as
    // an invalid argument.
    if (dim == 0 || m < kMinM || m > kMaxM || ef_construction < 1 || ef_construction > kMaxEf || ef_search < 1 ||
        ef_search > kMaxEf || slots > detail::IdMap::kMaxSlots || max_level > kMaxLevel) {
        invalid_shape();
    }
    // Dividing keeps the test itself from overflowing, and once it passes, dim * slots cannot
    // wrap. The max avoids dividing by zero for an empty index.
    if (dim > detail::LargeVector<float>().max_size() / std::max<std::uint64_t>(slots, 1)) invalid_shape();
    // The false for custom ids is provisional: id_map_ is replaced as a whole further down.
    auto index = std::make_unique<HNSWIndex>(dim, m, ef_construction, ef_search, false, metric, seed);

    const std::uint64_t floats = dim * slots;
    index->vectors_ = detail::read_stored<float, detail::LargePageAllocator<float>>(in, floats);
    if (index->vectors_.size() != floats) invalid_shape();
    index->levels_ = detail::read_vec<std::uint8_t>(in, slots);
    if (index->levels_.size() != slots) invalid_shape();
    // A slot of level L owns L upper records, so the sum of the levels fixes the size of upper_.
    // `top` is the highest level present, held against the stored max_level below.
    std::uint64_t upper_records = 0;
    std::uint32_t top = 0;
    for (const std::uint8_t level : index->levels_) {
        if (level > kMaxLevel) invalid_shape();
        upper_records += level;
        top = std::max<std::uint32_t>(top, level);
    }
    // Both products stay far below 2^64: slots < 2^32, strides <= 513.
    const std::uint64_t level0_words = slots * index->level0_stride();
    index->level0_ = detail::read_stored<std::uint32_t, detail::LargePageAllocator<std::uint32_t>>(in, level0_words);
    if (index->level0_.size() != level0_words) invalid_shape();
    const std::uint64_t upper_words = upper_records * index->upper_stride();
    index->upper_ = detail::read_vec<std::uint32_t>(in, upper_words);
    if (index->upper_.size() != upper_words) invalid_shape();
    // Must come before the link check, which finds upper lists through these offsets.
    index->rebuild_upper_offsets();

    // Every list in bounds: a walk follows these words without checking them.
    for (std::uint64_t s = 0; s < slots; ++s) {
        for (std::uint32_t level = 0; level <= index->levels_[s]; ++level) {
            const std::uint32_t* words = index->list_words(s, level);
            const std::uint64_t count = detail::load_unaligned(words, 0);
            // Checked before any entry is read: a count within the cap keeps the loop inside the
            // slot's own record.
            if (count > (level == 0 ? 2 * m : m)) throw std::runtime_error("corrupt file: HNSW list too long");
            for (std::uint64_t i = 1; i <= count; ++i) {
                const std::uint32_t neighbour = detail::load_unaligned(words, i);
                // A link at a level its target is not on would send a walk
                // to a record that does not exist.
                if (neighbour >= slots || index->levels_[neighbour] < level) {
                    throw std::runtime_error("corrupt file: HNSW neighbour out of range");
                }
            }
        }
    }
    // An empty graph must carry kNoNode and level 0. Otherwise the entry point must sit on the
    // highest level in use, because a descent starts there and reads its lists from the top down.
    if (slots == 0 ? (entry != kNoNode || max_level != 0)
                   : (entry >= slots || max_level != top || index->levels_[entry] != max_level)) {
        throw std::runtime_error("corrupt file: invalid HNSW entry point");
    }
    index->entry_ = entry;
    index->max_level_ = max_level;
    index->id_map_ = detail::IdMap::load_for_version(in, slots, version);
    // Last, once the file has passed every check: a hostile file costs no
    // more than its own reading. A mapped file's codes live in private memory.
    index->codes_.rebuild(index->vectors_.data(), slots);
    return index;
}

}  // namespace tessel
