#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessel::detail {

// Bounds on 1 - inner_product_avx2(x, q), the ip and cosine distance, from a
// dot product G of the same rows that a matrix product may sum in any order.
//
// Any summation order of a dot product of length d errs by at most d u
// sum |x_i q_i| <= d u ||x|| ||q|| (u = 2^-24), so the kernel's sum K lies
// within E = 2 (d + 4) u ||x|| ||q|| of G, doubled for second-order terms.
// Products below the normal range err by an absolute amount instead (at most
// 2^-126 each where denormals flush), which no relative factor covers: hence
// `slack`. No norms enter the distance itself, but the error of a dot
// product does scale with them: `prod` is ||x|| ||q|| from the computed norms.
// The final 1 - K, and this arithmetic, round by a few u of 1 + |G| + E.
// Bounds that are not finite (overflow, NaN) certify nothing: callers must
// then use the kernel.
class InnerProductBounds {
public:
    explicit InnerProductBounds(std::uint64_t dim) noexcept
        : factor_(4.0f * (static_cast<float>(dim) + 4.0f) * kUnitRoundoff),
          slack_((8.0f * static_cast<float>(dim) + 64.0f) * kSmallestNormal) {}

    float lower(float dot, float prod) const noexcept {
        const float err = factor_ * prod + slack_;
        return (1.0f - (dot + err)) - kRound * (1.0f + std::fabs(dot) + err);
    }
    float upper(float dot, float prod) const noexcept {
        const float err = factor_ * prod + slack_;
        return (1.0f - (dot - err)) + kRound * (1.0f + std::fabs(dot) + err);
    }
    // Eight lower bounds at once, each exactly lower() of its lane. A NaN lane
    // stays NaN, which no cut rules out.
    __m256 lower8(__m256 dot, __m256 prod) const noexcept {
        const __m256 err = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(factor_), prod), _mm256_set1_ps(slack_));
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 base = _mm256_sub_ps(one, _mm256_add_ps(dot, err));
        return _mm256_sub_ps(base, _mm256_mul_ps(_mm256_set1_ps(kRound), margin8(dot, err)));
    }
    __m256 upper8(__m256 dot, __m256 prod) const noexcept {
        const __m256 err = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(factor_), prod), _mm256_set1_ps(slack_));
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 base = _mm256_sub_ps(one, _mm256_sub_ps(dot, err));
        return _mm256_add_ps(base, _mm256_mul_ps(_mm256_set1_ps(kRound), margin8(dot, err)));
    }

private:
    static constexpr float kUnitRoundoff = 1.0f / 16777216.0f;  // 2^-24
    static constexpr float kRound = 4.0f * kUnitRoundoff;
    static constexpr float kSmallestNormal = 1.17549435e-38f;   // 2^-126

    // 1 + |dot| + err, in lower()'s order of operations.
    static __m256 margin8(__m256 dot, __m256 err) noexcept {
        const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), dot);
        return _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(1.0f), abs), err);
    }

    float factor_, slack_;
};

}  // namespace tessel::detail
