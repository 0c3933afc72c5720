#include "python/helpers.h"

namespace vemo_py {

void bind_index(nb::module_&) {}

}  // namespace vemo_py

namespace vemo_py {
void bind_load(nb::module_&) {}
}  // namespace vemo_py
