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
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex.\n\n"
        "With mmap=True the file is mapped read-only and the stored vectors and PQ codes are served from\n"
        "the mapping instead of being copied, so processes that map one file share its pages. Answers\n"
        "are those of a normal load. A call that changes the index (add, remove, train, ...) first\n"
        "copies what it changes; the file is never written. Replacing the file by rename, as save does,\n"
        "is safe; truncating or rewriting it in place while it is mapped is not (SIGBUS, changed answers).");
}

}  // namespace vemo_py
