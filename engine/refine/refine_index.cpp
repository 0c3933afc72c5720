#include <stdexcept>

#include "engine/refine/refine_index.h"

namespace tessel {

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream&, std::uint32_t) {
    throw std::runtime_error("unknown index kind");
}

}  // namespace tessel
