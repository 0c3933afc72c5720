#pragma once

#include <cstdint>
#include <vector>

// The per-list terms of ADC tables, as floats and quantized for the 4-bit
// scan (fast_scan.h). No intrinsics here: the index's header includes it.
namespace tessel::detail {

// What a table's bound is made of, kept so that two tables quantized apart
// can bound the sum of their entries (split_bound): for every entry (i, c),
// entry >= low_i + delta lut + (delta / 256) fine - entry_err, with offsets
// the sum of the rows' least entries low_i, magnitude the sum of the rows'
// greatest |entry|, spread the widest row's, and top no code's lut sum
// exceeds.
struct TableBound {
    double offsets = 0.0, entry_err = 0.0, magnitude = 0.0, spread = 0.0;
    float delta = 1.0f;
    std::int32_t top = 0;
};

// Every list's precomputed terms (the list part of its ADC table) quantized on
// its own when the index is trained or loaded, so that a query quantizes
// only its inner-product table, once, and a list's scan adds the two
// bounds instead of building and quantizing a table of its own.
class QuantizedTerms {
public:
    QuantizedTerms() = default;
    // Room for nlist lists of m subspaces, none quantized yet.
    QuantizedTerms(std::uint64_t nlist, std::uint64_t m);
    // Quantizes list l's terms (m rows of ksub); a list whose terms cannot be
    // quantized stays unusable. Lists may be set from several threads at once.
    void set(std::uint64_t l, const float* terms, std::uint64_t ksub);

    bool usable(std::uint64_t l) const noexcept { return l < usable_.size() && usable_[l] != 0; }
    const std::uint8_t* lut(std::uint64_t l) const noexcept { return luts_.data() + l * row_bytes_; }
    // Null past kFineMaxSubspaces rows.
    const std::uint8_t* fine(std::uint64_t l) const noexcept {
        return fines_.empty() ? nullptr : fines_.data() + l * row_bytes_;
    }
    const TableBound& bound(std::uint64_t l) const noexcept { return bounds_[l]; }

private:
    std::uint64_t m_ = 0, row_bytes_ = 0;
    std::vector<std::uint8_t> luts_, fines_, usable_;
    std::vector<TableBound> bounds_;
};

// An index's precomputed per-list terms.
struct ListTerms {
    std::vector<float> floats;  // nlist blocks of m x ksub, or empty
    QuantizedTerms quantized;   // for codebooks of at most 16 centroids per subspace, else empty

    bool empty() const noexcept { return floats.empty(); }
};

}  // namespace tessel::detail
