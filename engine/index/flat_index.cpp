#include "engine/index/flat_index.h"

#include <stdexcept>

namespace tessel {

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream&, std::uint32_t) {
    throw std::runtime_error("unknown index kind");
}

}  // namespace tessel
