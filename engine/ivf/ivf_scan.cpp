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
    return metric_ == Metric::L2 && pq_ && pq_distance_ == PQDistance::ADC && !list_terms_.empty();
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> query, std::span<const Probe> probes,
                                     std::uint64_t k) const {
    return scan_with(query, probes, k, nullptr, nullptr);
}

std::vector<Neighbor> IVFIndex::scan_with(std::span<const float> query, std::span<const Probe> probes,
                                          std::uint64_t k, const float* const* lower, const float* given_inner) const {
    if (k == 0) return {};
    std::uint64_t entries = 0;
    for (const Probe& p : probes) {
        if (const InvertedList* l = list(p.list)) entries += l->slots.size();
    }
    detail::ScanBuffer buffer(id_map_, k, entries);
    if (!pq_) {
        if (lower != nullptr) return scan_probes(*this, probes, detail::BoundedRawScanner(query.data(), dim_, lower), buffer);
        return scan_probes(*this, probes, detail::RawScanner(query.data(), dim_, metric_), buffer);
    }
    const detail::PQContext context{query, *pq_, centroids_.data(), dim_};
    check_scoring();
    if (metric_ != Metric::L2) return scan_probes(*this, probes, detail::AdcInnerScanner(context), buffer);
    if (pq_distance_ == PQDistance::SDC) return scan_probes(*this, probes, detail::SdcScanner(context), buffer);
    if (precomputed_tables_apply()) {
        return scan_probes(*this, probes, detail::AdcPrecomputedScanner(context, list_terms_.data(), given_inner),
                           buffer);
    }
    return scan_probes(*this, probes, detail::AdcListScanner(context), buffer);
}

}  // namespace tessel
