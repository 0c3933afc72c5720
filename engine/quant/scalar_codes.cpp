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
    float* lo = lo_.data();
    float* hi = hi_.data();
    bool widened = false;
    for (std::uint64_t r = first; r < count; ++r) {
        const float* row = rows + r * dim_;
        int grew = 0;
        for (std::uint64_t i = 0; i < dim_; ++i) {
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
    if (widened) derive_steps();
    encode(rows, widened ? 0 : first, count);
}

void ScalarCodes::rebuild(const float* rows, std::uint64_t count) {
    ScalarCodes fresh(dim_);
    fresh.extend(rows, count);
    *this = std::move(fresh);
}

void ScalarCodes::derive_steps() noexcept {
    for (std::uint64_t i = 0; i < dim_; ++i) {
        if (!(lo_[i] <= hi_[i])) continue;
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
}

float ScalarCodes::distance(Metric metric, const Query& q, std::uint64_t row) const noexcept {
    if (metric == Metric::L2) return sq8_l2_distance(q.terms.data(), step_.data(), code(row), dim_);
    return 1.0f - (q.bias + sq8_inner_product(q.terms.data(), code(row), dim_));
}

void ScalarCodes::distance_x4(Metric metric, const Query& q, const std::uint32_t rows[4],
                              float out[4]) const noexcept {
    const std::uint8_t* codes[4] = {code(rows[0]), code(rows[1]), code(rows[2]), code(rows[3])};
    if (metric == Metric::L2) {
        sq8_l2_distance_x4(q.terms.data(), step_.data(), codes, dim_, out);
        return;
    }
    sq8_inner_product_x4(q.terms.data(), codes, dim_, out);
    for (int r = 0; r < 4; ++r) out[r] = 1.0f - (q.bias + out[r]);
}

}  // namespace tessel::detail
