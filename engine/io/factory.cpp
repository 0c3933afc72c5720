#include "engine/io/factory.h"
