#include <nanobind/stl/optional.h>
#include <nanobind/stl/unique_ptr.h>

#include <stdexcept>

#include "engine/io/factory.h"
#include "engine/quant/pq_codebook.h"
#include "python/helpers.h"

namespace vemo_py {
namespace {

using tessel::PQCodebook;

std::span<const std::uint8_t> as_code(const CodeVector& code) { return {code.data(), code.size()}; }

// Code bytes index table rows; a byte of ksub or more would read outside them.
void check_code(const PQCodebook& pq, const CodeVector& code) {
    if (code.shape(0) != pq.num_subspaces()) throw std::invalid_argument("code length must equal num_subspaces");
    if (!pq.valid_code(as_code(code))) {
        throw std::invalid_argument("code entries must be below centroids_per_subspace");
    }
}

void check_vector(const PQCodebook& pq, std::size_t length, const char* message) {
    if (length != pq.dim()) throw std::invalid_argument(message);
}

}  // namespace

void bind_factory(nb::module_& m) {
    using namespace nb::literals;

    nb::enum_<tessel::IndexType>(m, "IndexType")
        .value("Flat", tessel::IndexType::Flat)
        .value("IVF", tessel::IndexType::IVF);

    nb::class_<tessel::IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &tessel::IndexOptions::capacity)
        .def_rw("nlist", &tessel::IndexOptions::nlist)
        .def_rw("nprobe", &tessel::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &tessel::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &tessel::IndexOptions::pq_centroids)
        .def_rw("custom_ids", &tessel::IndexOptions::custom_ids);

    nb::class_<PQCodebook>(m, "PQCodebook")
        .def(nb::init<std::uint64_t, std::uint64_t, std::uint64_t>(), "dim"_a, "num_subspaces"_a,
             "centroids_per_subspace"_a = 256, "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def(
            "train",
            [](PQCodebook& self, FloatMatrix data, std::uint64_t max_iters, std::optional<std::uint32_t> seed) {
                if (data.shape(1) != self.dim()) {
                    throw std::invalid_argument("training vector dimension does not match codebook dimension");
                }
                self.train(as_span(data), data.shape(0), max_iters, seed);
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
            "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table")
        .def(
            "encode",
            [](const PQCodebook& self, FloatVector vec) {
                check_vector(self, vec.shape(0), "vector dimension does not match codebook dimension");
                const std::size_t m = self.num_subspaces();
                return vector_to_numpy(self.encode(as_span(vec)), {m});
            },
            "vec"_a, "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def(
            "compute_adc_table",
            [](const PQCodebook& self, FloatVector query) {
                check_vector(self, query.shape(0), "query dimension does not match codebook dimension");
                std::vector<float> table(self.table_size());
                self.compute_adc_table(as_span(query), table);
                const std::size_t n = table.size();
                return vector_to_numpy(std::move(table), {n});
            },
            "query"_a, "Distances from each query slice to every centroid; reuse across many codes")
        .def(
            "distance_adc",
            [](const PQCodebook& self, FloatVector table, CodeVector code) {
                if (table.shape(0) != self.table_size()) {
                    throw std::invalid_argument("table must come from compute_adc_table");
                }
                check_code(self, code);
                const std::uint64_t ksub = self.centroids_per_subspace();
                float sum = 0.0f;
                for (std::uint64_t i = 0; i < self.num_subspaces(); ++i) sum += table.data()[i * ksub + code.data()[i]];
                return static_cast<double>(sum);
            },
            "table"_a, "code"_a, "Approximate squared L2 between the table's query and a code")
        .def(
            "distance_sdc",
            [](const PQCodebook& self, CodeVector query_code, CodeVector code) {
                if (query_code.shape(0) != self.num_subspaces() || code.shape(0) != self.num_subspaces()) {
                    throw std::invalid_argument("code length must equal num_subspaces");
                }
                check_code(self, query_code);
                check_code(self, code);
                return static_cast<double>(self.distance_sdc(as_code(query_code), as_code(code)));
            },
            "query_code"_a, "code"_a, "Approximate squared L2 between two codes via the precomputed SDC table")
        .def("dim", &PQCodebook::dim)
        .def("num_subspaces", &PQCodebook::num_subspaces)
        .def("centroids_per_subspace", &PQCodebook::centroids_per_subspace);

    m.def(
        "make_index",
        [](tessel::IndexType type, std::uint64_t dim, const tessel::IndexOptions& opts) {
            return tessel::make_index(type, dim, opts);
        },
        "type"_a, "dim"_a, "opts"_a = tessel::IndexOptions(),
        "Construct a FlatIndex or IVFIndex from an IndexType and IndexOptions");
}

}  // namespace vemo_py
