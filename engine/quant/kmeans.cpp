#include "engine/quant/kmeans.h"
