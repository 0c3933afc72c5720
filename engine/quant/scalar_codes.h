#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/metric.h"

namespace tessel::detail {

// One byte per element of every stored row, for walks that read many rows
// and keep few: element i of a code c stands for lo_i + c_i * step_i, where
// lo_i and hi_i are the least and greatest finite value element i takes over
// all rows and step_i = (hi_i - lo_i) / 255. Codes round to the nearest step;
// NaN codes as 0, infinities as the nearer end of the range.
//
// The range is a function of the rows alone (exact minima and maxima, in slot
// order), not of the calls that added them, so codes rebuilt from a file equal
// the ones kept while adding: nothing of them is stored. Rows that widen the
// range re-encode every row.
//
// Rows are read a float at a time through memcpy: a mapped file may serve
// them at any byte offset.
//
// No locking: the owning index serialises changes against readers.
class ScalarCodes {
public:
    // A query folded into the code space, per metric (see sq8_l2_distance and
    // sq8_inner_product): `terms` is q - lo for L2, q * step otherwise, and
    // `bias` <q, lo> (IP and Cosine only).
    struct Query {
        std::vector<float> terms;
        float bias = 0.0f;
    };

    ScalarCodes() = default;
    explicit ScalarCodes(std::uint64_t dim) noexcept : dim_(dim) {}

    // Room for `rows` codes, so that a later extend() to that many cannot
    // fail. Grows by at least half, so that many small adds copy little.
    void reserve(std::uint64_t rows);
    // Covers rows [0, count) of `rows` (count x dim floats), the first
    // coded() of which it covers already. Throws only std::bad_alloc, with
    // nothing changed; never throws with room reserved for `count`.
    void extend(const float* rows, std::uint64_t count);
    // The codes of every row, and the range, from scratch.
    void rebuild(const float* rows, std::uint64_t count);

    std::uint64_t coded() const noexcept { return dim_ == 0 ? 0 : codes_.size() / dim_; }
    const std::uint8_t* code(std::uint64_t row) const noexcept { return codes_.data() + row * dim_; }

    void prepare(Metric metric, const float* q, Query& out) const;
    // The metric's distance from the prepared query to the decoded row.
    float distance(Metric metric, const Query& q, std::uint64_t row) const noexcept;
    // Four distance() at once, each bit-identical to the single call.
    void distance_x4(Metric metric, const Query& q, const std::uint32_t rows[4], float out[4]) const noexcept;

private:
    // Sets step_ from lo_ and hi_ (0 where no finite value was seen).
    void derive_steps() noexcept;
    void encode(const float* rows, std::uint64_t first, std::uint64_t last) noexcept;

    std::uint64_t dim_ = 0;
    // Empty before the first row; lo_ > hi_ (+inf, -inf) for an element with
    // no finite value yet.
    std::vector<float> lo_, hi_, step_;
    std::vector<float> inv_;  // 1 / step, or 0 for a zero step
    LargeVector<std::uint8_t> codes_;
};

}  // namespace tessel::detail
