#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/stored_array.h"
#include "engine/ivf/packed_codes.h"

namespace tessel {

// One coarse list. Entry j is slots[j] together with either
// vectors[j * dim ...] (raw storage) or codes[j * m ...] (PQ storage); the
// other array stays empty. Entries keep the order in which they were filed.
// Raw lists also keep norms[j], the squared norm of vector j as
// squared_norm_avx2 gives it, for batch search; it is never written to files.
// Vectors and codes are views of the file when the index was loaded from a
// mapping (see StoredArray); slots and norms are always the index's own.
// Codes of at most 16 centroids per subspace live in `packed` instead of
// `codes` (packed_codes() of the index), in private memory even after a
// mapped load; files keep them one byte per code.
struct InvertedList {
    std::vector<std::uint32_t> slots;
    detail::StoredArray<float> vectors;
    detail::StoredArray<std::uint8_t> codes;
    std::vector<float> norms;
    detail::PackedCodes packed;

    // Entry j's code of m bytes, packed or not.
    void code_into(std::uint64_t j, std::uint64_t m, std::uint8_t* out) const noexcept {
        if (packed.size() != 0) {
            packed.code_into(j, out);
        } else {
            std::memcpy(out, codes.data() + j * m, m);
        }
    }
};

}  // namespace tessel
