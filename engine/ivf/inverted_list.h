#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

// One coarse list. Entry j is slots[j] together with either
// vectors[j * dim ...] (raw storage) or codes[j * m ...] (PQ storage); the
// other array stays empty. Entries keep the order in which they were filed.
// Raw lists also keep norms[j], the squared norm of vector j as
// squared_norm_avx2 gives it, for batch search; it is never written to files.
struct InvertedList {
    std::vector<std::uint32_t> slots;
    std::vector<float> vectors;
    std::vector<std::uint8_t> codes;
    std::vector<float> norms;
};

}  // namespace tessel
