#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/index/index.h"

namespace tessel {

enum class IndexType : std::int32_t { Flat = 0, IVF = 1, HNSW = 2 };

// Fields that do not concern the chosen type are ignored.
struct IndexOptions {
    std::uint64_t capacity = 1024;    // Flat: vectors to reserve room for
    std::uint64_t nlist = 100;        // IVF: coarse lists
    std::uint64_t nprobe = 10;        // IVF: lists scanned per query
    std::uint64_t pq_subspaces = 0;   // IVF: 0 keeps vectors raw
    std::uint64_t pq_centroids = 256;  // IVF: centroids per subspace when PQ is on
    bool custom_ids = false;
    Metric metric = Metric::L2;        // Flat, IVF and HNSW
    std::uint64_t hnsw_m = 16;                // HNSW: links per node (2M on level 0)
    std::uint64_t hnsw_ef_construction = 200;  // HNSW: result list of the walks that build the graph
    std::uint64_t hnsw_ef_search = 64;        // HNSW: result list of a query's walk
    std::optional<std::uint32_t> hnsw_seed;   // HNSW: level draws; none draws a seed
};

// A new FlatIndex, IVFIndex or HNSWIndex; throws std::invalid_argument("unknown IndexType")
// for other type values. Constructor and enable_pq errors pass through.
std::unique_ptr<Index> make_index(IndexType type, std::uint64_t dim, const IndexOptions& opts);

}  // namespace tessel
