/*
 * Computes squared Euclidean, cosine and dot-product kernels over float rows, and the first and
 * last of these also over rows of eight-bit codes. The vector kernels share one shape: whole
 * blocks are accumulated lane by lane, the lanes are folded by a fixed sequence of additions, and
 * the leftover elements are added singly. Float addition is not associative, so that sequence is
 * part of the result: a four-row kernel matches its single-row counterpart only while both add the
 * same terms in the same order. The code-row entry points get this by instantiating one template
 * with one or four rows. The kernels keep no state between calls and write only to their outputs.
 */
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

// Roots are taken before multiplying because the product of two squared norms can overflow: with
// na = nb = 1e30 it would be infinite, while the roots multiply to about 1e30. A NaN sum fails the
// comparison and so comes out as NaN. The result is not clamped, so rounding may leave it slightly
// below 0 or above 2.
float cosine_from_sums(float dot, float na, float nb) noexcept {
    const float denom = std::sqrt(na) * std::sqrt(nb);
    if (denom < kMinCosineDenominator) return 1.0f;
    return 1.0f - dot / denom;
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)): a fixed order, so a
// blocked caller can reproduce this kernel's result bit for bit.
float reduce_lanes(__m256 acc) noexcept {
    // With lanes 1 to 8, folding the upper half onto the lower gives 6, 8, 10, 12; the first
    // horizontal add gives 14 and 22, the second 36.
    const __m128 v = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 pairs = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

// Eight code bytes as floats.
inline __m256 codes8(const std::uint8_t* c) noexcept {
    // The load takes exactly eight bytes, so a block that ends at the last code reads nothing
    // beyond it. Widening is unsigned, so code 200 stays 200, and values up to 255 are exact as
    // floats.
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}

#if defined(__AVX512F__)
// The zero-masked forms with a full mask are the plain instructions; the
// plain intrinsics' undefined pass-through trips GCC 12's uninitialised-use
// warnings.
constexpr __mmask16 kAll16 = 0xffff;
constexpr __mmask8 kAll8 = 0xff;

inline __m512 codes16(const std::uint8_t* c) noexcept {
    const __m512i wide = _mm512_maskz_cvtepu8_epi32(kAll16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    return _mm512_maskz_cvtepi32_ps(kAll16, wide);
}
#endif

// The term of sq8_l2_distance at element i, added to acc.
struct Sq8L2Terms {
    // Both arrays are borrowed and need an entry for every code element.
    const float* u;
    const float* step;
    __m256 add8(__m256 acc, __m256 c, std::uint64_t i) const noexcept {
        // Computes u - c * step with a single rounding. For u = 5, step = 0.5 and c = 4 the
        // difference is 3, and 9 is added to the lane.
        const __m256 d = _mm256_fnmadd_ps(c, _mm256_loadu_ps(step + i), _mm256_loadu_ps(u + i));
        return _mm256_fmadd_ps(d, d, acc);
    }
#if defined(__AVX512F__)
    __m512 add16(__m512 acc, __m512 c, std::uint64_t i) const noexcept {
        const __m512 d = _mm512_fnmadd_ps(c, _mm512_loadu_ps(step + i), _mm512_loadu_ps(u + i));
        return _mm512_fmadd_ps(d, d, acc);
    }
#endif
    float add1(float acc, float c, std::uint64_t i) const noexcept {
        // Explicit fused calls keep the tail's rounding independent of how a compiler treats a
        // separate multiply and add.
        const float d = std::fma(-c, step[i], u[i]);
        return std::fma(d, d, acc);
    }
};

// The term of sq8_inner_product at element i, added to acc.
struct Sq8DotTerms {
    const float* w;
    __m256 add8(__m256 acc, __m256 c, std::uint64_t i) const noexcept {
        return _mm256_fmadd_ps(c, _mm256_loadu_ps(w + i), acc);
    }
#if defined(__AVX512F__)
    __m512 add16(__m512 acc, __m512 c, std::uint64_t i) const noexcept {
        return _mm512_fmadd_ps(c, _mm512_loadu_ps(w + i), acc);
    }
#endif
    float add1(float acc, float c, std::uint64_t i) const noexcept { return std::fma(c, w[i], acc); }
};

// R code rows against one query. A sixteen-lane register is lane for lane the
// two eight-lane halves of the other set, so both sets add the same terms in
// the same order.
template <int R, class Terms>
void sq8_rows(const Terms& terms, const std::uint8_t* const* codes, std::uint64_t n, float* out) noexcept {
    // The index moves through three stages. For n = 29 one block of sixteen brings it to 16, one
    // block of eight to 24, and elements 24 to 28 are added singly.
    std::uint64_t i = 0;
    __m256 folded[R];
#if defined(__AVX512F__)
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        for (int r = 0; r < R; ++r) acc[r] = terms.add16(acc[r], codes16(codes[r] + i), i);
    }
    for (int r = 0; r < R; ++r) {
        // Lane k of the low half meets lane k of the high half, which is the sum lo + hi forms in
        // the other branch.
        folded[r] = _mm256_add_ps(_mm512_maskz_extractf32x8_ps(kAll8, acc[r], 0),
                                  _mm512_maskz_extractf32x8_ps(kAll8, acc[r], 1));
    }
#else
    __m256 lo[R], hi[R];
    for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        for (int r = 0; r < R; ++r) {
            // lo takes the first eight elements of a block and hi the last eight. Sending both to
            // one accumulator would change the order of additions and so the rounded result.
            lo[r] = terms.add8(lo[r], codes8(codes[r] + i), i);
            hi[r] = terms.add8(hi[r], codes8(codes[r] + i + 8), i + 8);
        }
    }
    for (int r = 0; r < R; ++r) folded[r] = _mm256_add_ps(lo[r], hi[r]);
#endif
    // Fewer than sixteen elements remain, so this block can occur at most once. It must come after
    // the halves are folded: adding it to one half earlier would round differently.
    if (i + 8 <= n) {
        for (int r = 0; r < R; ++r) folded[r] = terms.add8(folded[r], codes8(codes[r] + i), i);
        i += 8;
    }
    for (int r = 0; r < R; ++r) {
        float s = reduce_lanes(folded[r]);
        // Starts from i without advancing it, so every row covers the same tail of at most seven
        // elements.
        for (std::uint64_t j = i; j < n; ++j) s = terms.add1(s, static_cast<float>(codes[r][j]), j);
        out[r] = s;
    }
}

// R code rows against 16-bit weights: per pair of elements one multiply-add
// of 16-bit products into 32-bit lanes. Integer sums are exact, so the block
// widths (thirty-two, sixteen, then one at a time) need not match between sets.
template <int R>
void sq8_dot_rows(const std::int16_t* w, const std::uint8_t* const* codes, std::uint64_t n,
                  std::int32_t* out) noexcept {
    // For n = 61 the wide path takes 32, then 16, then 13 single elements; without it, three
    // blocks of 16 leave the same 13.
    std::uint64_t i = 0;
    __m256i acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
#if defined(__AVX512BW__)
    constexpr __mmask32 kAll32 = 0xffffffffu;
    constexpr __mmask16 kAll16i = 0xffff;
    __m512i wide[R];
    for (int r = 0; r < R; ++r) wide[r] = _mm512_setzero_si512();
    for (; i + 32 <= n; i += 32) {
        const __m512i weights = _mm512_loadu_si512(w + i);
        for (int r = 0; r < R; ++r) {
            // Zero-extended codes are 0 to 255 in signed 16-bit lanes, so a pair of products is at
            // most 2 * 255 * 32768 = 16711680 in magnitude and the multiply-add itself cannot
            // overflow. Codes 10 and 4 with weights 3 and -2 give 30 - 8 = 22 in one lane.
            const __m512i c = _mm512_maskz_cvtepu8_epi16(
                kAll32, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes[r] + i)));
            wide[r] = _mm512_maskz_add_epi32(kAll16i, wide[r], _mm512_maskz_madd_epi16(kAll16i, c, weights));
        }
    }
    for (int r = 0; r < R; ++r) {
        // Replaces the zeros in acc, so the sixteen-wide loop below continues from the wide sums.
        acc[r] = _mm256_add_epi32(_mm512_maskz_extracti32x8_epi32(0xff, wide[r], 0),
                                  _mm512_maskz_extracti32x8_epi32(0xff, wide[r], 1));
    }
#endif
    for (; i + 16 <= n; i += 16) {
        const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
        for (int r = 0; r < R; ++r) {
            const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[r] + i)));
            acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(c, weights));
        }
    }
    for (int r = 0; r < R; ++r) {
        // Folds eight lanes to four, two, then one. If half holds 1, 2, 3, 4, the low lanes of
        // pairs are 4 and 6, and s starts at 10.
        const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc[r]), _mm256_extracti128_si256(acc[r], 1));
        const __m128i pairs = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
        std::int32_t s = _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 1)));
        // A bound on the sum of absolute products also covers the partial sums, whatever signs the
        // weights have, so s stays in range on the way to the total.
        for (std::uint64_t j = i; j < n; ++j) s += static_cast<std::int32_t>(w[j]) * codes[r][j];
        out[r] = s;
    }
}

}  // namespace

// Returns the squared distance, with no root taken: (1, 2) against (4, 6) gives 9 + 16 = 25. An
// empty row gives 0.
float l2_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept {
    float s = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float d = at(a, i) - at(b, i);
        s = s + d * d;
    }
    return s;
}

// Gathers the dot product and both squared norms in one pass. Empty or all-zero rows make the
// denominator 0 and therefore give a distance of 1.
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

// Lane k sums elements k, k + 8, k + 16 and so on, so the last bits can differ from the scalar
// kernel. For n = 19, two blocks are taken and three elements are left.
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

// All four row pointers are read, so a caller with fewer rows left needs the single-row kernel for
// them.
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
        // Each row restarts its tail at i, after its own lanes are reduced, as the single-row
        // kernel does.
        for (std::uint64_t t = i; t < n; ++t) {
            const float d = at(rows[r], t) - at(q, t);
            s[r] = s[r] + d * d;
        }
        out[r] = s[r];
    }
}

// Returns the raw dot product, not a distance: larger means more alike. (1, 2) with (3, 4) gives
// 11.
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
    // Rows are reduced separately and never mixed, so a NaN or overflow in one leaves the other
    // three results untouched.
    float s[4] = {reduce_lanes(acc0), reduce_lanes(acc1), reduce_lanes(acc2), reduce_lanes(acc3)};
    for (int r = 0; r < 4; ++r) {
        for (std::uint64_t t = i; t < n; ++t) s[r] = s[r] + at(rows[r], t) * at(q, t);
        out[r] = s[r];
    }
}

// Returns the squared norm; a caller that needs the length must take the root. The two
// accumulators are merged before reduction, and up to fifteen elements are then added singly.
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
    // The three sums are reduced alike before the tail joins them, so they cover the same elements
    // when the ratio is formed.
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

float sq8_l2_distance(const float* u, const float* step, const std::uint8_t* code, std::uint64_t n) noexcept {
    float out;
    // The address of code serves as a one-entry row table. The template writes out for any n,
    // including 0, where it is 0.
    sq8_rows<1>(Sq8L2Terms{u, step}, &code, n, &out);
    return out;
}

void sq8_l2_distance_x4(const float* u, const float* step, const std::uint8_t* const codes[4], std::uint64_t n,
                        float out[4]) noexcept {
    sq8_rows<4>(Sq8L2Terms{u, step}, codes, n, out);
}

// Leaves out the part that does not depend on the codes: the full dot product with a decoded row
// also needs the sum of q_i * lo_i.
float sq8_inner_product(const float* w, const std::uint8_t* code, std::uint64_t n) noexcept {
    float out;
    sq8_rows<1>(Sq8DotTerms{w}, &code, n, &out);
    return out;
}

void sq8_inner_product_x4(const float* w, const std::uint8_t* const codes[4], std::uint64_t n, float out[4]) noexcept {
    sq8_rows<4>(Sq8DotTerms{w}, codes, n, out);
}

std::int32_t sq8_dot_i16(const std::int16_t* w, const std::uint8_t* code, std::uint64_t n) noexcept {
    std::int32_t out;
    sq8_dot_rows<1>(w, &code, n, &out);
    return out;
}

void sq8_dot_i16_x4(const std::int16_t* w, const std::uint8_t* const codes[4], std::uint64_t n,
                    std::int32_t out[4]) noexcept {
    sq8_dot_rows<4>(w, codes, n, out);
}

// Sums in index order, so its result need not match the eight-lane kernel bit for bit.
float l2_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tessel
