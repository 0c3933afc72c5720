#pragma once

#include <cstdint>
#include <memory>

#include "engine/index/index.h"

namespace tessel {

enum class IndexType : std::int32_t { Flat = 0, IVF = 1 };

// Fields that do not concern the chosen type are ignored.
struct IndexOptions {
    std::uint64_t capacity = 1024;    // Flat: vectors to reserve room for
    std::uint64_t nlist = 100;        // IVF: coarse lists
    std::uint64_t nprobe = 10;        // IVF: lists scanned per query
    std::uint64_t pq_subspaces = 0;   // IVF: 0 keeps vectors raw
    std::uint64_t pq_centroids = 256;  // IVF: centroids per subspace when PQ is on
    bool custom_ids = false;
    Metric metric = Metric::L2;        // Flat and IVF
};

// A new FlatIndex or IVFIndex; throws std::invalid_argument("unknown IndexType")
// for other type values. Constructor and enable_pq errors pass through.
std::unique_ptr<Index> make_index(IndexType type, std::uint64_t dim, const IndexOptions& opts);

}  // namespace tessel
