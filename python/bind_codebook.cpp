#include <nanobind/stl/optional.h>

#include <stdexcept>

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

// A codebook is a plain value that Python owns alone: no index lock guards it.
void bind_codebook(nb::module_& m) {
    using namespace nb::literals;

    nb::class_<PQCodebook>(m, "PQCodebook")
        .def(nb::init<std::uint64_t, std::uint64_t, std::uint64_t>(), "dim"_a, "num_subspaces"_a,
             "centroids_per_subspace"_a = 256, "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def(
            "train",
            [](PQCodebook& self, FloatMatrix data, std::uint64_t max_iters, std::optional<std::uint32_t> seed,
               ProgressArg progress) {
                // Training keeps the interpreter lock, so the hook already holds it.
                CallHook hook(progress, "train", "iteration", true);
                if (data.shape(1) != self.dim()) {
                    throw std::invalid_argument("training vector dimension does not match codebook dimension");
                }
                try {
                    self.train(as_span(data), data.shape(0), max_iters, seed, hook.get());
                } catch (const tessel::Cancelled&) {
                    hook.raise();
                }
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(), nb::kw_only(),
            "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table. The codebook changes "
            "only if training completes. progress=True shows a bar on stderr; a callable gets (done, total) in "
            "k-means iterations (max_iters per subspace) and may raise to cancel")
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
                return static_cast<double>(self.distance_adc(as_span(table), as_code(code)));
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
}

}  // namespace vemo_py
