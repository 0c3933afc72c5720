#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace tessel::detail {

// Bounds on l2_distance_avx2(x, q) from A = ||x||^2 + ||q||^2 - 2<x, q>, where
// the dot product comes from a matrix product that may sum in any order.
//
// Rounding to nearest errs by a relative u = 2^-24 in each operation: A is
// then within (d + 4) u (||x|| + ||q||)^2 of the true squared distance D, and
// the kernel within (d + 16) u D of D; both factors are doubled to cover
// second-order terms and the bound arithmetic itself. A product that lands
// below the normal range errs by an absolute amount instead (at most 2^-150,
// or 2^-126 where denormals are flushed to zero) which no relative factor
// covers: without `slack`, tiny vectors get bounds that exclude their own
// kernel value. Every product of A's three terms and of the kernel may be one
// of them, hence d times a few, plus the bound arithmetic.
//
// `spread` is ||x|| + ||q|| from the computed norms. Bounds that are not
// finite (overflow, NaN) certify nothing: callers must then use the kernel.
class DistanceBounds {
public:
    explicit DistanceBounds(std::uint64_t dim) noexcept
        : approx_factor_(2.0f * (static_cast<float>(dim) + 4.0f) * kUnitRoundoff),
          shrink_(1.0f - 2.0f * (static_cast<float>(dim) + 16.0f) * kUnitRoundoff),
          grow_(1.0f + 2.0f * (static_cast<float>(dim) + 16.0f) * kUnitRoundoff),
          slack_((8.0f * static_cast<float>(dim) + 64.0f) * kSmallestNormal) {}

    float lower(float approx, float spread) const noexcept {
        return std::max(0.0f, approx - approx_factor_ * spread * spread) * shrink_ - slack_;
    }
    float upper(float approx, float spread) const noexcept {
        return (approx + approx_factor_ * spread * spread) * grow_ + slack_;
    }
    // Eight lower bounds at once. A NaN lane gives -slack_, below any cut.
    __m256 lower8(__m256 approx, __m256 spread) const noexcept {
        const __m256 err = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(approx_factor_), spread), spread);
        const __m256 above = _mm256_max_ps(_mm256_sub_ps(approx, err), _mm256_setzero_ps());
        return _mm256_sub_ps(_mm256_mul_ps(above, _mm256_set1_ps(shrink_)), _mm256_set1_ps(slack_));
    }
    __m256 upper8(__m256 approx, __m256 spread) const noexcept {
        const __m256 err = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(approx_factor_), spread), spread);
        return _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(approx, err), _mm256_set1_ps(grow_)),
                             _mm256_set1_ps(slack_));
    }
    // Lanes that may not be ruled out against `cut`: a lower bound not above
    // it, or one that overflowed to +infinity and so bounds nothing.
    static int needs_attention8(__m256 lower, __m256 cut) noexcept {
        const __m256 inf = _mm256_set1_ps(__builtin_inff());
        return _mm256_movemask_ps(
            _mm256_or_ps(_mm256_cmp_ps(lower, cut, _CMP_NGT_UQ), _mm256_cmp_ps(lower, inf, _CMP_EQ_OQ)));
    }

private:
    static constexpr float kUnitRoundoff = 1.0f / 16777216.0f;  // 2^-24
    static constexpr float kSmallestNormal = 1.17549435e-38f;   // 2^-126

    float approx_factor_, shrink_, grow_, slack_;
};

}  // namespace tessel::detail
