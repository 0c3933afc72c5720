/*
 * Gives Python an index that re-ranks the candidates of another index by exact distance.
 * Construction and a new k_factor go through change_exclusive, while reading k_factor and fetching
 * candidates go through read_shared. A candidate query yields one list per query row, and these
 * lists of differing length are then flattened into three numpy arrays of the same shape, so a
 * position means the same candidate in each.
 */
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "engine/refine/refine_index.h"
#include "python/helpers.h"

namespace vemo_py {
namespace {

using CandidateArrays = std::tuple<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>,
                                   nb::ndarray<nb::numpy, float>>;

// As wide as the longest row; shorter rows keep id -1 and distances +inf in
// their tail.
CandidateArrays candidate_arrays(const std::vector<std::vector<tessel::RefineIndex::Candidate>>& rows) {
    const std::size_t nq = rows.size();
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    const float inf = std::numeric_limits<float>::infinity();
    // The cells are row-major and start as padding, so the loop below writes only real candidates.
    // Rows of 2 and 1 candidates give width 2 and four cells: the second row fills cell 1 * 2 + 0
    // = 2, and cell 3 keeps its padding. With no rows, or only empty ones, the buffers have no
    // cells.
    std::vector<std::int64_t> ids(nq * width, -1);
    std::vector<float> base(nq * width, inf), exact(nq * width, inf);
    for (std::size_t i = 0; i < nq; ++i) {
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            ids[i * width + j] = rows[i][j].id;
            base[i * width + j] = rows[i][j].base_distance;
            exact[i * width + j] = rows[i][j].exact_distance;
        }
    }
    return {vector_to_numpy(std::move(ids), {nq, width}), vector_to_numpy(std::move(base), {nq, width}),
            vector_to_numpy(std::move(exact), {nq, width})};
}

}  // namespace

void bind_refine(nb::module_& m) {
    using namespace nb::literals;
    using tessel::RefineIndex;

    // The constructor receives the base by reference, so keep_alive<1, 2> keeps the base's Python
    // object alive as long as the wrapper's.
    nb::class_<RefineIndex, tessel::Index>(m, "RefineIndex")
        .def(
            "__init__",
            [](RefineIndex* self, tessel::Index& base, std::uint64_t k_factor, bool custom_ids) {
                // Wrapping checks and claims the base, so it is a change of the base.
                change_exclusive(base, [&](tessel::Index& b) { new (self) RefineIndex(b, k_factor, custom_ids); });
            },
            "base"_a, "k_factor"_a = 10, "custom_ids"_a = false, nb::keep_alive<1, 2>(),
            "Re-rank an empty, trained approximate index with exact distances. Add vectors through this wrapper.")
        .def_prop_rw(
            "k_factor",
            [](const RefineIndex& self) {
                return read_shared(self, [](const RefineIndex& ix) { return ix.k_factor(); });
            },
            [](RefineIndex& self, std::uint64_t value) {
                change_exclusive(self, [&](RefineIndex& ix) { ix.set_k_factor(value); });
            },
            "Candidates fetched from base per result (k * k_factor)")
        .def(
            "batch_candidates",
            [](const RefineIndex& self, FloatMatrix query, std::uint64_t count) {
                // The search below gets a flat span and a row count but no column count, so the
                // width is compared here, where the shape is still known.
                if (query.shape(1) != self.dim()) {
                    throw std::invalid_argument("query dimension does not match index dimension");
                }
                // The lists are held by value, so the arrays can be built after the shared read
                // has returned.
                const auto rows = read_shared(self, [&](const RefineIndex& ix) {
                    return ix.candidates_batch(as_span(query), query.shape(0), count);
                });
                return candidate_arrays(rows);
            },
            "query"_a, "count"_a,
            "For each row, the base's best `count` candidates that re-ranking scores, in the base's order: "
            "(ids, base distances, exact distances), as wide as the longest row and padded with -1 / inf")
        .def_prop_ro(
            "base", [](const RefineIndex& self) -> tessel::Index& { return self.base(); },
            nb::rv_policy::reference_internal, "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
}

}  // namespace vemo_py
