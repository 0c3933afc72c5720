#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/unique_ptr.h>

#include "engine/io/serialize.h"
#include "python/helpers.h"

namespace vemo_py {

void bind_load(nb::module_& m) {
    using namespace nb::literals;
    m.def(
        "load",
        [](const std::filesystem::path& path, bool mmap) {
            // A new index is no one else's yet: there is no lock to take.
            std::unique_ptr<tessel::Index> index;
            {
                GilRelease released;
                index = mmap ? tessel::load_index_mapped(path) : tessel::load_index(path);
            }
            return index;
        },
        "path"_a, nb::kw_only(), "mmap"_a = false,
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex");
}

}  // namespace vemo_py
