#include "engine/ivf/ivf_index.h"
