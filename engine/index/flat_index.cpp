#include "engine/index/flat_index.h"
