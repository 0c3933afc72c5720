/*
 * Makes the graph index a Python class derived from Index, adding a constructor and the graph's
 * own settings. Adding, querying and saving come from the base class, so bind_index must have
 * registered it first. Of these settings only ef_search can be changed from Python; it is read and
 * written under the index's lock, while the other two are read without it.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>

#include "engine/graph/hnsw_index.h"
#include "python/helpers.h"

namespace vemo_py {

void bind_hnsw(nb::module_& m) {
    using namespace nb::literals;
    using tessel::HNSWIndex;

    nb::class_<HNSWIndex, tessel::Index>(m, "HNSWIndex")
        .def(
            "__init__",
            [](HNSWIndex* self, std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
               std::uint64_t ef_search, std::string_view metric, bool custom_ids, std::optional<std::uint32_t> seed) {
                const tessel::Metric parsed = parse_metric(metric);
                // nanobind has already allocated the storage behind self, so the index is
                // constructed in place.
                new (self) HNSWIndex(dim, M, ef_construction, ef_search, custom_ids, parsed, seed);
            },
            "dim"_a, "M"_a = 16, "ef_construction"_a = 200, "ef_search"_a = 64, nb::kw_only(), "metric"_a = "l2",
            "custom_ids"_a = false, "seed"_a = nb::none(),
            "Graph index (HNSW): M links per node (2M on the bottom level), ef_construction candidates per insertion, "
            "ef_search candidates per query; the same seed gives the same graph at any thread count")
        .def_prop_rw(
            "ef_search",
            [](const HNSWIndex& self) { return read_shared(self, [](const HNSWIndex& ix) { return ix.ef_search(); }); },
            [](HNSWIndex& self, std::uint64_t value) {
                // Queries hold the lock shared, so this change waits for running ones and none
                // sees ef_search move during its walk.
                change_exclusive(self, [&](HNSWIndex& ix) { ix.set_ef_search(value); });
            },
            "Candidates kept by a query's walk (a query with a larger k uses k); can be changed at any time")
        .def_prop_ro(
            "M", [](const HNSWIndex& self) { return self.m(); }, "Links per node above the bottom level (2M on it)")
        .def_prop_ro(
            "ef_construction", [](const HNSWIndex& self) { return self.ef_construction(); },
            "Candidates kept by the walk that inserts a vector");
}

}  // namespace vemo_py
