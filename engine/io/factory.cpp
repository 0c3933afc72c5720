/*
 * Builds an index of the requested type, passing its constructor the options that concern it.
 */
#include "engine/io/factory.h"

#include <stdexcept>

#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/ivf/ivf_index.h"

namespace tessel {

std::unique_ptr<Index> make_index(IndexType type, std::uint64_t dim, const IndexOptions& opts) {
    switch (type) {
        case IndexType::Flat: return std::make_unique<FlatIndex>(dim, opts.capacity, opts.custom_ids, opts.metric);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, opts.nlist, opts.nprobe, opts.custom_ids, opts.metric);
            // PQ is switched on before the caller sees the index; if this throws, the unique_ptr
            // destroys it.
            if (opts.pq_subspaces != 0) index->enable_pq(opts.pq_subspaces, opts.pq_centroids);
            return index;
        }
        case IndexType::HNSW:
            return std::make_unique<HNSWIndex>(dim, opts.hnsw_m, opts.hnsw_ef_construction, opts.hnsw_ef_search,
                                               opts.custom_ids, opts.metric, opts.hnsw_seed);
    }
    // Reached only when `type` holds a value outside the enumerators, such as one cast from an
    // integer.
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace tessel
