#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/stored_array.h"

namespace tessel {

// One coarse list. Entry j is slots[j] together with either
// vectors[j * dim ...] (raw storage) or codes[j * m ...] (PQ storage); the
// other array stays empty. Entries keep the order in which they were filed.
// Raw lists also keep norms[j], the squared norm of vector j as
// squared_norm_avx2 gives it, for batch search; it is never written to files.
// Vectors and codes are views of the file when the index was loaded from a
// mapping (see StoredArray); slots and norms are always the index's own.
struct InvertedList {
    std::vector<std::uint32_t> slots;
    detail::StoredArray<float> vectors;
    detail::StoredArray<std::uint8_t> codes;
    std::vector<float> norms;
};

}  // namespace tessel
