#pragma once

#include <cstdint>

#include "engine/index/body_loader.h"

namespace tessel {

// The one table from the kind byte of an index file to the loader of that
// kind's body; null for a code that names no kind. A new kind registers here
// and nowhere else: load_index and every wrapper that nests another index
// find it through this lookup.
BodyLoader body_loader(std::uint8_t kind);

}  // namespace tessel
