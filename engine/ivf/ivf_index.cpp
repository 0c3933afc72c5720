#include "engine/ivf/ivf_index.h"

#include <stdexcept>

#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"

namespace tessel {

IVFIndex::IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids, NoReserve)
    : dim_(dim), nlist_(nlist), id_map_(custom_ids) {
    if (nlist - 100 > 65435) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // Checked before the product is formed: a wrapped-around one would
    // reserve a harmless-looking amount.
    if (!centroids_fit(dim, nlist)) {
        throw std::length_error("IVFIndex: centroid array exceeds the addressable size");
    }
    set_nprobe(nprobe);
}

IVFIndex::IVFIndex(std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids)
    : IVFIndex(dim, nlist, nprobe, custom_ids, NoReserve{}) {
    centroids_.reserve(nlist * dim);
}

bool IVFIndex::centroids_fit(std::uint64_t dim, std::uint64_t nlist) noexcept {
    return nlist != 0 && dim <= std::vector<float>().max_size() / nlist;
}

void IVFIndex::set_nprobe(std::uint64_t nprobe) {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace) {
    if (id_map_.slots() != 0 || trained_) throw std::logic_error("enable_pq must be called before train()/add()");
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
}

void IVFIndex::train(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
                     std::optional<std::uint32_t> seed) {
    if (id_map_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");

    detail::KMeansResult coarse_result = detail::kmeans(data.data(), n, dim_, dim_, nlist_, max_iters, seed);
    centroids_ = std::move(coarse_result.centroids);
    if (pq_) {
        try {
            // The codebook learns residuals, never raw vectors.
            std::vector<float> residuals(n * dim_);
            for (std::uint64_t i = 0; i < n; ++i) {
                const float* x = data.data() + i * dim_;
                const float* c = centroids_.data() + std::uint64_t{coarse_result.assignments[i]} * dim_;
                float* r = residuals.data() + i * dim_;
                for (std::uint64_t d = 0; d < dim_; ++d) r[d] = x[d] - c[d];
            }
            std::optional<std::uint32_t> pq_seed;
            if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
            pq_->train(residuals, n, max_iters, pq_seed);
        } catch (...) {
            // An untrained index keeps no centroids, so that what it saves
            // loads back and a later train() starts from a clean state.
            centroids_.clear();
            throw;
        }
    }
    trained_ = true;
    build_precomputed();
}

std::uint64_t IVFIndex::remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

void IVFIndex::build_precomputed() {
    list_terms_.clear();
    if (!use_precomputed_ || !trained_ || !pq_) return;
    const std::uint64_t per_list = pq_->table_size();
    // Compared by division: per_list * nlist_ itself may exceed 64 bits.
    if (per_list > kMaxPrecomputedBytes / sizeof(float) / nlist_) return;
    const std::uint64_t total = per_list * nlist_;
    try {
        list_terms_.resize(total);
        detail::parallel_for(nlist_, [&](std::uint64_t l) {
            pq_->compute_list_term(std::span<const float>(centroids_.data() + l * dim_, dim_),
                                   std::span<float>(list_terms_.data() + l * per_list, per_list));
        });
    } catch (...) {
        list_terms_.clear();
        throw;
    }
}

void IVFIndex::set_precomputed_tables(bool on) {
    use_precomputed_ = on;
    if (on) {
        build_precomputed();
    } else {
        std::vector<float>().swap(list_terms_);
    }
}

const InvertedList* IVFIndex::list(std::uint64_t l) const {
    const auto it = lists_.find(static_cast<std::uint16_t>(l));
    return (l < nlist_ && it != lists_.end()) ? &it->second : nullptr;
}

std::uint64_t IVFIndex::block_size() const noexcept {
    const std::uint64_t by_memory = kMaxBlockBytes / (4 * nlist_);
    return by_memory < 1024 ? by_memory : 1024;
}

}  // namespace tessel
