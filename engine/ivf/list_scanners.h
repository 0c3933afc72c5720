#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/metric.h"
#include "engine/ivf/adc_kernels.h"
#include "engine/ivf/inverted_list.h"
#include "engine/ivf/ivf_index.h"
#include "engine/ivf/scan_buffer.h"
#include "engine/quant/pq_codebook.h"

// One scanner per storage mode. A scanner is set up once per query and then
// scores whole lists: scan(p, probe, list, out) offers every entry of the
// list, in list order, to `out`. Each knows one encoding, so its inner loop
// holds no test of the mode; the probe loop picks the scanner type once per
// query, at compile time.
namespace tessel::detail {

using Probe = IVFIndex::Probe;

// Raw vectors, measured with the metric's kernel, four at a time (each
// exactly as a single call would).
class RawScanner {
public:
    RawScanner(const float* query, std::uint64_t dim, Metric metric) : query_(query), dim_(dim), metric_(metric) {}

    void scan(std::size_t, const Probe&, const InvertedList& l, ScanBuffer& out) const {
        const std::uint64_t count = l.slots.size();
        const float* v = l.vectors.data();
        std::uint64_t j = 0;
        for (; j + 4 <= count; j += 4) {
            const float* rows[4] = {v + j * dim_, v + (j + 1) * dim_, v + (j + 2) * dim_, v + (j + 3) * dim_};
            float dist[4];
            metric_distance_x4(metric_, query_, rows, dim_, dist);
            for (std::uint64_t r = 0; r < 4; ++r) out.consider(l, j + r, dist[r]);
        }
        for (; j < count; ++j) out.consider(l, j, metric_distance(metric_, query_, v + j * dim_, dim_));
    }

private:
    const float* query_;
    std::uint64_t dim_;
    Metric metric_;
};

// Raw vectors with a lower bound of every entry's distance (lower[p][j] for
// entry j of probe p). An entry whose bound already reaches the threshold
// would be passed over by the buffer: skipping it changes nothing. Up to four
// survivors are computed together, each exactly as RawScanner computes it; each
// is still offered in list order and re-tested against the threshold as it
// stands by then, so computing one too many changes nothing.
class BoundedRawScanner {
public:
    BoundedRawScanner(const float* query, std::uint64_t dim, Metric metric, const float* const* lower)
        : query_(query), dim_(dim), metric_(metric), lower_(lower) {}

    void scan(std::size_t p, const Probe&, const InvertedList& l, ScanBuffer& out) const {
        const std::uint64_t count = l.slots.size();
        const float* bound = lower_[p];
        std::uint64_t pending[4];
        int waiting = 0;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (bound[j] >= out.threshold()) continue;
            pending[waiting++] = j;
            if (waiting == 4) {
                const float* rows[4];
                for (int r = 0; r < 4; ++r) rows[r] = l.vectors.data() + pending[r] * dim_;
                float dist[4];
                metric_distance_x4(metric_, query_, rows, dim_, dist);
                for (int r = 0; r < 4; ++r) out.consider(l, pending[r], dist[r]);
                waiting = 0;
            }
        }
        for (int r = 0; r < waiting; ++r) {
            out.consider(l, pending[r], metric_distance(metric_, query_, l.vectors.data() + pending[r] * dim_, dim_));
        }
    }

private:
    const float* query_;
    std::uint64_t dim_;
    Metric metric_;
    const float* const* lower_;
};

// What the PQ scanners share: the query, the codebook and the centroids the
// residuals are taken from.
struct PQContext {
    std::span<const float> query;
    const PQCodebook& pq;
    const float* centroids;
    std::uint64_t dim;
};

// SDC: the query's residual is encoded per list, and codes are compared
// through the codebook's centroid-to-centroid table.
class SdcScanner {
public:
    explicit SdcScanner(const PQContext& c) : c_(c), residual_(c.dim) {}

    void scan(std::size_t, const Probe& p, const InvertedList& l, ScanBuffer& out) {
        const std::uint64_t m = c_.pq.num_subspaces();
        const float* centroid = c_.centroids + std::uint64_t{p.list} * c_.dim;
        for (std::uint64_t d = 0; d < c_.dim; ++d) residual_[d] = c_.query[d] - centroid[d];
        query_code_ = c_.pq.encode(residual_);
        const std::uint64_t count = l.slots.size();
        for (std::uint64_t j = 0; j < count; ++j) {
            out.consider(l, j, c_.pq.distance_sdc(query_code_, std::span<const std::uint8_t>(l.codes.data() + j * m, m)));
        }
    }

private:
    const PQContext& c_;
    std::vector<float> residual_;
    std::vector<std::uint8_t> query_code_;
};

// ADC with a table built per list from the query's residual to its centroid.
class AdcListScanner {
public:
    explicit AdcListScanner(const PQContext& c) : c_(c), residual_(c.dim) {}

    void scan(std::size_t, const Probe& p, const InvertedList& l, ScanBuffer& out) {
        const float* centroid = c_.centroids + std::uint64_t{p.list} * c_.dim;
        for (std::uint64_t d = 0; d < c_.dim; ++d) residual_[d] = c_.query[d] - centroid[d];
        const std::uint64_t count = l.slots.size();
        scores_.resize(count);
        table_.resize(c_.pq.table_size());
        c_.pq.compute_adc_table(residual_, table_);
        table_scores(table_.data(), l.codes.data(), count, c_.pq.num_subspaces(), c_.pq.centroids_per_subspace(),
                     scores_.data());
        for (std::uint64_t j = 0; j < count; ++j) out.consider(l, j, scores_[j]);
    }

private:
    const PQContext& c_;
    std::vector<float> residual_, table_, scores_;
};

// ADC for the ip distance: a list's score is <q, c> plus the sum over subspaces of the
// query's inner products with the residual's codewords, and the distance
// 1 - score. The query's table (-2 <q_i, c(i, j)>, so halved: exactly) is
// built once, or given, and serves every list; no per-list L2 term enters.
// 1 - <q, c> is the probe's distance, the kernel value coarse() measured.
class AdcInnerScanner {
public:
    // `inner`, when given, is the query's inner-product table, already computed.
    AdcInnerScanner(const PQContext& c, const float* inner) : c_(c), inner_(inner) {
        if (inner_ == nullptr) {
            own_inner_.resize(c.pq.table_size());
            c.pq.compute_inner_table(c.query.subspan(0, c.dim), own_inner_);
            inner_ = own_inner_.data();
        }
    }

    void scan(std::size_t, const Probe& p, const InvertedList& l, ScanBuffer& out) {
        const float base = p.distance;
        const std::uint64_t count = l.slots.size();
        scores_.resize(count);
        table_scores(inner_, l.codes.data(), count, c_.pq.num_subspaces(), c_.pq.centroids_per_subspace(),
                     scores_.data());
        for (std::uint64_t j = 0; j < count; ++j) out.consider(l, j, base + 0.5f * scores_[j]);
    }

private:
    const PQContext& c_;
    const float* inner_;
    std::vector<float> own_inner_, scores_;
};

// ADC from the per-list terms precomputed at train time plus the query's
// inner-product table; the coarse distance enters every score exactly once,
// through row 0. The table is assembled only for lists with at least ksub
// entries: shorter ones are scored without it, and most queries of a fine
// index probe only those.
class AdcPrecomputedScanner {
public:
    // `inner`, when given, is the query's inner-product table, already computed.
    AdcPrecomputedScanner(const PQContext& c, const float* list_terms, const float* inner)
        : c_(c), terms_(list_terms), inner_(inner) {
        if (inner_ == nullptr) {
            own_inner_.resize(c.pq.table_size());
            c.pq.compute_inner_table(c.query.subspan(0, c.dim), own_inner_);
            inner_ = own_inner_.data();
        }
    }

    void scan(std::size_t, const Probe& p, const InvertedList& l, ScanBuffer& out) {
        const std::uint64_t m = c_.pq.num_subspaces(), ksub = c_.pq.centroids_per_subspace(), size = m * ksub;
        const std::uint64_t count = l.slots.size();
        const float* terms = terms_ + std::uint64_t{p.list} * size;
        scores_.resize(count);
        if (count < ksub) {
            direct_scores(terms, inner_, p.distance, l.codes.data(), count, m, ksub, scores_.data());
        } else {
            table_.resize(size);
            for (std::uint64_t x = 0; x < size; ++x) table_[x] = terms[x] + inner_[x];
            for (std::uint64_t x = 0; x < ksub; ++x) table_[x] += p.distance;
            table_scores(table_.data(), l.codes.data(), count, m, ksub, scores_.data());
        }
        for (std::uint64_t j = 0; j < count; ++j) out.consider(l, j, scores_[j]);
    }

private:
    const PQContext& c_;
    const float* terms_;
    const float* inner_;
    std::vector<float> own_inner_, table_, scores_;
};

}  // namespace tessel::detail
