#include "engine/index/id_map.h"
