/*
 * Makes the inverted-file index a Python class derived from Index, with training, PQ compression
 * and search settings on top of the shared methods. The usual order is to construct, enable PQ if
 * wanted, train, then add and query through the base class, which bind_index must have registered
 * first. Settings are read under the index's shared lock and changed under its exclusive one, so a
 * query never runs across a change. The in-register scan switch stands apart: it belongs to no
 * index.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string_view.h>

#include <stdexcept>

#include "engine/ivf/fast_scan_switch.h"
#include "engine/ivf/ivf_index.h"
#include "python/helpers.h"

namespace vemo_py {

void bind_ivf(nb::module_& m) {
    using namespace nb::literals;
    using tessel::IVFIndex;

    // Test-only: packed 4-bit codes scanned plainly, to compare the two scans.
    m.def("_set_fast_scan", [](bool on) { tessel::detail::set_fast_scan(on); }, "on"_a,
          "Test-only: whether IVF-PQ lists of 4-bit codes use the in-register scan (default True)");
    // Neither this call nor its setter takes an index, so a test that turns the scan off affects
    // other indexes too until it turns it on again.
    m.def("_fast_scan_enabled", [] { return tessel::detail::fast_scan_enabled(); },
          "Test-only: whether the in-register scan of 4-bit codes is on");
#if defined(TESSEL_FAST_SCAN_STATS)
    // The function exists only in builds that define the macro, so Python code has to check for it
    // before calling.
    m.def("_fast_scan_counts", [] {
        // Both numbers come from one call, so the pair is returned as the engine reported it
        // rather than put together from two reads.
        const tessel::detail::FastScanCounts c = tessel::detail::fast_scan_counts();
        return std::make_pair(c.entries, c.rescored);
    }, "Bench builds only: (entries met, entries scored again) by the in-register scan so far");
#endif

    nb::enum_<tessel::PQDistance>(m, "PQDistance")
        .value("ADC", tessel::PQDistance::ADC)
        .value("SDC", tessel::PQDistance::SDC);

    nb::class_<IVFIndex, tessel::Index>(m, "IVFIndex")
        .def(
            "__init__",
            [](IVFIndex* self, std::uint64_t dim, std::uint64_t nlist, std::uint64_t nprobe, bool custom_ids,
               std::string_view metric) {
                const tessel::Metric parsed = parse_metric(metric);
                // Constructed in the storage that nanobind has already allocated for self.
                new (self) IVFIndex(dim, nlist, nprobe, custom_ids, parsed);
            },
            "dim"_a, "nlist"_a, "nprobe"_a = 10, "custom_ids"_a = false, nb::kw_only(), "metric"_a = "l2",
            "Construct IVFIndex with vector dimension, number of coarse clusters, and search breadth")
        .def(
            "train",
            [](IVFIndex& self, FloatMatrix data, std::uint64_t max_iters, std::optional<std::uint32_t> seed,
               ProgressArg progress, MaxPointsArg max_points_per_centroid) {
                CallHook hook(progress, "train", "iteration");
                // Converted here because it comes from a Python argument, and change_exclusive
                // gives up the interpreter lock before training starts.
                const std::optional<std::uint64_t> per_centroid = points_per_centroid(max_points_per_centroid);
                // train is given a flat span and a row count but no width, so rows of another
                // length would be cut at the wrong places.
                if (data.shape(1) != self.dim()) {
                    throw std::invalid_argument("training vector dimension does not match index dimension");
                }
                // The exclusive lock is held for the whole training run: queries on this index
                // wait until it ends, while other Python threads can go on.
                change_exclusive(self, hook, [&](IVFIndex& ix, tessel::ProgressHook* h) {
                    ix.train(as_span(data), data.shape(0), max_iters, seed, h, per_centroid);
                });
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(), nb::kw_only(),
            "progress"_a.sig("False") = ProgressArg{nb::bool_(false)},
            "max_points_per_centroid"_a.sig("None").none() = MaxPointsArg{nb::none()},
            "Run k-means over sample vectors to compute coarse centroids")
        .def(
            "enable_pq",
            [](IVFIndex& self, std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace) {
                // The number of centroids sets the code width: 256 need 8 bits per subspace, and
                // 16 need 4, the width that the in-register scan works on.
                change_exclusive(self, [&](IVFIndex& ix) { ix.enable_pq(num_subspaces, centroids_per_subspace); });
            },
            "num_subspaces"_a, "centroids_per_subspace"_a = 256,
            "Enable PQ compression of residuals. Call before train()/add().")
        .def_prop_rw(
            "nprobe", [](const IVFIndex& self) { return read_shared(self, [](const IVFIndex& ix) { return ix.nprobe(); }); },
            [](IVFIndex& self, std::uint64_t value) {
                // Waits for running queries to finish, so a batch is searched with one nprobe from
                // start to end.
                change_exclusive(self, [&](IVFIndex& ix) { ix.set_nprobe(value); });
            },
            "Number of clusters scanned per query; can be changed after training")
        .def_prop_rw(
            "pq_distance",
            [](const IVFIndex& self) { return read_shared(self, [](const IVFIndex& ix) { return ix.pq_distance(); }); },
            [](IVFIndex& self, tessel::PQDistance value) {
                change_exclusive(self, [&](IVFIndex& ix) { ix.set_pq_distance(value); });
            },
            "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC")
        .def_prop_rw(
            "precomputed_tables",
            [](const IVFIndex& self) {
                // Reports whether the tables exist, not what was last asked for: after setting
                // True on an untrained index this still reads False.
                return read_shared(self, [](const IVFIndex& ix) { return ix.has_precomputed_tables(); });
            },
            [](IVFIndex& self, bool value) {
                // A property setter takes only the value, with no room for a progress argument, so
                // the hook that the engine call expects is made from a plain False.
                CallHook hook(ProgressArg{nb::bool_(false)}, "precomputed_tables", "list");
                change_exclusive(self, hook,
                                 [&](IVFIndex& ix, tessel::ProgressHook* h) { ix.set_precomputed_tables(value, h); });
            },
            "Whether ADC queries use per-list tables precomputed at train time (on by default). True only once they "
            "exist: PQ enabled, trained, and within the 256 MB cap")
        .def_prop_ro(
            "trained",
            [](const IVFIndex& self) { return read_shared(self, [](const IVFIndex& ix) { return ix.trained(); }); },
            "Whether train() has run (or the index was loaded trained)");
}

}  // namespace vemo_py
