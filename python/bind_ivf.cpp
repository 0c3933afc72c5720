#include "python/helpers.h"

namespace vemo_py {

void bind_ivf(nb::module_&) {}

}  // namespace vemo_py
