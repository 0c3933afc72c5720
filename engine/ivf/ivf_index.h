#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/index/id_map.h"
#include "engine/index/index.h"
#include "engine/ivf/inverted_list.h"
#include "engine/ivf/quantized_terms.h"
#include "engine/quant/pq_codebook.h"

namespace tessel {

enum class PQDistance : std::int32_t { ADC = 0, SDC = 1 };

// Inverted-file index: vectors are filed into nlist_ lists by their nearest
// k-means centroid; a query scans the nprobe_ lists nearest to it. Lists hold
// raw vectors, or after enable_pq the PQ codes of residuals (vector minus the
// list's centroid), scored by ADC (from per-list tables precomputed at train
// time when they exist, else per probed list) or SDC.
//
// Metrics: Cosine stores, trains on and queries with normalised vectors and
// otherwise runs as L2 for the lists (k-means, filing and list choice by
// squared L2, which on unit vectors ranks as cosine); raw entries are scored
// as 1 - <q, x>, PQ codes as half the squared L2 estimate (ADC or SDC, with
// the per-list tables), since 1 - <q, x> = |q - x|^2 / 2 for unit vectors
// and the L2 estimate keeps the reconstruction's norm in view. IP files and
// chooses lists by the largest <x, c> and scores entries by 1 - <q, x>; with
// PQ codes a list's score is <q, c> plus the table sum of the residual's
// inner products, so the per-list L2 tables do not apply. SDC compares codes
// by squared L2 only: an IP query that would use it throws
// std::invalid_argument.
//
// States: untrained -> trained -> holds slots; never left. enable_pq only
// before training and adding; add and query only after training.
// Deleted slots stay in their lists and are skipped when scanning.
//
// Threads: const operations may run concurrently; everything else, including
// the pq_distance_ setting, needs exclusive use.
class IVFIndex : public Index {
public:
    // One chosen coarse list; ordered by (distance, list).
    struct Probe {
        float distance;  // from the query to the list's centroid, by coarse_metric()
        std::uint16_t list;
    };

    static constexpr std::uint64_t kMaxPrecomputedBytes = 268435456;  // 256 MiB
    static constexpr std::uint64_t kMaxBlockBytes = 33554432;        // 32 MiB of dot products

    // Throws std::invalid_argument for nlist outside [100, 65535], dim 0 or
    // nprobe outside [1, nlist], and std::length_error when nlist x dim
    // centroid floats exceed the addressable size; checked in the order nlist,
    // dim, size, nprobe.
    IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids,
             Metric metric = Metric::L2);

    void set_nprobe(std::uint64_t nprobe);
    void enable_pq(std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace);
    // Everything (coarse centroids, the PQ codebook, precomputed tables) is
    // computed aside and committed at the end, so a call that throws leaves
    // the index untrained and its codebook as it was. `hook` hears of k-means
    // iterations: max_iters coarse ones, then max_iters per PQ subspace.
    //
    // Each step draws from its own generator: the coarse k-means from
    // make_generator(seed), the codebook's first subspace from seed + 1 and
    // subspace i from seed + 1 + i. With max_points_per_centroid (std::
    // invalid_argument for 0), a step whose limit is below n trains on a
    // sample_rows() sample, whose draws are the first its generator gives, so
    // that its k-means picks the initial centroids with the draws after them:
    // the coarse step on at most max_points_per_centroid x nlist rows, the
    // codebook on the residuals of at most max_points_per_centroid x ksub
    // rows (drawn from all n, filed by the trained centroids), one sample for
    // every subspace. Only the samples are copied (normalised for Cosine). A
    // step whose limit is n or more trains exactly as without the limit.
    void train(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
               std::optional<std::uint32_t> seed, ProgressHook* hook = nullptr,
               std::optional<std::uint64_t> max_points_per_centroid = std::nullopt);

    void add(std::span<const float> vector) override;
    // Assignment and encoding, where `hook` is polled, run before the first
    // slot is registered.
    void add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                   ProgressHook* hook = nullptr) override;
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k) const override;
    // The allowed entries of the probed lists: the lists are chosen as
    // without a filter, and only allowed entries are scored.
    std::vector<Neighbor> query(std::span<const float> query, std::uint64_t k,
                                const SlotFilter* filter) const override;
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook = nullptr) const override;
    // With a filter, raw lists are scanned query by query, never grouped.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::uint64_t n,
                                                   std::uint64_t k, ProgressHook* hook,
                                                   const SlotFilter* filter) const override;
    // The probed lists' entries whose distance, as a query scores it (the
    // estimate for PQ, with the current ADC/SDC setting), is within the
    // radius. Each query chooses its lists through coarse().
    RangeHits range_query_batch(std::span<const float> queries, std::uint64_t n, float radius,
                                std::uint64_t max_hits = kMaxRangeHits, ProgressHook* hook = nullptr) const override;
    SlotFilter filter_ids(std::span<const std::int64_t> ids) const override { return id_map_.filter_ids(ids); }
    SlotFilter filter_mask(std::span<const std::uint8_t> mask) const override { return id_map_.filter_mask(mask); }
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    // Raw storage: the stored vectors. PQ: the list's centroid plus the
    // decoded residual, the approximation that queries score.
    std::optional<std::int64_t> get_vectors(std::span<const std::int64_t> ids,
                                            std::vector<float>& out) const override;
    void save(std::ostream& out) const override;
    // Copies the centroids, the codebook (trained or not), the precomputed
    // tables and every setting; the lists start empty.
    std::unique_ptr<Index> empty_copy(bool custom_ids) const override;
    std::uint64_t slots() const override { return id_map_.slots(); }
    bool custom_ids() const override { return id_map_.custom_ids(); }
    std::uint64_t size() const override { return id_map_.live(); }
    std::uint64_t dim() const override { return dim_; }
    Metric metric() const noexcept override { return metric_; }

    // How lists are filed and chosen: IP for IP, squared L2 otherwise.
    Metric coarse_metric() const noexcept { return metric_ == Metric::IP ? Metric::IP : Metric::L2; }
    // coarse(), scan() and coarse_batch() take queries prepared for the metric
    // (prepared_rows: normalised for Cosine); query() and query_batch() prepare them.
    // The nprobe_ nearest lists, from the largest (distance, list) down.
    std::vector<Probe> coarse(std::span<const float> query) const;
    // The best k live entries of the probed lists (that `filter` allows). PQ
    // scoring takes each probe's distance as coarse() gives it, not measuring
    // it again.
    std::vector<Neighbor> scan(std::span<const float> query, std::span<const Probe> probes, std::uint64_t k,
                               const SlotFilter* filter = nullptr) const;
    // Fills out[i * nprobe_ ...] with the nprobe_ lists of query i, chosen by
    // one matrix product, carrying exact coarse distances, in coarse()'s order.
    void coarse_batch(const float* queries, std::uint64_t n, Probe* out, detail::Progress* progress = nullptr) const;

    // Rebuilds the per-list tables from the current state (none where they do
    // not apply); a failure leaves none.
    void build_precomputed();
    // Turning tables on builds them aside (polling `hook`): a call that throws
    // leaves the setting and the tables as they were.
    void set_precomputed_tables(bool on, ProgressHook* hook = nullptr);

    std::uint64_t nlist() const noexcept { return nlist_; }
    std::uint64_t nprobe() const noexcept { return nprobe_; }
    bool trained() const noexcept { return trained_; }
    bool has_pq() const noexcept { return pq_ != nullptr; }
    // Whether lists keep their codes packed, two to a byte (InvertedList::
    // packed): with a codebook of at most 16 centroids per subspace.
    bool packed_codes() const noexcept { return pq_ != nullptr && pq_->centroids_per_subspace() <= 16; }
    const PQCodebook* pq() const noexcept { return pq_.get(); }
    PQDistance pq_distance() const noexcept { return pq_distance_; }
    void set_pq_distance(PQDistance d) noexcept { pq_distance_ = d; }
    // For IP, which the tables do not apply to, whether they would be set.
    bool has_precomputed_tables() const noexcept {
        return metric_ != Metric::IP ? !list_terms_.empty() : use_precomputed_ && trained_ && pq_ != nullptr;
    }
    // The run-time choice set by set_precomputed_tables (on by default). Files
    // do not store it; tables exist only where it is on and they apply.
    bool precomputed_tables_enabled() const noexcept { return use_precomputed_; }
    const std::vector<float>& centroids() const noexcept { return centroids_; }
    // Null for a list that has never received an entry.
    const InvertedList* list(std::uint64_t l) const;

    static std::unique_ptr<IVFIndex> load_body(std::istream& in, std::uint32_t version,
                                               Metric metric = Metric::L2);

private:
    struct NoReserve {};
    // Where a slot's entry is filed: entry `position` of list `list`.
    struct Place {
        std::uint32_t position;
        std::uint16_t list;
    };
    static constexpr std::uint32_t kNoPosition = 0xffffffffu;

    // Sets and checks the members without reserving centroid memory, so that a
    // loader cannot be made to reserve memory by a damaged header.
    IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids, Metric metric,
             NoReserve);
    // List l, made empty if it does not exist yet: the one way lists are made.
    InvertedList& list_for_adding(std::uint16_t l);
    // Throws before an IP query that would score PQ codes by SDC.
    void check_scoring() const;

    // `count` of the n rows of data, drawn by sample_rows from gen, copied
    // and prepared for the metric.
    std::vector<float> prepared_sample(std::span<const float> data, std::uint64_t n, std::uint64_t count,
                                       std::mt19937& gen, detail::Progress& progress) const;

    // Whether nlist x dim floats fit in one array.
    static bool centroids_fit(std::uint64_t dim, std::uint64_t nlist) noexcept;

    // The per-list tables of these centroids and codebook, or none when they
    // exceed kMaxPrecomputedBytes. Changes nothing.
    detail::ListTerms list_terms_for(const std::vector<float>& centroids, const PQCodebook& pq,
                                      detail::Progress& progress) const;

    // Queries per coarse_batch block: the dot-product matrix stays within 32 MiB.
    std::uint64_t block_size() const noexcept;
    // scan(), optionally told for raw storage a lower bound of every entry's
    // distance (lower[p][j] for entry j of probe p), so that entries that
    // cannot pass the threshold are never computed. Same results either way.
    // `inner`, when given, is the query's inner-product table, already computed.
    std::vector<Neighbor> scan_with(std::span<const float> query, std::span<const Probe> probes, std::uint64_t k,
                                    const float* const* lower, const float* inner, const SlotFilter* filter) const;
    // Calls visit(scanner) with the scanner of this index's storage and
    // scoring for one prepared query (never the bounded one); `inner` and
    // `filter` as for scan_with. Defined and used in ivf_scan.cpp alone.
    template <class Visit>
    void with_scanner(std::span<const float> query, const float* inner, const SlotFilter* filter,
                      Visit&& visit) const;
    // One prepared query's range search over its probed lists.
    void range_scan(std::span<const float> query, std::span<const Probe> probes, detail::RangeCollector& out) const;
    // Whether scans use the per-list terms precomputed at train time: decided
    // here alone, for single and batch queries alike.
    bool precomputed_tables_apply() const noexcept;
    // Whether every PQ scan reads one inner-product table of the query: with
    // the precomputed tables, and for IP, whose ADC needs no per-list table.
    bool reads_inner_tables() const noexcept;
    // query_batch's scans where reads_inner_tables(): queries in `order`,
    // four at a time sharing the pass that builds their inner-product tables.
    void scan_sharing_tables(const float* queries, std::uint64_t n, const Probe* probes,
                             const std::vector<std::uint32_t>& order, std::uint64_t k, const SlotFilter* filter,
                             std::vector<Neighbor>* results, detail::Progress& progress) const;
    // Whether scan_block_grouped is worth it for these n queries' probes.
    bool grouping_pays(const Probe* probes, std::uint64_t n, std::uint64_t k) const;
    // query_batch's scans for one block of raw-storage queries whose probes
    // share lists: distances are bounded through one matrix product per list.
    void scan_block_grouped(const float* queries, std::uint64_t n, const Probe* probes, std::uint64_t k,
                            std::vector<Neighbor>* results, detail::Progress& progress) const;

    std::uint64_t dim_;
    Metric metric_ = Metric::L2;
    std::uint64_t nlist_ = 0;
    std::uint64_t nprobe_ = 1;
    bool trained_ = false;
    std::vector<float> centroids_;
    std::unordered_map<std::uint16_t, InvertedList> lists_;
    // list_at_[l]: list l of lists_, or null; empty until a list exists, then
    // nlist_ long. Scans look lists up here, where a hash lookup per probe
    // showed in profiles. Map nodes never move, so the pointers stay valid.
    std::vector<InvertedList*> list_at_;
    std::unique_ptr<PQCodebook> pq_;
    PQDistance pq_distance_ = PQDistance::ADC;
    bool use_precomputed_ = true;
    detail::ListTerms list_terms_;  // empty, or one block of m x ksub per list
    // One per slot, deleted ones included (8 bytes each), for get_vectors.
    // Derived from the lists when adding and loading, never written to files;
    // entries never move, since lists only grow.
    std::vector<Place> places_;
    detail::IdMap id_map_;
};

}  // namespace tessel
