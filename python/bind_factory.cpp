/*
 * Lets Python build an index from one options object. A caller fills an IndexOptions, picks an
 * IndexType and gives both, with a dimension, to make_index, which hands the finished index over
 * for Python to own. The options have to be bound before make_index, since nanobind turns the
 * default IndexOptions into a Python object at registration and needs the type known by then.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unique_ptr.h>

#include "engine/io/factory.h"
#include "python/helpers.h"

namespace vemo_py {

void bind_index_options(nb::module_& m) {
    nb::enum_<tessel::IndexType>(m, "IndexType")
        .value("Flat", tessel::IndexType::Flat)
        .value("IVF", tessel::IndexType::IVF)
        .value("HNSW", tessel::IndexType::HNSW);

    // Python sees metric as a name, not an enum: setting it goes through parse_metric, so the text
    // is converted on assignment rather than when the index is made.
    nb::class_<tessel::IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &tessel::IndexOptions::capacity)
        .def_rw("nlist", &tessel::IndexOptions::nlist)
        .def_rw("nprobe", &tessel::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &tessel::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &tessel::IndexOptions::pq_centroids)
        .def_rw("custom_ids", &tessel::IndexOptions::custom_ids)
        .def_prop_rw(
            "metric", [](const tessel::IndexOptions& self) { return tessel::metric_name(self.metric); },
            [](tessel::IndexOptions& self, std::string_view name) { self.metric = parse_metric(name); },
            "'l2' (default), 'ip' or 'cosine'")
        .def_rw("hnsw_m", &tessel::IndexOptions::hnsw_m)
        .def_rw("hnsw_ef_construction", &tessel::IndexOptions::hnsw_ef_construction)
        .def_rw("hnsw_ef_search", &tessel::IndexOptions::hnsw_ef_search)
        .def_rw("hnsw_seed", &tessel::IndexOptions::hnsw_seed);
}

void bind_make_index(nb::module_& m) {
    using namespace nb::literals;
    m.def(
        "make_index",
        [](tessel::IndexType type, std::uint64_t dim, const tessel::IndexOptions& opts) {
            return tessel::make_index(type, dim, opts);
        },
        "type"_a, "dim"_a, "opts"_a = tessel::IndexOptions(),
        "Construct a FlatIndex or IVFIndex from an IndexType and IndexOptions");
}

}  // namespace vemo_py
