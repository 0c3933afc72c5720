/*
 * Exposes the PQ codebook to Python. The methods that take arrays first compare shapes, and for
 * codes the entry values too, with the codebook, and throw before any work starts on a mismatch.
 * The work then runs in a lambda passed to read_shared, or to change_exclusive for training, which
 * rewrites what the other methods read. Flat result vectors get their row and column shape only on
 * the way out to numpy. An ADC table goes back to the caller, who passes it to distance_adc once
 * per code.
 */
#include <nanobind/stl/optional.h>

#include <stdexcept>

#include "engine/quant/pq_codebook.h"
#include "python/helpers.h"

namespace vemo_py {
namespace {

using tessel::PQCodebook;

using CodeMatrix = InputArray<std::uint8_t, nb::ndim<2>>;

// Views a single code or a whole matrix as one flat run of bytes without copying, so a (3, 8)
// matrix becomes 24 bytes, row after row. The span is valid only while the array it came from is
// alive.
template <class Codes>
std::span<const std::uint8_t> as_code(const Codes& code) {
    return {code.data(), code.size()};
}

// Code bytes index table rows; a byte of ksub or more would read outside them.
// Takes a single code or a matrix of them, one per row.
template <class Codes>
void check_code(const PQCodebook& pq, const Codes& code) {
    // The last axis is the code length in both cases: axis 0 of a single code, axis 1 of a matrix.
    // With 8 subspaces a (3, 8) matrix passes and an (8, 3) one is refused, although both hold 24
    // bytes.
    if (code.shape(code.ndim() - 1) != pq.num_subspaces()) {
        throw std::invalid_argument("code length must equal num_subspaces");
    }
    // With 16 centroids per subspace an entry of 15 passes and 16 is refused; with 256 every byte
    // value is in range. A matrix is checked in one call, so a bad entry in one row refuses the
    // whole batch.
    if (!pq.valid_code(as_code(code))) {
        throw std::invalid_argument("code entries must be below centroids_per_subspace");
    }
}

// Takes a length, not an array, so that callers can pass axis 0 of a vector or axis 1 of a matrix.
void check_vector(const PQCodebook& pq, std::size_t length, const char* message) {
    if (length != pq.dim()) throw std::invalid_argument(message);
}

}  // namespace

// Every call locks the codebook (see SharedCodebook); its shape never changes,
// so argument checks against it run before, with the interpreter lock held.
void bind_codebook(nb::module_& m) {
    using namespace nb::literals;

    nb::class_<SharedCodebook>(m, "PQCodebook")
        .def(
            "__init__",
            [](SharedCodebook* self, std::uint64_t dim, std::uint64_t num_subspaces,
               std::uint64_t centroids_per_subspace) {
                // nanobind hands __init__ raw storage, so the object has to be built in place. If
                // the PQCodebook constructor throws, nothing has been built there yet.
                new (self) SharedCodebook(PQCodebook(dim, num_subspaces, centroids_per_subspace));
            },
            "dim"_a, "num_subspaces"_a, "centroids_per_subspace"_a = 256,
            "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def(
            "train",
            [](SharedCodebook& self, FloatMatrix data, std::uint64_t max_iters, std::optional<std::uint32_t> seed,
               ProgressArg progress, MaxPointsArg max_points_per_centroid) {
                // The progress and max_points_per_centroid arguments wrap Python objects, so both
                // are turned into C++ values here, before the training lambda runs.
                CallHook hook(progress, "train", "iteration");
                const std::optional<std::uint64_t> per_centroid = points_per_centroid(max_points_per_centroid);
                check_vector(self.codebook, data.shape(1),
                             "training vector dimension does not match codebook dimension");
                // Training replaces the centroids and the SDC table, so it must not overlap with
                // the readers below.
                change_exclusive(self, hook, [&](SharedCodebook& cb, tessel::ProgressHook* h) {
                    cb.codebook.train(as_span(data), data.shape(0), max_iters, seed, h, per_centroid);
                });
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(), nb::kw_only(),
            "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "max_points_per_centroid"_a.sig("None").none() = MaxPointsArg{nb::none()},
            "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table")
        .def(
            "encode",
            [](const SharedCodebook& self, FloatVector vec) {
                check_vector(self.codebook, vec.shape(0), "vector dimension does not match codebook dimension");
                const std::size_t m = self.codebook.num_subspaces();
                return vector_to_numpy(
                    read_shared(self, [&](const SharedCodebook& cb) { return cb.codebook.encode(as_span(vec)); }),
                    {m});
            },
            "vec"_a, "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def(
            "encode_batch",
            [](const SharedCodebook& self, FloatMatrix data) {
                check_vector(self.codebook, data.shape(1), "vector dimension does not match codebook dimension");
                const std::size_t n = data.shape(0), m = self.codebook.num_subspaces();
                // encode_batch returns one flat vector; 1000 rows with 8 subspaces give 8000
                // bytes, which {n, m} presents as (1000, 8). The inner call returns before the
                // numpy array is made.
                return vector_to_numpy(read_shared(self,
                                                   [&](const SharedCodebook& cb) {
                                                       return cb.codebook.encode_batch(as_span(data), n);
                                                   }),
                                       {n, m});
            },
            "data"_a, "Encode an (n, dim) array into (n, num_subspaces) uint8 codes, as encode() row by row")
        .def(
            "decode",
            [](const SharedCodebook& self, CodeVector code) {
                check_code(self.codebook, code);
                const std::size_t dim = self.codebook.dim();
                return vector_to_numpy(
                    read_shared(self, [&](const SharedCodebook& cb) { return cb.codebook.decode(as_code(code)); }),
                    {dim});
            },
            "code"_a, "The (dim,) reconstruction of a code: its centroids, one per subspace, end to end")
        .def(
            "decode_batch",
            [](const SharedCodebook& self, CodeMatrix codes) {
                check_code(self.codebook, codes);
                const std::size_t n = codes.shape(0), dim = self.codebook.dim();
                return vector_to_numpy(read_shared(self,
                                                   [&](const SharedCodebook& cb) {
                                                       // The codes arrive flattened, so n has to be passed
                                                       // along to say how many rows they hold.
                                                       return cb.codebook.decode_batch(as_code(codes), n);
                                                   }),
                                       {n, dim});
            },
            "codes"_a, "The (n, dim) reconstructions of (n, num_subspaces) uint8 codes, as decode() row by row")
        .def(
            "compute_adc_table",
            [](const SharedCodebook& self, FloatVector query) {
                check_vector(self.codebook, query.shape(0), "query dimension does not match codebook dimension");
                // Sized up front because compute_adc_table fills a buffer it is given instead of
                // returning one.
                std::vector<float> table(self.codebook.table_size());
                read_shared(self, [&](const SharedCodebook& cb) { cb.codebook.compute_adc_table(as_span(query), table); });
                // Read before the move, since a moved-from vector may already report a size of
                // zero.
                const std::size_t n = table.size();
                return vector_to_numpy(std::move(table), {n});
            },
            "query"_a, "Distances from each query slice to every centroid; reuse across many codes")
        .def(
            "distance_adc",
            [](const SharedCodebook& self, FloatVector table, CodeVector code) {
                // Only the length is compared. The distances in a table belong to the centroids it
                // was computed from, so callers need a new table after train.
                if (table.shape(0) != self.codebook.table_size()) {
                    throw std::invalid_argument("table must come from compute_adc_table");
                }
                check_code(self.codebook, code);
                return static_cast<double>(read_shared(self, [&](const SharedCodebook& cb) {
                    return cb.codebook.distance_adc(as_span(table), as_code(code));
                }));
            },
            "table"_a, "code"_a, "Approximate squared L2 between the table's query and a code")
        .def(
            "distance_sdc",
            [](const SharedCodebook& self, CodeVector query_code, CodeVector code) {
                const std::uint64_t m = self.codebook.num_subspaces();
                // Looks at both lengths before any entry, so a wrong length in the second code is
                // reported ahead of a bad entry in the first.
                if (query_code.shape(0) != m || code.shape(0) != m) {
                    throw std::invalid_argument("code length must equal num_subspaces");
                }
                check_code(self.codebook, query_code);
                check_code(self.codebook, code);
                // Both sides are codes here, so the result carries the rounding to centroids
                // twice, where distance_adc carries it only for the stored code.
                return static_cast<double>(read_shared(self, [&](const SharedCodebook& cb) {
                    return cb.codebook.distance_sdc(as_code(query_code), as_code(code));
                }));
            },
            "query_code"_a, "code"_a, "Approximate squared L2 between two codes via the precomputed SDC table")
        .def("dim", [](const SharedCodebook& self) { return self.codebook.dim(); })
        .def("num_subspaces", [](const SharedCodebook& self) { return self.codebook.num_subspaces(); })
        .def("centroids_per_subspace",
             [](const SharedCodebook& self) { return self.codebook.centroids_per_subspace(); });
}

}  // namespace vemo_py
