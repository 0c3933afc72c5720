#include "python/helpers.h"

namespace vemo_py {
}  // namespace vemo_py
