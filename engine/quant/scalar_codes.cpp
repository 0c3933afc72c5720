#include "engine/quant/scalar_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/distance.h"
#include "engine/core/unaligned.h"

namespace tessel::detail {
namespace {

// Where the codes of an element start: lo, or 0 while no finite value was seen.
float origin(float lo, float hi) noexcept { return lo <= hi ? lo : 0.0f; }

// Written without branches so that the loops over a row vectorise; every
// step is one IEEE operation per element, the same bits at any vector width.
std::uint8_t code_of(float x, float lo, float inv) noexcept {
    float t = (x - lo) * inv;
    // NaN fails this test too (as does inf * 0), so it codes as 0.
    t = t > 0.0f ? t : 0.0f;
    t = t < 255.0f ? t : 255.0f;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(t + 0.5f));
}

// ||row - decoded code||, in double with four running sums (so that the
// loop does not wait on one), then rounded up to a float: a bound, not a
// distance that anything ranks by.
float coding_error(const float* row, const std::uint8_t* code, const float* lo, const float* hi, const float* step,
                   std::uint64_t dim) noexcept {
    const auto term = [&](std::uint64_t i) {
        const double decoded = static_cast<double>(origin(lo[i], hi[i])) +
                               static_cast<double>(code[i]) * static_cast<double>(step[i]);
        const double d = static_cast<double>(load_unaligned(row, i)) - decoded;
        return d * d;
    };
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint64_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        for (std::uint64_t j = 0; j < 4; ++j) sums[j] += term(i + j);
    }
    for (; i < dim; ++i) sums[0] += term(i);
    // The double sums err by far less than this factor.
    const double error = std::sqrt((sums[0] + sums[1]) + (sums[2] + sums[3])) * (1.0 + 0x1.0p-30);
    const auto rounded = static_cast<float>(error);
    return static_cast<double>(rounded) < error ? std::nextafter(rounded, std::numeric_limits<float>::infinity())
                                                : rounded;
}

// |c * step|^2 in double, to the nearest float.
float code_norm(const std::uint8_t* code, const float* step, std::uint64_t dim) noexcept {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    const auto term = [&](std::uint64_t i) {
        const double x = static_cast<double>(code[i]) * static_cast<double>(step[i]);
        return x * x;
    };
    std::uint64_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        for (std::uint64_t j = 0; j < 4; ++j) sums[j] += term(i + j);
    }
    for (; i < dim; ++i) sums[0] += term(i);
    return static_cast<float>((sums[0] + sums[1]) + (sums[2] + sums[3]));
}

// Widens [lo_i, hi_i] to every finite element i of rows [first, last);
// whether any bound moved.
bool widen_range(const float* rows, std::uint64_t first, std::uint64_t last, std::uint64_t dim, float* lo,
                 float* hi) noexcept {
    bool widened = false;
    for (std::uint64_t r = first; r < last; ++r) {
        const float* row = rows + r * dim;
        int grew = 0;
        for (std::uint64_t i = 0; i < dim; ++i) {
            // + 0: -0 becomes +0, so the range never depends on which zero came first.
            const float x = load_unaligned(row, i) + 0.0f;
            // Non-finite values (NaN too) leave the range as it is.
            const bool finite = std::fabs(x) <= std::numeric_limits<float>::max();
            const float low = finite && x < lo[i] ? x : lo[i];
            const float high = finite && x > hi[i] ? x : hi[i];
            grew |= static_cast<int>(low != lo[i]) | static_cast<int>(high != hi[i]);
            lo[i] = low;
            hi[i] = high;
        }
        widened = widened || grew != 0;
    }
    return widened;
}

}  // namespace

void ScalarCodes::reserve(std::uint64_t rows) {
    if (rows == 0) return;
    if (lo_.empty()) {
        // The range's arrays wait for the first row: an index may be made
        // (or loaded empty) with a dimension no memory could hold.
        std::vector<float> lo(dim_, std::numeric_limits<float>::infinity());
        std::vector<float> hi(dim_, -std::numeric_limits<float>::infinity());
        std::vector<float> step(dim_, 0.0f);
        std::vector<float> inv(dim_, 0.0f);
        lo_.swap(lo);
        hi_.swap(hi);
        step_.swap(step);
        inv_.swap(inv);
    }
    if (rows > errors_.capacity()) {
        const std::uint64_t room = std::max<std::uint64_t>(rows, errors_.capacity() + errors_.capacity() / 2);
        errors_.reserve(room);
        norms_.reserve(room);
    }
    const std::uint64_t need = rows * dim_;
    if (need <= codes_.capacity()) return;
    codes_.reserve(std::max<std::uint64_t>(need, codes_.capacity() + codes_.capacity() / 2));
}

void ScalarCodes::extend(const float* rows, std::uint64_t count) {
    const std::uint64_t first = coded();
    if (count <= first) return;
    // The steps that may fail come first.
    reserve(count);
    codes_.resize(count * dim_);
    errors_.resize(count);
    norms_.resize(count);
    const bool widened = widen_range(rows, first, count, dim_, lo_.data(), hi_.data());
    if (widened) {
        derive_steps();
        max_norm_ = 0.0f;
    }
    encode(rows, widened ? 0 : first, count);
}

void ScalarCodes::rebuild(const float* rows, std::uint64_t count) {
    ScalarCodes fresh(dim_);
    fresh.extend(rows, count);
    *this = std::move(fresh);
}

void ScalarCodes::drop(const float* rows, std::uint64_t count) noexcept {
    if (count >= coded()) return;
    // Shrinking keeps the capacity: nothing here allocates.
    codes_.resize(count * dim_);
    errors_.resize(count);
    norms_.resize(count);
    max_norm_ = 0.0f;
    if (count == 0) {
        // As made: no range at all, which prepare() tells from an empty one.
        lo_.clear();
        hi_.clear();
        step_.clear();
        inv_.clear();
        return;
    }
    // The range of the kept rows, found again as extend() finds it (so the
    // same bits), into step_ and inv_, which derive_steps() then sets from
    // the range whatever they held; only a narrower range re-encodes the
    // kept rows.
    std::fill(step_.begin(), step_.end(), std::numeric_limits<float>::infinity());
    std::fill(inv_.begin(), inv_.end(), -std::numeric_limits<float>::infinity());
    widen_range(rows, 0, count, dim_, step_.data(), inv_.data());
    const bool narrowed = !std::equal(lo_.begin(), lo_.end(), step_.begin()) ||
                          !std::equal(hi_.begin(), hi_.end(), inv_.begin());
    std::copy(step_.begin(), step_.end(), lo_.begin());
    std::copy(inv_.begin(), inv_.end(), hi_.begin());
    derive_steps();
    if (!narrowed) {
        for (const float norm : norms_) max_norm_ = std::max(max_norm_, norm);
        return;
    }
    encode(rows, 0, count);
}

void ScalarCodes::derive_steps() noexcept {
    for (std::uint64_t i = 0; i < dim_; ++i) {
        if (!(lo_[i] <= hi_[i])) {
            // Only after drop(): an element may lose its finite values.
            step_[i] = 0.0f;
            inv_[i] = 0.0f;
            continue;
        }
        step_[i] = static_cast<float>((static_cast<double>(hi_[i]) - static_cast<double>(lo_[i])) / 255.0);
        inv_[i] = step_[i] > 0.0f ? 1.0f / step_[i] : 0.0f;
    }
}

void ScalarCodes::encode(const float* rows, std::uint64_t first, std::uint64_t last) noexcept {
    const float* lo = lo_.data();
    const float* hi = hi_.data();
    const float* inv = inv_.data();
    // A local count: a byte store may alias the member, which would keep
    // the loop from vectorising.
    const std::uint64_t dim = dim_;
    for (std::uint64_t r = first; r < last; ++r) {
        std::uint8_t* out = codes_.data() + r * dim;
        const float* row = rows + r * dim;
        for (std::uint64_t i = 0; i < dim; ++i) out[i] = code_of(load_unaligned(row, i), origin(lo[i], hi[i]), inv[i]);
        errors_[r] = coding_error(row, out, lo, hi, step_.data(), dim);
        norms_[r] = code_norm(out, step_.data(), dim);
        max_norm_ = std::max(max_norm_, norms_[r]);
    }
}

void ScalarCodes::prepare(Metric metric, const float* q, Query& out) const {
    out.terms.resize(dim_);
    double bias = 0.0;
    const bool ranged = !lo_.empty();
    for (std::uint64_t i = 0; i < dim_; ++i) {
        const float x = load_unaligned(q, i);
        const float lo = ranged ? origin(lo_[i], hi_[i]) : 0.0f;
        if (metric == Metric::L2) {
            out.terms[i] = x - lo;
        } else {
            out.terms[i] = x * (ranged ? step_[i] : 0.0f);
            bias += static_cast<double>(x) * static_cast<double>(lo);
        }
    }
    out.bias = static_cast<float>(bias);

    // The integer form: weights w / scale, rounded, with scale chosen so that
    // no weight leaves 16 bits and sum |weight| * 255 stays below 2^31 (the
    // rounding adds at most dim / 2 to the sum of |w| / scale).
    out.weights.clear();
    if (!ranged || dim_ > kMaxIntegerDim) return;
    constexpr double kBudget = 2147483647.0 / 255.0;
    const double budget = kBudget - static_cast<double>(dim_);
    double base = 0.0, sum_abs = 0.0, max_abs = 0.0;
    std::vector<double>& w = out.exact_weights;
    w.resize(dim_);
    for (std::uint64_t i = 0; i < dim_; ++i) {
        const auto step = static_cast<double>(step_[i]);
        if (metric == Metric::L2) {
            const auto u = static_cast<double>(out.terms[i]);
            base += u * u;
            w[i] = u * step;
        } else {
            w[i] = static_cast<double>(load_unaligned(q, i)) * step;
        }
        sum_abs += std::fabs(w[i]);
        max_abs = std::max(max_abs, std::fabs(w[i]));
    }
    // NaN fails this test too.
    if (!(sum_abs <= std::numeric_limits<double>::max()) || !(base <= std::numeric_limits<double>::max())) return;
    double scale = std::max(max_abs / 32767.0, sum_abs / budget);
    if (!(scale > 0.0)) scale = 1.0;
    // By the reciprocal: a weight may then round the other way at a half,
    // which moves it by no more than the allowance below admits.
    const double inv = 1.0 / scale;
    out.weights.resize(dim_);
    for (std::uint64_t i = 0; i < dim_; ++i) out.weights[i] = static_cast<std::int16_t>(std::nearbyint(w[i] * inv));
    out.scale = scale;
    out.base = metric == Metric::L2 ? base : bias;
    // Rounding a weight moves the sum by at most scale / 2 per element, times
    // a code of at most 255, and the distance by twice that; the stored norm
    // is within 2^-24 of itself (2^-150 below the normal range), the base far
    // closer, and the distance, rounded to a float, 2^-150 below the normal
    // range too. Each allowance doubled.
    // Weights that are all zero are exact.
    const double rounding = sum_abs > 0.0 ? scale * 255.0 * static_cast<double>(dim_) : 0.0;
    out.allowance = 2.0 * (rounding + 0x1.0p-24 * (base + max_norm_) + 0x1.0p-149);
}

float ScalarCodes::integer_distance(Metric metric, const Query& q, std::uint64_t row, std::int32_t dot) const noexcept {
    const double scaled = q.scale * static_cast<double>(dot);
    if (metric == Metric::L2) return static_cast<float>(q.base + static_cast<double>(norms_[row]) - 2.0 * scaled);
    return static_cast<float>(1.0 - (q.base + scaled));
}

float ScalarCodes::distance(Metric metric, const Query& q, std::uint64_t row) const noexcept {
    if (!q.weights.empty()) return integer_distance(metric, q, row, sq8_dot_i16(q.weights.data(), code(row), dim_));
    if (metric == Metric::L2) return sq8_l2_distance(q.terms.data(), step_.data(), code(row), dim_);
    return 1.0f - (q.bias + sq8_inner_product(q.terms.data(), code(row), dim_));
}

void ScalarCodes::distance_x4(Metric metric, const Query& q, const std::uint32_t rows[4],
                              float out[4]) const noexcept {
    const std::uint8_t* codes[4] = {code(rows[0]), code(rows[1]), code(rows[2]), code(rows[3])};
    if (!q.weights.empty()) {
        std::int32_t dots[4];
        sq8_dot_i16_x4(q.weights.data(), codes, dim_, dots);
        for (int r = 0; r < 4; ++r) out[r] = integer_distance(metric, q, rows[r], dots[r]);
        return;
    }
    if (metric == Metric::L2) {
        sq8_l2_distance_x4(q.terms.data(), step_.data(), codes, dim_, out);
        return;
    }
    sq8_inner_product_x4(q.terms.data(), codes, dim_, out);
    for (int r = 0; r < 4; ++r) out[r] = 1.0f - (q.bias + out[r]);
}

CodedL2Cut::CodedL2Cut(std::uint64_t dim, const ScalarCodes::Query& q) noexcept {
    constexpr double kUnit = 0x1.0p-24;
    relative_ = 2.0 * (static_cast<double>(dim) + 16.0) * kUnit;
    slack_ = 2.0 * (8.0 * static_cast<double>(dim) + 64.0) * 0x1.0p-126;
    integer_ = !q.weights.empty();
    allowance_ = q.allowance;
    double sum = q.base;
    if (!integer_) {
        sum = 0.0;
        for (const float t : q.terms) sum += static_cast<double>(t) * static_cast<double>(t);
    }
    shift_ = 2.0 * kUnit * std::sqrt(sum);
}

bool CodedL2Cut::behind(float coded, float error, float cut) const noexcept {
    const auto d = static_cast<double>(coded);
    const auto c = static_cast<double>(cut);
    // NaN fails these tests too.
    if (!(d <= std::numeric_limits<double>::max()) || !(c <= std::numeric_limits<double>::max())) return false;
    // The code's own squared distance from the query is at least this.
    const double least = integer_ ? d - allowance_ - 0x1.0p-23 * std::fabs(d) : d * (1.0 - relative_) - slack_;
    const double near = std::sqrt(std::max(0.0, least)) - shift_ - static_cast<double>(error);
    if (!(near > 0.0)) return false;
    return near * near * (1.0 - relative_) - slack_ > c * (1.0 + relative_) + slack_;
}

}  // namespace tessel::detail
