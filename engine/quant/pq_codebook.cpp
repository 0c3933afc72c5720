#include "engine/quant/pq_codebook.h"
