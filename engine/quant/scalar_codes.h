#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/large_pages.h"
#include "engine/core/metric.h"
#include "engine/core/prefetch.h"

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
    // Beyond this width the integer form's 32-bit sums would leave too few
    // bits to the weights.
    static constexpr std::uint64_t kMaxIntegerDim = std::uint64_t{1} << 20;

    // A query folded into the code space, per metric (see sq8_l2_distance and
    // sq8_inner_product): `terms` is q - lo for L2, q * step otherwise, and
    // `bias` <q, lo> (IP and Cosine only).
    //
    // Unless `weights` is empty, distances take the integer form instead:
    // with w = (q - lo) * step (L2) or q * step, rounded to multiples of
    // `scale` as weights (sq8_dot_i16), the L2 distance is
    // base + |c * step|^2 - 2 * scale * <weights, c> with base = |q - lo|^2,
    // and the others 1 - (bias + scale * <weights, c>). It lies within
    // `allowance` (plus 2^-23 of itself) of |(q - lo) - c * step|^2 (L2 only).
    struct Query {
        std::vector<float> terms;
        float bias = 0.0f;
        std::vector<std::int16_t> weights;
        double scale = 0.0;
        double base = 0.0;
        double allowance = 0.0;
        std::vector<double> exact_weights;  // scratch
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

    // Back to the first `count` rows of `rows`, which must be the rows they
    // were coded from: the same codes, bounds and distances as if no row had
    // come after them. Reads every kept row to find their range again, and
    // re-encodes them only when it narrowed. Never throws.
    void drop(const float* rows, std::uint64_t count) noexcept;

    std::uint64_t coded() const noexcept { return dim_ == 0 ? 0 : codes_.size() / dim_; }
    const std::uint8_t* code(std::uint64_t row) const noexcept { return codes_.data() + row * dim_; }
    // An upper bound on the Euclidean distance between the row and its
    // decoded code (lo + c * step), rounded up: the most the codes can
    // misplace the row. Infinity or NaN for a row that is not finite.
    float error(std::uint64_t row) const noexcept { return errors_[row]; }

    // Asks for the first `max_lines` lines of a row's code and for what
    // distance() reads beside it.
    void prefetch(std::uint64_t row, std::uint64_t max_lines) const noexcept {
        prefetch_bytes(code(row), dim_, max_lines);
        if (row < norms_.size()) __builtin_prefetch(norms_.data() + row);
    }

    // The integer form is taken whenever every term is finite and the rows
    // are no wider than kMaxIntegerDim.
    void prepare(Metric metric, const float* q, Query& out) const;
    // The metric's distance from the prepared query to the decoded row (in
    // the integer form, an approximation of it: see Query).
    float distance(Metric metric, const Query& q, std::uint64_t row) const noexcept;
    // Four distance() at once, each bit-identical to the single call.
    void distance_x4(Metric metric, const Query& q, const std::uint32_t rows[4], float out[4]) const noexcept;

private:
    // Sets step_ from lo_ and hi_ (0 where no finite value was seen).
    void derive_steps() noexcept;
    void encode(const float* rows, std::uint64_t first, std::uint64_t last) noexcept;
    float integer_distance(Metric metric, const Query& q, std::uint64_t row, std::int32_t dot) const noexcept;

    std::uint64_t dim_ = 0;
    // Empty before the first row; lo_ > hi_ (+inf, -inf) for an element with
    // no finite value yet.
    std::vector<float> lo_, hi_, step_;
    std::vector<float> inv_;  // 1 / step, or 0 for a zero step
    LargeVector<std::uint8_t> codes_;
    std::vector<float> errors_;  // error() of every coded row
    std::vector<float> norms_;   // |c * step|^2 of every coded row, to the nearest float
    float max_norm_ = 0.0f;
};

// Rules rows out of an exact L2 search by their codes: a row whose code lies
// at a distance D from the query (distance(), L2) lies itself at least
// sqrt(D) - error() from it, so when that exceeds a distance already
// measured, the row's exact distance (l2_distance_avx2 and its four-row form)
// is strictly greater, and it cannot come before it in any ranking.
//
// Rounding is covered: each float kernel's squared distance lies within a
// relative (dim + 16) u of the true one (u = 2^-24), plus an absolute 2^-126
// per term where products fall below the normal range, as DistanceBounds has
// it; the integer form within its Query::allowance; the code distance reads
// q - lo rounded once per element, which moves the query by at most
// u ||q - lo||. Each allowance is doubled. A bound or cut that is not finite
// rules nothing out.
class CodedL2Cut {
public:
    // `q` prepared for Metric::L2 by the codes of `dim`-element rows.
    CodedL2Cut(std::uint64_t dim, const ScalarCodes::Query& q) noexcept;
    // Whether a row with code distance `coded` and error() `error` measures
    // strictly farther than the exact distance `cut`.
    bool behind(float coded, float error, float cut) const noexcept;

private:
    double relative_, slack_, shift_, allowance_;
    bool integer_;
};

}  // namespace tessel::detail
