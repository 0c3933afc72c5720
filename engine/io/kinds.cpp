/*
 * Turns the kind byte of a stored index into the function that reads its body. The lookup searches
 * a constant table of small adapters, which give the static load_body functions one common
 * signature. The adapter for the wrapper kind also hands the lookup itself on, so loading can
 * recurse into a nested index.
 */
#include "engine/io/kinds.h"

#include "engine/core/byte_format.h"
#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/ivf/ivf_index.h"
#include "engine/refine/refine_index.h"

namespace tessel {
namespace {

std::unique_ptr<Index> load_flat(std::istream& in, std::uint32_t version, Metric metric) {
    return FlatIndex::load_body(in, version, metric);
}

std::unique_ptr<Index> load_ivf(std::istream& in, std::uint32_t version, Metric metric) {
    return IVFIndex::load_body(in, version, metric);
}

std::unique_ptr<Index> load_hnsw(std::istream& in, std::uint32_t version, Metric metric) {
    return HNSWIndex::load_body(in, version, metric);
}

// The wrapper reads its base through the same table, so it needs to know no
// kind but its own.
std::unique_ptr<Index> load_refine(std::istream& in, std::uint32_t version, Metric metric) {
    return RefineIndex::load_body(in, version, &body_loader, metric);
}

struct KindEntry {
    IndexKind kind;
    BodyLoader load;
};

constexpr KindEntry kKinds[] = {
    {IndexKind::Flat, &load_flat},
    {IndexKind::IVF, &load_ivf},
    {IndexKind::Refine, &load_refine},
    {IndexKind::HNSW, &load_hnsw},
};

}  // namespace

BodyLoader body_loader(std::uint8_t kind) {
    for (const KindEntry& entry : kKinds) {
        if (static_cast<std::uint8_t>(entry.kind) == kind) return entry.load;
    }
    // Callers must test for null before calling the result; load_index turns it into an "unknown
    // index kind" error.
    return nullptr;
}

}  // namespace tessel
