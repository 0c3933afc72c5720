// List scanning: the probe loop of one query, with the scanner of the index's
// storage mode, for the k best entries or for every entry within a radius.
#include <stdexcept>

#include "engine/ivf/ivf_index.h"
#include "engine/ivf/list_scanners.h"
#include "engine/ivf/scan_buffer.h"

namespace tessel {
namespace {

// Every probed list offered whole to `out`, in probe order. A template, so
// that each scanner's loop is compiled with the scanner and the consumer it
// calls.
template <class Scanner, class Out>
void scan_lists(const IVFIndex& index, std::span<const IVFIndex::Probe> probes, Scanner& scanner, Out& out) {
    for (std::size_t p = 0; p < probes.size(); ++p) {
        if (const InvertedList* l = index.list(probes[p].list)) scanner.scan(p, probes[p], *l, out);
    }
}

// The same, last probe first. Probes come farthest list first (the order
// every answer with ties was defined by); a consumer that keeps the same
// entries in any order takes the nearest lists first, where its cut falls
// soonest.
template <class Scanner, class Out>
void scan_lists_backwards(const IVFIndex& index, std::span<const IVFIndex::Probe> probes, Scanner& scanner,
                          Out& out) {
    for (std::size_t p = probes.size(); p-- > 0;) {
        if (const InvertedList* l = index.list(probes[p].list)) scanner.scan(p, probes[p], *l, out);
    }
}

}  // namespace

bool IVFIndex::precomputed_tables_apply() const noexcept {
    return metric_ != Metric::IP && pq_ && pq_distance_ == PQDistance::ADC && !list_terms_.empty();
}

bool IVFIndex::reads_inner_tables() const noexcept {
    return precomputed_tables_apply() || (pq_ && metric_ == Metric::IP);
}

template <class Visit>
void IVFIndex::with_scanner(std::span<const float> query, const float* given_inner, const SlotFilter* filter,
                            Visit&& visit) const {
    if (!pq_) {
        visit(detail::RawScanner(query.data(), dim_, metric_, filter));
        return;
    }
    const detail::PQContext context{query, *pq_, centroids_.data(), dim_, filter};
    check_scoring();
    if (metric_ == Metric::IP) {
        visit(detail::AdcInnerScanner(context, given_inner));
    } else if (pq_distance_ == PQDistance::SDC) {
        visit(detail::SdcScanner(context));
    } else if (precomputed_tables_apply()) {
        visit(detail::AdcPrecomputedScanner(context, list_terms_, given_inner));
    } else {
        visit(detail::AdcListScanner(context));
    }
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
    // Unit vectors: 1 - <q, x> = |q - x|^2 / 2. Halving keeps the order.
    const auto reported = [&](std::vector<Neighbor> found) {
        if (pq_ && metric_ == Metric::Cosine) {
            for (Neighbor& n : found) n.distance *= 0.5f;
        }
        return found;
    };
    // The 4-bit scan scores again only entries that can still be kept: fewer
    // against the exact cut of a CandidateSet than against a ScanBuffer's
    // threshold, and fewer again with the nearest lists first. When ties at
    // the k-th score leave the set unable to tell which entries a ScanBuffer
    // would keep, the lists are scanned again into one, in probe order.
    if (packed_codes() && detail::fast_scan_enabled()) {
        detail::CandidateSet candidates(id_map_, k, entries);
        with_scanner(query, given_inner, filter,
                     [&](auto&& scanner) { scan_lists_backwards(*this, probes, scanner, candidates); });
        std::vector<Neighbor> found;
        if (candidates.finish(found)) return reported(std::move(found));
    }
    detail::ScanBuffer buffer(id_map_, k, entries);
    const auto scan_all = [&](auto&& scanner) { scan_lists(*this, probes, scanner, buffer); };
    // Bounds come only from the grouped batch path, which takes no filter.
    if (!pq_ && lower != nullptr && filter == nullptr) {
        scan_all(detail::BoundedRawScanner(query.data(), dim_, metric_, lower));
    } else {
        with_scanner(query, given_inner, filter, scan_all);
    }
    return reported(buffer.finish());
}

void IVFIndex::range_scan(std::span<const float> query, std::span<const Probe> probes,
                          detail::RangeCollector& out) const {
    // Scores are compared as queries report them: halved for cosine PQ.
    detail::RangeBuffer buffer(id_map_, out, pq_ && metric_ == Metric::Cosine ? 0.5f : 1.0f);
    with_scanner(query, nullptr, nullptr, [&](auto&& scanner) { scan_lists(*this, probes, scanner, buffer); });
}

RangeHits IVFIndex::range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                      std::uint64_t max_hits, ProgressHook* hook) const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    check_scoring();
    detail::check_radius(radius);
    std::vector<float> scratch;
    queries = prepared_rows(metric_, queries, n, dim_, scratch);
    return detail::range_batch(n, radius, max_hits, id_map_, hook, [&](std::uint64_t i, detail::RangeCollector& out) {
        const std::span<const float> query = queries.subspan(i * dim_, dim_);
        range_scan(query, coarse(query), out);
    });
}

}  // namespace tessel
