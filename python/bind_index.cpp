/*
 * Binds the interface that the index classes share, and the flat index. A typical method checks
 * shapes and converts Python arguments while it holds the interpreter lock, then runs the engine
 * call inside read_shared or change_exclusive, which release that lock and take the index's own;
 * NumPy arrays are built and Python errors raised once they return. Readers may overlap, while a
 * change has the index to itself. Index is registered before FlatIndex because nanobind must know
 * a base class when a derived one is added.
 */
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unique_ptr.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "python/helpers.h"

namespace vemo_py {
namespace {

using SearchResult = std::pair<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>>;

// The engine gets a flat span and, for batches, a row count, but no column count, so a mismatch is
// refused here, before the index's lock is taken.
void check_query_columns(const tessel::Index& index, std::size_t columns) {
    if (columns != index.dim()) throw std::invalid_argument("query dimension does not match index dimension");
}

SearchResult single_result(const std::vector<tessel::Neighbor>& found) {
    std::vector<std::int64_t> ids(found.size());
    std::vector<float> distances(found.size());
    for (std::size_t j = 0; j < found.size(); ++j) {
        ids[j] = found[j].id;
        distances[j] = found[j].distance;
    }
    const std::size_t n = found.size();
    return {vector_to_numpy(std::move(ids), {n}), vector_to_numpy(std::move(distances), {n})};
}

// Rows shorter than k keep id -1 and distance +inf in their tail.
SearchResult padded_result(const std::vector<std::vector<tessel::Neighbor>>& rows, std::size_t k) {
    const std::size_t nq = rows.size();
    std::vector<std::int64_t> ids(nq * k, -1);
    std::vector<float> distances(nq * k, std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < nq; ++i) {
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            // Row i owns the k slots from i * k on, so a row must hold at most k neighbors or it
            // would spill into the next. With k = 3, a row 1 of two hits fills slots 3 and 4 and
            // leaves slot 5 as padding.
            ids[i * k + j] = rows[i][j].id;
            distances[i * k + j] = rows[i][j].distance;
        }
    }
    return {vector_to_numpy(std::move(ids), {nq, k}), vector_to_numpy(std::move(distances), {nq, k})};
}

using RangeResult = std::tuple<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, std::int64_t>,
                               nb::ndarray<nb::numpy, float>>;

// The radius as distances are compared with it, a float32 (as NumPy compares
// a Python float with float32 distances): beyond float32's range it becomes
// +-infinity, and NaN stays NaN for the engine to refuse.
float as_radius(double radius) { return static_cast<float>(radius); }

// NumPy refuses a dimension whose bytes exceed the address range even when
// another dimension is 0, so an empty batch is held to one row's size.
void check_padded_size(std::size_t nq, std::uint64_t k) {
    // The limit is that of the 8-byte ids; the distances have as many entries of 4 bytes each, so
    // what fits the ids fits them too.
    const std::uint64_t limit = std::vector<std::int64_t>().max_size();
    // Dividing the limit avoids computing nq * k, which could wrap round to a small number and
    // pass. Were the limit 100 and k 30, the quotient would be 3: three rows (90 entries) pass and
    // four (120) do not. The test for k = 0 comes first to keep the division defined.
    if (k != 0 && std::max<std::size_t>(nq, 1) > limit / k) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
}

}  // namespace

void bind_index(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<tessel::Index>(m, "Index")
        .def(
            "save",
            [](const tessel::Index& self, const std::filesystem::path& path) {
                // The shared lock is held for the whole write, so the file shows one state of the
                // index; queries can go on meanwhile, but changes wait.
                read_shared(self, [&](const tessel::Index& ix) { tessel::save_index(ix, path); });
            },
            "path"_a, "Save the index to a file; load it back with vemo.load(path)")
        .def(
            "add",
            [](tessel::Index& self, FloatMatrix data, std::optional<Ids> ids, ProgressArg progress) {
                CallHook hook(progress, "add", "vector");
                if (data.shape(1) != self.dim()) {
                    throw std::invalid_argument("vector dimension does not match index dimension");
                }
                // Declared outside the branch so that the converted ids outlive the add_batch
                // call, which reads them through a raw pointer.
                std::optional<IdArray> id_array;
                if (ids) {
                    id_array = as_id_array(*ids);
                    // add_batch gets one count for both arrays, the number of data rows, so a
                    // shorter ids array would be read past its end.
                    if (id_array->shape(0) != data.shape(0)) {
                        throw std::invalid_argument("ids must have one entry per row of data");
                    }
                }
                change_exclusive(self, hook, [&](tessel::Index& ix, tessel::ProgressHook* h) {
                    // Checked under the same exclusive lock as the add, so that the answer still
                    // holds when the vectors go in.
                    reject_refine_base(ix, "add");
                    // A null id pointer tells the engine that the caller gave no ids.
                    ix.add_batch(as_span(data), data.shape(0), id_array ? id_array->data() : nullptr, h);
                });
            },
            "data"_a, "ids"_a = nb::none(), nb::kw_only(), "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was created with "
            "custom_ids=True; otherwise ids continue from the number of vectors ever added")
        .def(
            "remove",
            [](tessel::Index& self, Ids ids) {
                // Kept in a variable because the span passed to remove only points into it.
                IdArray id_array = as_id_array(ids);
                return change_exclusive(self, [&](tessel::Index& ix) {
                    reject_refine_base(ix, "remove");
                    return ix.remove(std::span<const std::int64_t>(id_array.data(), id_array.shape(0)));
                });
            },
            "ids"_a, "Delete the vectors with these ids; unknown ids are skipped. Returns how many were deleted")
        .def(
            "query",
            [](const tessel::Index& self, FloatVector query, std::uint64_t k, AllowedArg allowed_ids) {
                check_query_columns(self, query.shape(0));
                // Built from a Python argument, so before read_shared gives up the interpreter
                // lock.
                const AllowedIds allowed(allowed_ids, self);
                const auto found = read_shared(self, [&](const tessel::Index& ix) {
                    // The filter is made from the index's current state, inside the lock that the
                    // query also runs under; made earlier, it could be out of date after an add or
                    // remove in between.
                    const std::optional<tessel::SlotFilter> filter = allowed.filter(ix);
                    // An empty optional becomes a null pointer, meaning no restriction. Otherwise
                    // the pointer is to the local filter, which lives until the query returns.
                    return ix.query(as_span(query), k, filter ? &*filter : nullptr);
                });
                return single_result(found);
            },
            "query"_a, "k"_a, nb::kw_only(), "allowed_ids"_a.none().sig("None") = AllowedArg{nb::none()},
            "Query k-NN for a (dim,) vector; returns 1D (indices, distances)")
        .def(
            "batch_query",
            [](const tessel::Index& self, FloatMatrix query, std::uint64_t k, ProgressArg progress,
               AllowedArg allowed_ids) {
                CallHook hook(progress, "batch_query", "query");
                check_query_columns(self, query.shape(1));
                // Done ahead of the search: a k too large for the result arrays would otherwise
                // fail only in padded_result, after all the work.
                check_padded_size(query.shape(0), k);
                const AllowedIds allowed(allowed_ids, self);
                const auto rows = read_shared(self, hook, [&](const tessel::Index& ix, tessel::ProgressHook* h) {
                    // One filter serves the whole batch, since the same allowed ids apply to each
                    // row.
                    const std::optional<tessel::SlotFilter> filter = allowed.filter(ix);
                    return ix.query_batch(as_span(query), query.shape(0), k, h, filter ? &*filter : nullptr);
                });
                return padded_result(rows, static_cast<std::size_t>(k));
            },
            "query"_a, "k"_a, nb::kw_only(), "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "allowed_ids"_a.none().sig("None") = AllowedArg{nb::none()},
            "Query k-NN for each row; returns (indices, distances) arrays of shape (num_queries, k), padded with "
            "-1 / inf")
        .def(
            "range_query",
            [](const tessel::Index& self, FloatVector query, double radius) {
                check_query_columns(self, query.shape(0));
                tessel::RangeHits hits = read_shared(
                    self, [&](const tessel::Index& ix) { return ix.range_query(as_span(query), as_radius(radius)); });
                // The count is read before the moves below, because a vector that has been moved
                // from no longer has a dependable size.
                const std::size_t n = hits.ids.size();
                return SearchResult{vector_to_numpy(std::move(hits.ids), {n}),
                                    vector_to_numpy(std::move(hits.distances), {n})};
            },
            "query"_a, "radius"_a,
            "Every stored vector at a distance below radius from a (dim,) vector; returns 1D (indices, distances), "
            "best first")
        .def(
            "batch_range_query",
            [](const tessel::Index& self, FloatMatrix queries, double radius, ProgressArg progress) {
                CallHook hook(progress, "batch_range_query", "query");
                check_query_columns(self, queries.shape(1));
                tessel::RangeHits hits =
                    read_shared(self, hook, [&](const tessel::Index& ix, tessel::ProgressHook* h) {
                        return ix.range_query_batch(as_span(queries), queries.shape(0), as_radius(radius),
                                                    tessel::kMaxRangeHits, h);
                    });
                // Here nq is the length of lims, not the number of queries: row i ends at lims[i +
                // 1], so lims has one entry more than there are rows. Hit counts of 2, 0 and 3
                // give lims 0, 2, 2, 5.
                const std::size_t nq = hits.lims.size(), n = hits.ids.size();
                return RangeResult{vector_to_numpy(std::move(hits.lims), {nq}), vector_to_numpy(std::move(hits.ids), {n}),
                                   vector_to_numpy(std::move(hits.distances), {n})};
            },
            "queries"_a, "radius"_a, nb::kw_only(), "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "range_query for each row; returns (lims, indices, distances): row i's hits are "
            "indices[lims[i]:lims[i + 1]]")
        .def(
            "get_vectors",
            [](const tessel::Index& self, Ids ids) {
                IdArray id_array = as_id_array(ids);
                const std::span<const std::int64_t> wanted(id_array.data(), id_array.shape(0));
                // Filled by the engine under the lock; when an id is missing, whatever it holds is
                // dropped and only the error reaches the caller.
                std::vector<float> rows;
                const std::optional<std::int64_t> missing =
                    read_shared(self, [&](const tessel::Index& ix) { return ix.get_vectors(wanted, rows); });
                // Handled after read_shared has returned, since setting a Python error needs the
                // interpreter lock that it gave up during the lookup.
                if (missing) {
                    // KeyError(id), as a mapping names a missing key.
                    PyErr_SetObject(PyExc_KeyError, nb::int_(*missing).ptr());
                    // python_error takes over the error that is currently set, so PyErr_SetObject
                    // has to come first.
                    throw nb::python_error();
                }
                const std::size_t n = wanted.size(), dim = self.dim();
                return vector_to_numpy(std::move(rows), {n, dim});
            },
            "ids"_a,
            "The stored vectors of these ids as an (len(ids), dim) float32 array, in the order given; IVF-PQ gives "
            "the decoded approximation (list centroid plus decoded residual). An id that is not in the index "
            "(unknown, negative or removed) raises KeyError(id) and nothing is returned")
        .def(
            "size",
            [](const tessel::Index& self) { return read_shared(self, [](const tessel::Index& ix) { return ix.size(); }); },
            "Get number of indexed vectors")
        .def("dim", &tessel::Index::dim, "Get vector dimension")
        .def(
            "empty_copy",
            [](const tessel::Index& self, std::optional<bool> custom_ids) {
                return read_shared(self, [&](const tessel::Index& ix) {
                    // Only None falls back to this index's own setting; an explicit False is kept.
                    // Reading the setting and copying happen under one lock.
                    return ix.empty_copy(custom_ids.value_or(ix.custom_ids()));
                });
            },
            "custom_ids"_a = nb::none(),
            "A new index of the same kind, dimension, metric, training and search settings, holding no vectors; "
            "custom_ids as given (None: as this one). A RefineIndex copies its base too")
        .def_prop_ro(
            "metric", [](const tessel::Index& self) { return tessel::metric_name(self.metric()); },
            "How distances are measured: 'l2', 'ip' or 'cosine' (a RefineIndex reports its base's)")
        .def_prop_ro(
            "custom_ids", [](const tessel::Index& self) { return self.custom_ids(); },
            "Whether add() takes your own ids; set when the index is made");

    nb::class_<tessel::FlatIndex, tessel::Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](tessel::FlatIndex* self, std::uint64_t dim, bool custom_ids, std::string_view metric) {
                // Constructed in the storage that nanobind has already allocated for self. The
                // second argument is fixed here, so Python callers of this constructor cannot
                // choose it.
                new (self) tessel::FlatIndex(dim, 1024, custom_ids, parse_metric(metric));
            },
            "dim"_a, "custom_ids"_a = false, nb::kw_only(), "metric"_a = "l2",
            "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own ids");
}

}  // namespace vemo_py
