// Coarse selection: the nprobe lists nearest to a query, one query at a time
// through the kernel or a block at a time through one matrix product.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/blas.h"
#include "engine/core/certified_cut.h"
#include "engine/core/distance.h"
#include "engine/core/distance_bounds.h"
#include "engine/core/inner_product_bounds.h"
#include "engine/core/metric.h"
#include "engine/core/parallel.h"
#include "engine/core/row_norms.h"
#include "engine/core/top_k.h"
#include "engine/ivf/ivf_index.h"
#include "engine/ivf/probe_order.h"

namespace tessel {
namespace {

using Probe = IVFIndex::Probe;

// The centroids' share of a query's distance bounds, for the coarse metric:
// squared L2 (DistanceBounds) or 1 - <q, c> (InnerProductBounds).
struct CoarseTerms {
    Metric metric;
    const detail::DistanceBounds& bounds;
    const detail::InnerProductBounds& inner;
    const float* norms;
    const float* roots;
};

// Query q's lists, chosen as coarse() chooses them, into out[0 .. nprobe).
void choose_lists(const IVFIndex& index, const float* q, const float* row, const CoarseTerms& t, Probe* out) {
    const std::uint64_t dim = index.dim(), nprobe = index.nprobe();
    const float q_norm = squared_norm_avx2(q, dim);
    if (!std::isfinite(q_norm)) {
        // No bound holds for this query: every list is measured.
        const std::vector<Probe> exact = index.coarse(std::span<const float>(q, dim));
        std::copy(exact.begin(), exact.end(), out);
        return;
    }
    // Bound once: each use of a thread_local in a shared library may cost a call.
    thread_local detail::CertifiedCut<Probe> tls_cut;
    detail::CertifiedCut<Probe>& cut = tls_cut;
    cut.reset(nprobe);
    const auto offer = [&](std::uint64_t c, float lower, float up) {
        // Whatever the rounding, a list that sets the cut survives it.
        cut.offer(lower, std::max(up, lower), Probe{0.0f, static_cast<std::uint16_t>(c)});
    };
    if (t.metric == Metric::L2) {
        cut.screen(t.bounds, row, t.norms, t.roots, q_norm, std::sqrt(q_norm), index.nlist(), offer);
    } else {
        cut.screen_inner(t.inner, row, t.roots, std::sqrt(q_norm), index.nlist(), offer);
    }
    // The survivors measured as coarse() measures them, and the nprobe least
    // chosen by its order, from the largest (distance, list) down.
    const float* centroids = index.centroids().data();
    const Metric metric = t.metric;
    const auto centroid = [&](const Probe& p) { return centroids + std::uint64_t{p.list} * dim; };
    const auto exact4 = [&](Probe* p) {
        const float* rows[4] = {centroid(p[0]), centroid(p[1]), centroid(p[2]), centroid(p[3])};
        float dist[4];
        metric_distance_x4(metric, q, rows, dim, dist);
        for (int r = 0; r < 4; ++r) p[r].distance = dist[r];
    };
    std::vector<Probe>& survivors =
        cut.recheck([&](const Probe& p) { return metric_distance(metric, q, centroid(p), dim); }, exact4);
    std::partial_sort(survivors.begin(), survivors.begin() + static_cast<std::ptrdiff_t>(nprobe), survivors.end(),
                      detail::probe_less);
    std::reverse_copy(survivors.begin(), survivors.begin() + static_cast<std::ptrdiff_t>(nprobe), out);
}

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> query) const {
    detail::BoundedTopK<Probe, decltype(detail::probe_less)> nearest(nprobe_);
    nearest.reserve(nprobe_);
    // Four centroids per kernel call, each distance exactly a single call's,
    // offered in list order.
    const Metric metric = coarse_metric();
    std::uint64_t c = 0;
    for (; c + 4 <= nlist_; c += 4) {
        const float* rows[4] = {centroids_.data() + c * dim_, centroids_.data() + (c + 1) * dim_,
                                centroids_.data() + (c + 2) * dim_, centroids_.data() + (c + 3) * dim_};
        float dist[4];
        metric_distance_x4(metric, query.data(), rows, dim_, dist);
        for (std::uint64_t r = 0; r < 4; ++r) nearest.offer({dist[r], static_cast<std::uint16_t>(c + r)});
    }
    for (; c < nlist_; ++c) {
        nearest.offer(
            {metric_distance(metric, query.data(), centroids_.data() + c * dim_, dim_), static_cast<std::uint16_t>(c)});
    }
    std::vector<Probe> out = nearest.take_sorted();
    std::reverse(out.begin(), out.end());
    return out;
}

// Lists are ranked through one matrix product, which bounds every list's
// kernel distance (DistanceBounds); only the lists whose lower bound does not
// exceed the nprobe-th smallest upper bound can be among the nearest, and
// those are measured with the kernel and chosen exactly as coarse() chooses
// (CertifiedCut). So the probes, their distances and their order are always
// coarse()'s, whatever the magnitudes and whatever order BLAS sums in.
void IVFIndex::coarse_batch(const float* queries, std::uint64_t n, Probe* out, detail::Progress* progress) const {
    const detail::DistanceBounds bounds(dim_);
    const detail::InnerProductBounds inner(dim_);
    std::vector<float> norms(nlist_), roots(nlist_);
    detail::row_norms(centroids_.data(), nlist_, dim_, norms.data(), roots.data());
    std::vector<float> dots(n * nlist_);
    detail::parallel_gemm_abt(n, nlist_, dim_, queries, dim_, centroids_.data(), dim_, dots.data(), nlist_,
                              n >= nlist_ ? detail::GemmSplit::a_rows : detail::GemmSplit::b_rows, progress);
    const CoarseTerms terms{coarse_metric(), bounds, inner, norms.data(), roots.data()};
    detail::parallel_for(n, [&](std::uint64_t i) {
        choose_lists(*this, queries + i * dim_, dots.data() + i * nlist_, terms, out + i * nprobe_);
    }, progress);
}

}  // namespace tessel
