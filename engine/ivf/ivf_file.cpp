#include <stdexcept>

#include "engine/core/byte_format.h"
#include "engine/core/distance.h"
#include "engine/core/sizes.h"
#include "engine/ivf/ivf_index.h"

namespace tessel {
namespace {

// A bound that cannot wrap: an overflowing product allows any count, and the
// reader then relies on the bytes actually present.
std::uint64_t bound(std::uint64_t a, std::uint64_t b) noexcept { return detail::saturating_mul(a, b); }

[[noreturn]] void invalid_shape() { throw std::runtime_error("corrupt file: invalid IVFIndex shape"); }

// One list record: its slots, then its codes (with a codebook) or its raw
// vectors, whose norms are derived rather than stored.
InvertedList read_list(std::istream& in, std::uint64_t slot_count, std::uint64_t dim, const PQCodebook* pq) {
    using detail::read_vec;
    InvertedList entry;
    entry.slots = read_vec<std::uint32_t>(in, slot_count);
    const std::uint64_t c = entry.slots.size();
    if (pq) {
        const std::uint64_t m = pq->num_subspaces();
        entry.codes = detail::read_stored<std::uint8_t>(in, bound(c, m));
        if (entry.codes.size() < bound(c, m)) throw std::runtime_error("corrupt file: IVF code length mismatch");
        // A scan indexes its lookup tables with these bytes.
        if (!pq->valid_code(entry.codes.span())) throw std::runtime_error("corrupt file: IVF code out of range");
    } else {
        entry.vectors = detail::read_stored<float>(in, bound(c, dim));
        if (entry.vectors.size() < bound(c, dim)) throw std::runtime_error("corrupt file: IVF vector length mismatch");
        // Computed here even for a mapped file, which reads every vector once:
        // the norms are small next to the vectors and stay private.
        entry.norms.resize(c);
        for (std::uint64_t j = 0; j < c; ++j) entry.norms[j] = squared_norm_avx2(entry.vectors.data() + j * dim, dim);
    }
    for (std::uint32_t s : entry.slots) {
        if (s >= slot_count) throw std::runtime_error("corrupt file: IVF id out of range");
    }
    return entry;
}

}  // namespace

void IVFIndex::save(std::ostream& out) const {
    detail::write_header(out, IndexKind::IVF, metric_);
    detail::write_pod(out, dim_);
    detail::write_pod(out, nlist_);
    detail::write_pod(out, nprobe_);
    detail::write_pod(out, id_map_.slots());
    detail::write_pod(out, static_cast<std::uint8_t>(trained_ ? 1 : 0));
    detail::write_pod(out, static_cast<std::uint8_t>(static_cast<std::int32_t>(pq_distance_) & 0xff));
    detail::write_vec(out, centroids_);
    detail::write_pod(out, static_cast<std::uint8_t>(pq_ ? 1 : 0));
    if (pq_) pq_->save(out);
    const InvertedList empty;
    for (std::uint64_t l = 0; l < nlist_; ++l) {
        const InvertedList* found = list(l);
        const InvertedList& entry = found ? *found : empty;
        detail::write_vec(out, entry.slots);
        if (packed_codes()) {
            detail::write_vec(out, entry.packed.unpacked());
        } else if (pq_) {
            detail::write_vec(out, entry.codes);
        } else {
            detail::write_vec(out, entry.vectors);
        }
    }
    id_map_.save(out);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    using detail::read_value;
    using detail::read_vec;
    const auto dim = read_value<std::uint64_t>(in);
    const auto nlist = read_value<std::uint64_t>(in);
    const auto nprobe = read_value<std::uint64_t>(in);
    const auto slot_count = read_value<std::uint64_t>(in);
    const auto trained = read_value<std::uint8_t>(in);
    const auto pq_distance = read_value<std::uint8_t>(in);
    if (dim == 0 || slot_count > detail::IdMap::kMaxSlots || trained > 1) invalid_shape();
    // Ahead of the constructor's check of the same bound, so that the file
    // gets the loader's message; an nlist of 0 is left to its nlist check.
    if (nlist != 0 && !centroids_fit(dim, nlist)) invalid_shape();

    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, metric, NoReserve{}));
    index->set_nprobe(nprobe);
    index->centroids_ = read_vec<float>(in, nlist * dim);
    if (pq_distance > 1) invalid_shape();
    if (trained == 0 && slot_count != 0) invalid_shape();
    if (index->centroids_.size() != (trained == 1 ? nlist * dim : 0)) invalid_shape();

    if (read_value<std::uint8_t>(in) != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::load(in));
        if (index->pq_->dim() != dim) invalid_shape();
    }
    const PQCodebook* pq = index->pq_.get();

    std::uint64_t total = 0;
    for (std::uint64_t l = 0; l < nlist; ++l) {
        InvertedList entry = read_list(in, slot_count, dim, pq);
        const std::uint64_t c = entry.slots.size();
        if (c > 0) index->list_for_adding(static_cast<std::uint16_t>(l)) = std::move(entry);
        total += c;
    }
    if (total != slot_count) invalid_shape();
    // With the count right, a slot filed twice is the only way one can be missing.
    index->places_.assign(slot_count, Place{kNoPosition, 0});
    for (const auto& [l, entries] : index->lists_) {
        for (std::size_t j = 0; j < entries.slots.size(); ++j) {
            Place& place = index->places_[entries.slots[j]];
            if (place.position != kNoPosition) invalid_shape();
            place = Place{static_cast<std::uint32_t>(j), l};
        }
    }

    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    index->id_map_ = detail::IdMap::load_for_version(in, slot_count, version);
    // Packed only once the whole body has passed its checks; a mapped list's
    // codes are copied into private memory here.
    if (index->packed_codes()) {
        const std::uint64_t m = pq->num_subspaces();
        for (auto& item : index->lists_) {
            InvertedList& entries = item.second;
            entries.packed = detail::PackedCodes(m, entries.codes.data(), entries.slots.size());
            entries.codes = {};
        }
    }
    index->build_precomputed();
    return index;
}

}  // namespace tessel
