#include <new>

#include "engine/refine/refine_index.h"
#include "python/helpers.h"

namespace vemo_py {

void bind_refine(nb::module_& m) {
    using namespace nb::literals;
    using tessel::RefineIndex;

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
        .def_prop_ro(
            "base", [](const RefineIndex& self) -> tessel::Index& { return self.base(); },
            nb::rv_policy::reference_internal, "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
}

}  // namespace vemo_py
