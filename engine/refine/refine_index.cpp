#include "engine/refine/refine_index.h"
