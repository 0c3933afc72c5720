#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/core/distance.h"
#include "engine/core/metric.h"
#include "engine/index/slot_filter.h"
#include "engine/ivf/adc_kernels.h"
#include "engine/ivf/fast_scan.h"
#include "engine/ivf/inverted_list.h"
#include "engine/ivf/ivf_index.h"
#include "engine/ivf/scan_buffer.h"
#include "engine/quant/pq_codebook.h"

// One scanner per storage mode. A scanner is set up once per query and then
// scores whole lists: scan(p, probe, list, out) offers every entry of the
// list, in list order, to `out` (a ScanBuffer, or anything with its
// consider()). Each knows one encoding, so its inner loop holds no test of the
// mode; the probe loop picks the scanner type once per query, at compile time.
//
// With a SlotFilter, a scanner offers only the entries whose slots it allows,
// still in list order, and scores nothing else: an entry's score never
// depends on which other entries are scored with it.
namespace tessel::detail {

using Probe = IVFIndex::Probe;

// Raw vectors, measured with the metric's kernel, four at a time (each
// exactly as a single call would).
class RawScanner {
public:
    RawScanner(const float* query, std::uint64_t dim, Metric metric, const SlotFilter* filter = nullptr)
        : query_(query), dim_(dim), metric_(metric), filter_(filter) {}

    template <class Out>
    void scan(std::size_t, const Probe&, const InvertedList& l, Out& out) const {
        if (filter_ != nullptr) {
            scan_allowed(l, out);
            return;
        }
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
    // The filter is tested before a vector is read: with a selective filter
    // most of a list is never touched.
    template <class Out>
    void scan_allowed(const InvertedList& l, Out& out) const {
        const std::uint64_t count = l.slots.size();
        const float* v = l.vectors.data();
        std::uint64_t pending[4];
        const float* rows[4];
        int waiting = 0;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (!filter_->allows(l.slots[j])) continue;
            pending[waiting] = j;
            rows[waiting] = v + j * dim_;
            if (++waiting < 4) continue;
            float dist[4];
            metric_distance_x4(metric_, query_, rows, dim_, dist);
            for (int r = 0; r < 4; ++r) out.consider(l, pending[r], dist[r]);
            waiting = 0;
        }
        for (int r = 0; r < waiting; ++r) out.consider(l, pending[r], metric_distance(metric_, query_, rows[r], dim_));
    }

    const float* query_;
    std::uint64_t dim_;
    Metric metric_;
    const SlotFilter* filter_;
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

    template <class Out>
    void scan(std::size_t p, const Probe&, const InvertedList& l, Out& out) const {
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

// What the PQ scanners share: the query, the codebook, the centroids the
// residuals are taken from and the filter, if any.
struct PQContext {
    std::span<const float> query;
    const PQCodebook& pq;
    const float* centroids;
    std::uint64_t dim;
    const SlotFilter* filter = nullptr;
};

// The codes a PQ scanner scores in one list: code j of `codes` is entry
// position(j) of the list.
struct ListCodes {
    const std::uint8_t* codes;
    std::uint64_t count;
    const std::uint32_t* positions;  // null: code j is entry j
    std::uint64_t position(std::uint64_t j) const noexcept { return positions != nullptr ? positions[j] : j; }
};

// Every code of a list, or with a filter the allowed ones copied together, so
// that the table loops run over them unchanged. A list with no allowed entry
// gives none, and its scanner then builds no table for it.
class CodeSelection {
public:
    explicit CodeSelection(const SlotFilter* filter) : filter_(filter) {}

    ListCodes select(const InvertedList& l, std::uint64_t m) {
        if (l.packed.size() != 0) return unpack(l, m);
        if (filter_ == nullptr) return {l.codes.data(), l.slots.size(), nullptr};
        positions_.clear();
        const std::uint64_t count = l.slots.size();
        for (std::uint64_t j = 0; j < count; ++j) {
            if (filter_->allows(l.slots[j])) positions_.push_back(static_cast<std::uint32_t>(j));
        }
        codes_.resize(positions_.size() * m);
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            std::memcpy(codes_.data() + i * m, l.codes.data() + std::uint64_t{positions_[i]} * m, m);
        }
        return {codes_.data(), positions_.size(), positions_.data()};
    }

private:
    // Packed codes, for the plain scan: the selected ones one byte per code.
    ListCodes unpack(const InvertedList& l, std::uint64_t m) {
        positions_.clear();
        const std::uint64_t count = l.slots.size();
        for (std::uint64_t j = 0; j < count; ++j) {
            if (filter_ == nullptr || filter_->allows(l.slots[j])) positions_.push_back(static_cast<std::uint32_t>(j));
        }
        codes_.resize(positions_.size() * m);
        for (std::size_t i = 0; i < positions_.size(); ++i) l.packed.code_into(positions_[i], codes_.data() + i * m);
        return {codes_.data(), positions_.size(), positions_.data()};
    }

    const SlotFilter* filter_;
    std::vector<std::uint32_t> positions_;
    std::vector<std::uint8_t> codes_;
};

// Whether a list's codes take the 4-bit scan (fast_scan_list), which scores
// exactly what the plain scan scores.
inline bool takes_fast_scan(const InvertedList& l) {
    return l.packed.size() >= kFastScanMinEntries && fast_scan_enabled();
}

// The score of an ADC or SDC sum as it is: the table sum itself.
inline constexpr auto kSumAsScore = [](float s) { return s; };

// SDC: the query's residual is encoded per list, and codes are compared
// through the codebook's centroid-to-centroid table.
class SdcScanner {
public:
    explicit SdcScanner(const PQContext& c) : c_(c), residual_(c.dim), select_(c.filter) {}

    template <class Out>
    void scan(std::size_t, const Probe& p, const InvertedList& l, Out& out) {
        const std::uint64_t m = c_.pq.num_subspaces();
        if (takes_fast_scan(l)) {
            encode_query(p);
            // The query code's row of the symmetric table, one row of ksub
            // entries per subspace: distance_sdc sums these in the same order.
            const std::uint64_t ksub = c_.pq.centroids_per_subspace();
            const float* sdc = c_.pq.sdc_table().data();
            table_.resize(m * ksub);
            for (std::uint64_t i = 0; i < m; ++i) {
                std::memcpy(table_.data() + i * ksub, sdc + (i * ksub + query_code_[i]) * ksub, ksub * sizeof(float));
            }
            if (fast_scan_list(l, table_.data(), ksub, c_.filter, quantized_, kSumAsScore, out)) return;
        }
        const ListCodes codes = select_.select(l, m);
        if (codes.count == 0) return;
        encode_query(p);
        for (std::uint64_t j = 0; j < codes.count; ++j) {
            out.consider(l, codes.position(j),
                         c_.pq.distance_sdc(query_code_, std::span<const std::uint8_t>(codes.codes + j * m, m)));
        }
    }

private:
    void encode_query(const Probe& p) {
        const float* centroid = c_.centroids + std::uint64_t{p.list} * c_.dim;
        for (std::uint64_t d = 0; d < c_.dim; ++d) residual_[d] = c_.query[d] - centroid[d];
        query_code_ = c_.pq.encode(residual_);
    }

    const PQContext& c_;
    std::vector<float> residual_, table_;
    CodeSelection select_;
    std::vector<std::uint8_t> query_code_;
    QuantizedTable quantized_;
};

// ADC with a table built per list from the query's residual to its centroid.
class AdcListScanner {
public:
    explicit AdcListScanner(const PQContext& c) : c_(c), residual_(c.dim), select_(c.filter) {}

    template <class Out>
    void scan(std::size_t, const Probe& p, const InvertedList& l, Out& out) {
        const bool fast = takes_fast_scan(l);
        if (fast) {
            build_table(p);
            if (fast_scan_list(l, table_.data(), c_.pq.centroids_per_subspace(), c_.filter, quantized_, kSumAsScore,
                               out)) {
                return;
            }
        }
        const ListCodes codes = select_.select(l, c_.pq.num_subspaces());
        if (codes.count == 0) return;
        if (!fast) build_table(p);
        scores_.resize(codes.count);
        table_scores(table_.data(), codes.codes, codes.count, c_.pq.num_subspaces(), c_.pq.centroids_per_subspace(),
                     scores_.data());
        for (std::uint64_t j = 0; j < codes.count; ++j) out.consider(l, codes.position(j), scores_[j]);
    }

private:
    void build_table(const Probe& p) {
        const float* centroid = c_.centroids + std::uint64_t{p.list} * c_.dim;
        for (std::uint64_t d = 0; d < c_.dim; ++d) residual_[d] = c_.query[d] - centroid[d];
        table_.resize(c_.pq.table_size());
        c_.pq.compute_adc_table(residual_, table_);
    }

    const PQContext& c_;
    std::vector<float> residual_, table_, scores_;
    CodeSelection select_;
    QuantizedTable quantized_;
};

// ADC for the ip distance: a list's score is <q, c> plus the sum over subspaces of the
// query's inner products with the residual's codewords, and the distance
// 1 - score. The query's table (-2 <q_i, c(i, j)>, so halved: exactly) is
// built once, or given, and serves every list; no per-list L2 term enters.
// 1 - <q, c> is the probe's distance, the kernel value coarse() measured.
class AdcInnerScanner {
public:
    // `inner`, when given, is the query's inner-product table, already computed.
    AdcInnerScanner(const PQContext& c, const float* inner) : c_(c), inner_(inner), select_(c.filter) {
        if (inner_ == nullptr) {
            own_inner_.resize(c.pq.table_size());
            c.pq.compute_inner_table(c.query.subspan(0, c.dim), own_inner_);
            inner_ = own_inner_.data();
        }
    }

    template <class Out>
    void scan(std::size_t, const Probe& p, const InvertedList& l, Out& out) {
        const float base = p.distance;
        const auto score = [base](float s) { return base + 0.5f * s; };
        if (takes_fast_scan(l)) {
            // Every list scores the same table: it is quantized once.
            if (quantized_state_ == 0) {
                quantized_state_ =
                    quantize_table(inner_, c_.pq.num_subspaces(), c_.pq.centroids_per_subspace(), quantized_) ? 1 : -1;
            }
            if (quantized_state_ > 0 &&
                fast_scan_quantized(l, inner_, c_.pq.centroids_per_subspace(), c_.filter, quantized_, score, out)) {
                return;
            }
        }
        const ListCodes codes = select_.select(l, c_.pq.num_subspaces());
        if (codes.count == 0) return;
        scores_.resize(codes.count);
        table_scores(inner_, codes.codes, codes.count, c_.pq.num_subspaces(), c_.pq.centroids_per_subspace(),
                     scores_.data());
        for (std::uint64_t j = 0; j < codes.count; ++j) out.consider(l, codes.position(j), score(scores_[j]));
    }

private:
    const PQContext& c_;
    const float* inner_;
    std::vector<float> own_inner_, scores_;
    CodeSelection select_;
    QuantizedTable quantized_;
    int quantized_state_ = 0;  // 0: not tried yet, 1: quantized_ holds inner_, -1: it cannot be quantized
};

// ADC from the per-list terms precomputed at train time plus the query's
// inner-product table; the coarse distance enters every score exactly once,
// through row 0. The table is assembled only for lists with at least ksub
// entries: shorter ones are scored without it, and most queries of a fine
// index probe only those. Packed lists whose terms were quantized take the
// 4-bit scan through the two quantized tables (fast_scan_split), with no
// table of their own at all, up to kOwnTableBlocks blocks.
class AdcPrecomputedScanner {
public:
    // From this many blocks on, a list assembles and quantizes a table of its
    // own. The split tables step by the terms' and the query's row spreads
    // added, and where the two cancel (clusters far from the origin beside
    // their own width) that is several times the assembled rows' spread, so
    // many more entries are scored again; lists this long repay the
    // assembly (measured: 1,000,000 x 128 with lists of about 30 blocks ran
    // 2-4x faster, Fashion-MNIST's lists of about 2 blocks unchanged).
    static constexpr std::uint64_t kOwnTableBlocks = 8;

    // `inner`, when given, is the query's inner-product table, already computed.
    AdcPrecomputedScanner(const PQContext& c, const ListTerms& list_terms, const float* inner)
        : c_(c), terms_(list_terms.floats.data()), quantized_terms_(list_terms.quantized), inner_(inner),
          select_(c.filter) {
        if (inner_ == nullptr) {
            own_inner_.resize(c.pq.table_size());
            c.pq.compute_inner_table(c.query.subspan(0, c.dim), own_inner_);
            inner_ = own_inner_.data();
        }
    }

    // Both ways of scoring give every code the same sums, so choosing by
    // the number of codes scored changes no score.
    template <class Out>
    void scan(std::size_t, const Probe& p, const InvertedList& l, Out& out) {
        const std::uint64_t m = c_.pq.num_subspaces(), ksub = c_.pq.centroids_per_subspace(), size = m * ksub;
        const float* terms = terms_ + std::uint64_t{p.list} * size;
        // Long lists (kOwnTableBlocks) take the tighter bound of a table of
        // their own, short ones the split tables, with no table to build.
        // Either serves where the other cannot be quantized.
        const std::uint64_t blocks = l.packed.blocks();
        const bool fast = takes_fast_scan(l), own_first = fast && blocks >= kOwnTableBlocks;
        if (own_first && own_table_scan(l, terms, p.distance, out)) return;
        if (blocks != 0 && fast_scan_enabled() && split_ready(p, terms)) {
            fast_scan_split(l, split_, c_.filter, out);
            return;
        }
        // A list of a full block holds at least ksub entries: the plain scan
        // would assemble this very table.
        if (fast && !own_first && own_table_scan(l, terms, p.distance, out)) return;
        const ListCodes codes = select_.select(l, m);
        const std::uint64_t count = codes.count;
        if (count == 0) return;
        scores_.resize(count);
        if (count < ksub) {
            direct_scores(terms, inner_, p.distance, codes.codes, count, m, ksub, scores_.data());
        } else {
            if (!fast) assemble(terms, p.distance, size, ksub);
            table_scores(table_.data(), codes.codes, count, m, ksub, scores_.data());
        }
        for (std::uint64_t j = 0; j < count; ++j) out.consider(l, codes.position(j), scores_[j]);
    }

private:
    // The 4-bit scan through the list's own table, assembled into table_
    // (whatever the result) and quantized; false, having offered nothing,
    // where it cannot be quantized.
    template <class Out>
    bool own_table_scan(const InvertedList& l, const float* terms, float dc, Out& out) {
        const std::uint64_t m = c_.pq.num_subspaces(), ksub = c_.pq.centroids_per_subspace();
        table_.resize(m * ksub);
        return assemble_and_quantize(terms, inner_, dc, m, ksub, table_.data(), quantized_) &&
               fast_scan_quantized(l, table_.data(), ksub, c_.filter, quantized_, kSumAsScore, out);
    }

    void assemble(const float* terms, float dc, std::uint64_t size, std::uint64_t ksub) {
        table_.resize(size);
        assemble_table(terms, inner_, dc, size / ksub, ksub, table_.data());
    }

    // Whether probe p's list can be scanned through split_, which it sets up:
    // its terms quantized, the query's table quantized (once, on first use)
    // and a certain bound of their sum.
    bool split_ready(const Probe& p, const float* terms) {
        if (!quantized_terms_.usable(p.list)) return false;
        const std::uint64_t m = c_.pq.num_subspaces(), ksub = c_.pq.centroids_per_subspace();
        if (inner_state_ == 0) inner_state_ = quantize_table(inner_, m, ksub, quantized_inner_) ? 1 : -1;
        if (inner_state_ < 0) return false;
        const std::uint8_t* fine_a = quantized_terms_.fine(p.list);
        const bool fine = fine_a != nullptr && !quantized_inner_.fine.empty();
        split_ = {terms, inner_, p.distance, ksub, quantized_terms_.lut(p.list), fine_a,
                  quantized_inner_.lut.data(), quantized_inner_.fine.data(), {}};
        return split_bound(quantized_terms_.bound(p.list), quantized_inner_.parts, fine, p.distance, m, split_.bound);
    }

    const PQContext& c_;
    const float* terms_;
    const QuantizedTerms& quantized_terms_;
    const float* inner_;
    std::vector<float> own_inner_, table_, scores_;
    CodeSelection select_;
    QuantizedTable quantized_, quantized_inner_;
    int inner_state_ = 0;  // 0: not tried yet, 1: quantized_inner_ holds inner_, -1: it cannot be quantized
    SplitTables split_{};
};

}  // namespace tessel::detail
