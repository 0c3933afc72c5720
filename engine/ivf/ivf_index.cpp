/*
 * Builds, trains, copies and reads back an inverted-file index whose lists hold raw vectors or PQ
 * codes of residuals. Construction fixes the shape, enable_pq may then attach an untrained
 * codebook, and train learns the coarse centroids, the codebook on residuals and the per-list
 * tables, in that order because each step reads the one before. Steps that can fail mostly work on
 * local results and move them into members at the end. places_ links a slot to its list and
 * position, which is how get_vectors finds an entry, while list_at_ gives scans a direct pointer
 * to each list.
 */
#include "engine/ivf/ivf_index.h"

#include <cstring>
#include <stdexcept>

#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"

namespace tessel {

IVFIndex::IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids, Metric metric,
                   NoReserve)
    : dim_(dim), metric_(metric), nlist_(nlist), id_map_(custom_ids) {
    // One unsigned comparison covers both ends: 99 - 100 wraps to a huge value and is rejected,
    // while 65535 - 100 = 65435 just passes. The upper limit also keeps every list number within
    // the 16 bits of Probe and Place.
    if (nlist - 100 > 65435) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // Checked before the product is formed: a wrapped-around one would
    // reserve a harmless-looking amount.
    if (!centroids_fit(dim, nlist)) {
        throw std::length_error("IVFIndex: centroid array exceeds the addressable size");
    }
    // Compares against nlist_, so it relies on the initialiser list having set that member
    // already.
    set_nprobe(nprobe);
}

IVFIndex::IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids, Metric metric)
    : IVFIndex(dim, nlist, nprobe, custom_ids, metric, NoReserve{}) {
    // The delegated constructor has run centroids_fit, so this product cannot wrap. Only capacity
    // is set aside; centroids_ stays empty until training.
    centroids_.reserve(nlist * dim);
}

bool IVFIndex::centroids_fit(std::uint64_t dim, std::uint64_t nlist) noexcept {
    // Dividing the limit avoids forming dim * nlist, which could wrap; the zero test comes first
    // to keep the division defined.
    return nlist != 0 && dim <= std::vector<float>().max_size() / nlist;
}

void IVFIndex::set_nprobe(std::uint64_t nprobe) {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace) {
    // slots() counts deleted entries too, so removing every vector does not make this call legal
    // again.
    if (id_map_.slots() != 0 || trained_) throw std::logic_error("enable_pq must be called before train()/add()");
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
}

void IVFIndex::train(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
                     std::optional<std::uint32_t> seed, ProgressHook* hook,
                     std::optional<std::uint64_t> max_points_per_centroid) {
    if (id_map_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");
    if (max_points_per_centroid && *max_points_per_centroid == 0) {
        throw std::invalid_argument("max_points_per_centroid must be at least 1");
    }

    // The total counts k-means iterations: with max_iters 25 and 8 subspaces it is 25 + 8 * 25 =
    // 225.
    detail::Progress progress(hook, max_iters + (pq_ ? pq_->num_subspaces() * max_iters : 0));
    const bool by_inner_product = coarse_metric() == Metric::IP;
    std::mt19937 coarse_gen = detail::make_generator(seed);
    const std::uint64_t coarse_rows = detail::training_rows(n, nlist_, max_points_per_centroid);
    std::vector<float> scratch;
    std::span<const float> rows;
    if (coarse_rows < n) {
        // The sample must be drawn before k-means uses coarse_gen, since both take their draws
        // from the same sequence. rows only views scratch, which therefore has to outlive the
        // k-means call.
        scratch = prepared_sample(data, n, coarse_rows, coarse_gen, progress);
        rows = scratch;
    } else {
        rows = prepared_rows(metric_, data, n, dim_, scratch);
    }
    const std::uint64_t pq_rows =
        pq_ ? detail::training_rows(n, pq_->centroids_per_subspace(), max_points_per_centroid) : 0;
    // The pass k-means ends with files the rows for the residuals when the
    // codebook learns from the very rows the lists did; else nothing uses it.
    const bool residuals_of_all = pq_rows == n && coarse_rows == n;
    detail::KMeansResult coarse_result = detail::kmeans(rows.data(), coarse_rows, dim_, dim_, nlist_, max_iters,
                                                        coarse_gen, &progress, by_inner_product, residuals_of_all);
    std::unique_ptr<PQCodebook> pq;
    detail::ListTerms terms;
    if (pq_) {
        std::optional<std::uint32_t> pq_seed;
        // The addition is modulo 2^32, so seed 4294967295 gives 0. Without a seed pq_seed stays
        // empty and the codebook is unseeded as well.
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
        std::mt19937 pq_gen = detail::make_generator(pq_seed);
        // The codebook learns residuals, never raw vectors: each row minus the
        // trained centroid of its list.
        std::vector<float> residuals;
        std::vector<std::uint32_t> lists;
        // Three cases leave rows viewing the codebook's training rows: a fresh sample drawn from
        // all n, the full set prepared now because the coarse step saw only a sample, or the full
        // set still in place from the coarse step.
        if (pq_rows < n) {
            std::vector<float>().swap(scratch);  // the coarse sample is no longer needed
            residuals = prepared_sample(data, n, pq_rows, pq_gen, progress);
            // rows now aliases residuals. The later resize asks for the size the sample already
            // has, so it does not reallocate and the view stays valid.
            rows = residuals;
        } else if (coarse_rows < n) {
            rows = prepared_rows(metric_, data, n, dim_, scratch);
        }
        if (residuals_of_all) {
            lists = std::move(coarse_result.assignments);
        } else {
            // The pass k-means would have ended with, over the codebook's rows.
            lists.resize(pq_rows);
            detail::assign_nearest(rows.data(), pq_rows, dim_, coarse_result.centroids.data(), nlist_, dim_,
                                   lists.data(), &progress, false, by_inner_product);
        }
        // Over a sample the residuals overwrite the rows they come from.
        residuals.resize(pq_rows * dim_);
        // Each element is read before the same element is written, so the subtraction also works
        // when r and x are the same memory.
        for (std::uint64_t i = 0; i < pq_rows; ++i) {
            const float* x = rows.data() + i * dim_;
            const float* c = coarse_result.centroids.data() + std::uint64_t{lists[i]} * dim_;
            float* r = residuals.data() + i * dim_;
            for (std::uint64_t d = 0; d < dim_; ++d) r[d] = x[d] - c[d];
        }
        // trained_from returns a new codebook, leaving pq_ as it was if this or a later step
        // throws.
        pq = std::make_unique<PQCodebook>(pq_->trained_from(residuals, pq_rows, max_iters, pq_gen, pq_seed, progress));
        if (use_precomputed_) terms = list_terms_for(coarse_result.centroids, *pq, progress);
    }
    progress.finish();
    // Nothing below can fail.
    centroids_ = std::move(coarse_result.centroids);
    if (pq) pq_ = std::move(pq);
    list_terms_ = std::move(terms);
    trained_ = true;
}

std::vector<float> IVFIndex::prepared_sample(std::span<const float> data, std::uint64_t n, std::uint64_t count,
                                             std::mt19937& gen, detail::Progress& progress) const {
    // count must equal the rows sample_rows yields, as the loop below walks the gathered buffer by
    // it.
    std::vector<float> rows = detail::gather_rows(data.data(), dim_, dim_, detail::sample_rows(gen, n, count),
                                                  &progress);
    // Row by row, so normalising the sample equals sampling the normalised rows.
    if (metric_ == Metric::Cosine) {
        for (std::uint64_t i = 0; i < count; ++i) normalize_into(rows.data() + i * dim_, dim_, rows.data() + i * dim_);
    }
    return rows;
}

// Only the id map changes. Entries keep their positions in the lists, so places_ stays right for
// the remaining slots.
std::uint64_t IVFIndex::remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

std::optional<std::int64_t> IVFIndex::get_vectors(std::span<const std::int64_t> ids, std::vector<float>& out) const {
    std::vector<std::uint32_t> slots;
    // An id that is not live ends the call here, before out is touched; rows are likewise gathered
    // aside and moved into out only when complete.
    if (const auto missing = id_map_.find_live(ids, slots)) return missing;
    std::vector<float> rows = detail::row_buffer(slots.size(), dim_);
    // One byte per subspace, reused for every row; code_into fills it from the list's stored form.
    std::vector<std::uint8_t> code(pq_ ? pq_->num_subspaces() : 0);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Place place = places_[slots[i]];
        const InvertedList& entries = lists_.at(place.list);
        float* row = rows.data() + i * dim_;
        if (pq_) {
            entries.code_into(place.position, code.size(), code.data());
            pq_->decode_into(code.data(), row);
            const float* centroid = centroids_.data() + std::uint64_t{place.list} * dim_;
            // Undoes the subtraction made when residuals were formed: a centroid value of 0.5 and
            // a decoded residual of -0.2 give 0.3.
            for (std::uint64_t d = 0; d < dim_; ++d) row[d] = centroid[d] + row[d];
        } else {
            // Bytes: a mapped list may sit at any byte offset.
            std::memcpy(row, static_cast<const void*>(entries.vectors.data() + std::uint64_t{place.position} * dim_),
                        dim_ * sizeof(float));
        }
    }
    out = std::move(rows);
    return std::nullopt;
}

detail::ListTerms IVFIndex::list_terms_for(const std::vector<float>& centroids, const PQCodebook& pq,
                                            detail::Progress& progress) const {
    // Floats in one list's table. The cap is 268435456 / 4 = 67108864 floats in all, so 65535
    // lists allow 1024 each: 64 subspaces of 16 centroids fit, 8 of 256 (2048) get no tables.
    const std::uint64_t per_list = pq.table_size();
    if (metric_ == Metric::IP) return {};
    // Compared by division: per_list * nlist_ itself may exceed 64 bits.
    if (per_list > kMaxPrecomputedBytes / sizeof(float) / nlist_) return {};
    detail::ListTerms terms;
    terms.floats.resize(per_list * nlist_);
    const bool packed = pq.centroids_per_subspace() <= 16;
    if (packed) terms.quantized = detail::QuantizedTerms(nlist_, pq.num_subspaces());
    // Each iteration writes only the block of its own list, and both containers are sized
    // beforehand, so the parallel writes do not overlap.
    detail::parallel_for(nlist_, [&](std::uint64_t l) {
        float* list = terms.floats.data() + l * per_list;
        pq.compute_list_term(std::span<const float>(centroids.data() + l * dim_, dim_), std::span<float>(list, per_list));
        if (packed) terms.quantized.set(l, list, pq.centroids_per_subspace());
    }, &progress);
    return terms;
}

void IVFIndex::build_precomputed() {
    // Dropping the old tables first means a failed rebuild leaves none rather than stale ones, and
    // old and new are not held together.
    list_terms_ = {};
    if (!use_precomputed_ || !trained_ || !pq_) return;
    detail::Progress none;
    list_terms_ = list_terms_for(centroids_, *pq_, none);
}

void IVFIndex::set_precomputed_tables(bool on, ProgressHook* hook) {
    if (!on) {
        use_precomputed_ = false;
        list_terms_ = {};
        return;
    }
    detail::ListTerms terms;
    // Before training, or without PQ, only the setting is recorded; train reads it later to decide
    // whether to build tables.
    if (trained_ && pq_) {
        detail::Progress progress(hook, nlist_);
        terms = list_terms_for(centroids_, *pq_, progress);
    }
    use_precomputed_ = true;
    list_terms_ = std::move(terms);
}

std::unique_ptr<Index> IVFIndex::empty_copy(bool custom_ids) const {
    // The shape was checked when this index was made; the copy reserves
    // nothing beyond what it copies.
    std::unique_ptr<IVFIndex> copy(new IVFIndex(dim_, nlist_, nprobe_, custom_ids, metric_, NoReserve{}));
    copy->trained_ = trained_;
    copy->centroids_ = centroids_;
    // A deep copy, so the two indexes never share a codebook.
    if (pq_) copy->pq_ = std::make_unique<PQCodebook>(*pq_);
    copy->pq_distance_ = pq_distance_;
    copy->use_precomputed_ = use_precomputed_;
    copy->list_terms_ = list_terms_;
    return copy;
}

// list_at_ has size zero until the first list is made, so the bounds test also answers null for an
// index with no entries.
const InvertedList* IVFIndex::list(std::uint64_t l) const { return l < list_at_.size() ? list_at_[l] : nullptr; }

InvertedList& IVFIndex::list_for_adding(std::uint16_t l) {
    // Sized before the list is created, so a failure in either step leaves a null pointer rather
    // than a dangling one.
    if (list_at_.size() != nlist_) list_at_.resize(nlist_, nullptr);
    InvertedList& list = lists_[l];
    list_at_[l] = &list;
    return list;
}

void IVFIndex::check_scoring() const {
    // Tested at query time because set_pq_distance accepts either mode whatever the metric.
    if (pq_ && pq_distance_ == PQDistance::SDC && metric_ == Metric::IP) {
        throw std::invalid_argument("SDC scoring is not available for metric ip");
    }
}

std::uint64_t IVFIndex::block_size() const noexcept {
    // 4 is the bytes of one float, with one dot product per query and list. Up to 8192 lists the
    // cap of 1024 queries decides; at 65535 lists memory allows 128, so the result is never zero.
    const std::uint64_t by_memory = kMaxBlockBytes / (4 * nlist_);
    return by_memory < 1024 ? by_memory : 1024;
}

}  // namespace tessel
