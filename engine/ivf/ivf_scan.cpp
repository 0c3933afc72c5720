// List scanning: the probe loop of one query, with the scanner of the index's
// storage mode.
#include "engine/ivf/ivf_index.h"
#include "engine/ivf/list_scanners.h"
#include "engine/ivf/scan_buffer.h"

namespace tessel {
namespace {

// Every probed list offered whole to the buffer, in probe order. A template,
// so that each scanner's loop is compiled with the scanner it calls.
template <class Scanner>
std::vector<Neighbor> scan_probes(const IVFIndex& index, std::span<const IVFIndex::Probe> probes, Scanner&& scanner,
                                  detail::ScanBuffer& buffer) {
    for (std::size_t p = 0; p < probes.size(); ++p) {
        if (const InvertedList* l = index.list(probes[p].list)) scanner.scan(p, probes[p], *l, buffer);
    }
    return buffer.finish();
}

}  // namespace

bool IVFIndex::precomputed_tables_apply() const noexcept {
    return metric_ != Metric::IP && pq_ && pq_distance_ == PQDistance::ADC && !list_terms_.empty();
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> query, std::span<const Probe> probes, std::uint64_t k,
                                     const SlotFilter* filter) const {
    return scan_with(query, probes, k, nullptr, nullptr, filter);
}

std::vector<Neighbor> IVFIndex::scan_with(std::span<const float> query, std::span<const Probe> probes,
                                          std::uint64_t k, const float* const* lower, const float* given_inner,
                                          const SlotFilter* filter) const {
    if (k == 0) return {};
    std::uint64_t entries = 0;
    for (const Probe& p : probes) {
        if (const InvertedList* l = list(p.list)) entries += l->slots.size();
    }
    detail::ScanBuffer buffer(id_map_, k, entries);
    if (!pq_) {
        // Bounds come only from the grouped batch path, which takes no filter.
        if (lower != nullptr && filter == nullptr) {
            return scan_probes(*this, probes, detail::BoundedRawScanner(query.data(), dim_, lower), buffer);
        }
        return scan_probes(*this, probes, detail::RawScanner(query.data(), dim_, metric_, filter), buffer);
    }
    const detail::PQContext context{query, *pq_, centroids_.data(), dim_, filter};
    check_scoring();
    if (metric_ == Metric::IP) return scan_probes(*this, probes, detail::AdcInnerScanner(context), buffer);
    std::vector<Neighbor> found;
    if (pq_distance_ == PQDistance::SDC) {
        found = scan_probes(*this, probes, detail::SdcScanner(context), buffer);
    } else if (precomputed_tables_apply()) {
        found = scan_probes(*this, probes, detail::AdcPrecomputedScanner(context, list_terms_.data(), given_inner),
                            buffer);
    } else {
        found = scan_probes(*this, probes, detail::AdcListScanner(context), buffer);
    }
    // Unit vectors: 1 - <q, x> = |q - x|^2 / 2. Halving keeps the order.
    if (metric_ == Metric::Cosine) {
        for (Neighbor& n : found) n.distance *= 0.5f;
    }
    return found;
}

}  // namespace tessel
