#include "engine/io/serialize.h"
