#include "engine/core/distance.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace tessel {
namespace {

// The cosine kernels share this tail: below this norm product a direction is
// meaningless, so the distance is pinned to 1.
constexpr float kMinCosineDenominator = 1e-10f;

// One element read without assuming alignment: rows served from a mapped file
// sit wherever the file put them. Compiles to the same single load.
inline float at(const float* p, std::uint64_t i) noexcept {
    float v;
    std::memcpy(&v, p + i, sizeof(v));
    return v;
}

float cosine_from_sums(float dot, float na, float nb) noexcept {
    const float denom = std::sqrt(na) * std::sqrt(nb);
    if (denom < kMinCosineDenominator) return 1.0f;
    return 1.0f - dot / denom;
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)): a fixed order, so a
// blocked caller can reproduce this kernel's result bit for bit.
float reduce_lanes(__m256 acc) noexcept {
    const __m128 v = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 pairs = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept {
    float s = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float d = at(a, i) - at(b, i);
        s = s + d * d;
    }
    return s;
}

float cosine_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float x = at(a, i), y = at(b, i);
        dot = dot + x * y;
        na = na + x * x;
        nb = nb + y * y;
    }
    return cosine_from_sums(dot, na, nb);
}

float l2_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float s = reduce_lanes(acc);
    // At most seven leftover elements, added one by one in index order.
    for (; i < n; ++i) {
        const float d = at(a, i) - at(b, i);
        s = s + d * d;
    }
    return s;
}

void l2_distance_avx2_x4(const float* q, const float* const rows[4], std::uint64_t n, float out[4]) noexcept {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
           acc3 = _mm256_setzero_ps();
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 vq = _mm256_loadu_ps(q + i);
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(r0 + i), vq);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(r1 + i), vq);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(r2 + i), vq);
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(r3 + i), vq);
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
        acc2 = _mm256_fmadd_ps(d2, d2, acc2);
        acc3 = _mm256_fmadd_ps(d3, d3, acc3);
    }
    float s[4] = {reduce_lanes(acc0), reduce_lanes(acc1), reduce_lanes(acc2), reduce_lanes(acc3)};
    for (int r = 0; r < 4; ++r) {
        for (std::uint64_t t = i; t < n; ++t) {
            const float d = at(rows[r], t) - at(q, t);
            s[r] = s[r] + d * d;
        }
        out[r] = s[r];
    }
}

float inner_product_scalar(const float* a, const float* b, std::uint64_t n) noexcept {
    float s = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) s = s + at(a, i) * at(b, i);
    return s;
}

float inner_product_avx2(const float* a, const float* b, std::uint64_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float s = reduce_lanes(acc);
    // At most seven leftover elements, added one by one in index order.
    for (; i < n; ++i) s = s + at(a, i) * at(b, i);
    return s;
}

void inner_product_avx2_x4(const float* q, const float* const rows[4], std::uint64_t n, float out[4]) noexcept {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
           acc3 = _mm256_setzero_ps();
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 vq = _mm256_loadu_ps(q + i);
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + i), vq, acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + i), vq, acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + i), vq, acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + i), vq, acc3);
    }
    float s[4] = {reduce_lanes(acc0), reduce_lanes(acc1), reduce_lanes(acc2), reduce_lanes(acc3)};
    for (int r = 0; r < 4; ++r) {
        for (std::uint64_t t = i; t < n; ++t) s[r] = s[r] + at(rows[r], t) * at(q, t);
        out[r] = s[r];
    }
}

float squared_norm_avx2(const float* x, std::uint64_t n) noexcept {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        acc0 = _mm256_fmadd_ps(a, a, acc0);
        acc1 = _mm256_fmadd_ps(b, b, acc1);
    }
    float s = reduce_lanes(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += at(x, i) * at(x, i);
    return s;
}

float cosine_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept {
    __m256 dot_acc = _mm256_setzero_ps();
    __m256 na_acc = _mm256_setzero_ps();
    __m256 nb_acc = _mm256_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        dot_acc = _mm256_fmadd_ps(va, vb, dot_acc);
        na_acc = _mm256_fmadd_ps(va, va, na_acc);
        nb_acc = _mm256_fmadd_ps(vb, vb, nb_acc);
    }
    float dot = reduce_lanes(dot_acc);
    float na = reduce_lanes(na_acc);
    float nb = reduce_lanes(nb_acc);
    for (; i < n; ++i) {
        const float x = at(a, i), y = at(b, i);
        dot = dot + x * y;
        na = na + x * x;
        nb = nb + y * y;
    }
    return cosine_from_sums(dot, na, nb);
}

float l2_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tessel
