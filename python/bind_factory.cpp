#include "python/helpers.h"

namespace vemo_py {

void bind_factory(nb::module_&) {}

}  // namespace vemo_py
