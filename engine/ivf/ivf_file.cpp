#include <stdexcept>

#include "engine/ivf/ivf_index.h"

namespace tessel {

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream&, std::uint32_t) {
    throw std::runtime_error("unknown index kind");
}

}  // namespace tessel
