#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// The lookup-table kernels of PQCodebook: ADC, inner-product and per-list
// term tables, and the code search of encode. Internal to pq_codebook.cpp,
// which alone includes this, so that everything here inlines into its loops.
namespace tessel::detail {

// Table entry updates, in scalar and eight-lane form with the same rounding:
// entry = apply(prep(v_i[d]), c(i, j)[d], entry).
struct AdcOp {  // (v - c)^2
    static float prep(float v) { return v; }
    static float apply(float p, float c, float acc) {
        const float diff = p - c;
        return std::fma(diff, diff, acc);
    }
    static __m256 apply(__m256 p, __m256 c, __m256 acc) {
        const __m256 diff = _mm256_sub_ps(p, c);
        return _mm256_fmadd_ps(diff, diff, acc);
    }
#if defined(__AVX512F__)
    static __m512 apply(__m512 p, __m512 c, __m512 acc) {
        const __m512 diff = _mm512_sub_ps(p, c);
        return _mm512_fmadd_ps(diff, diff, acc);
    }
#endif
};

struct InnerOp {  // -2 v c
    static float prep(float v) { return -2.0f * v; }
    static float apply(float p, float c, float acc) { return std::fma(p, c, acc); }
    static __m256 apply(__m256 p, __m256 c, __m256 acc) { return _mm256_fmadd_ps(p, c, acc); }
#if defined(__AVX512F__)
    static __m512 apply(__m512 p, __m512 c, __m512 acc) { return _mm512_fmadd_ps(p, c, acc); }
#endif
};

struct ListTermOp {  // c (2 v + c)
    static float prep(float v) { return 2.0f * v; }
    static float apply(float p, float c, float acc) { return std::fma(c, p + c, acc); }
    static __m256 apply(__m256 p, __m256 c, __m256 acc) { return _mm256_fmadd_ps(c, _mm256_add_ps(p, c), acc); }
#if defined(__AVX512F__)
    static __m512 apply(__m512 p, __m512 c, __m512 acc) { return _mm512_fmadd_ps(c, _mm512_add_ps(p, c), acc); }
#endif
};

// Fills m rows of ksub entries: each entry starts at 0 and takes the
// components of its subspace in increasing order. The transposed centroids
// give ksub contiguous values per component, so eight-lane blocks of entries
// stay in registers across the whole subspace (several independent blocks at
// once, to cover the latency of the fused multiply-add).
//
// With FindLowest, `lowest` is also lowered to each new entry that is strictly
// smaller; NaN entries are left out, as _mm256_min_ps(v, acc) keeps acc when v
// is NaN. Folding the minimum in here spares encode a second pass whose one
// chain of dependent minimums cost about as much as the table itself.
template <class Op, int Blocks, bool FindLowest>
void fill_entries(const float* v, const float* c, std::uint64_t dsub, std::uint64_t ksub, std::uint64_t j0,
                  float* row, __m256& lowest) {
    __m256 acc[Blocks];
    for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
    for (std::uint64_t d = 0; d < dsub; ++d) {
        const __m256 p = _mm256_set1_ps(Op::prep(v[d]));
        const float* cd = c + d * ksub + j0;
        for (int b = 0; b < Blocks; ++b) acc[b] = Op::apply(p, _mm256_loadu_ps(cd + 8 * b), acc[b]);
    }
    for (int b = 0; b < Blocks; ++b) {
        _mm256_storeu_ps(row + j0 + 8 * b, acc[b]);
        if constexpr (FindLowest) lowest = _mm256_min_ps(acc[b], lowest);
    }
}

#if defined(__AVX512F__)
// fill_entries with sixteen-lane blocks: every entry takes the same
// operations in the same order, only more of them share a register. Each
// half is folded into `lowest` on its own, so that a NaN lane never reaches it.
template <class Op, int Blocks, bool FindLowest>
void fill_entries16(const float* v, const float* c, std::uint64_t dsub, std::uint64_t ksub, std::uint64_t j0,
                    float* row, __m256& lowest) {
    __m512 acc[Blocks];
    for (int b = 0; b < Blocks; ++b) acc[b] = _mm512_setzero_ps();
    for (std::uint64_t d = 0; d < dsub; ++d) {
        const __m512 p = _mm512_set1_ps(Op::prep(v[d]));
        const float* cd = c + d * ksub + j0;
        for (int b = 0; b < Blocks; ++b) acc[b] = Op::apply(p, _mm512_loadu_ps(cd + 16 * b), acc[b]);
    }
    for (int b = 0; b < Blocks; ++b) {
        _mm512_storeu_ps(row + j0 + 16 * b, acc[b]);
        if constexpr (FindLowest) {
            lowest = _mm256_min_ps(_mm512_maskz_extractf32x8_ps(0xFF, acc[b], 0), lowest);
            lowest = _mm256_min_ps(_mm512_maskz_extractf32x8_ps(0xFF, acc[b], 1), lowest);
        }
    }
}
#endif

// Fills one row and returns its smallest entry, NaN left out (+infinity when
// every entry is NaN or +infinity); the return value is +infinity unless
// FindLowest.
template <class Op, bool FindLowest>
float fill_row(const float* vi, const float* ci, std::uint64_t dsub, std::uint64_t ksub, float* row) {
    float lowest = std::numeric_limits<float>::infinity();
    __m256 lanes_lowest = _mm256_set1_ps(lowest);
    std::uint64_t j0 = 0;
#if defined(__AVX512F__)
    for (; j0 + 64 <= ksub; j0 += 64) fill_entries16<Op, 4, FindLowest>(vi, ci, dsub, ksub, j0, row, lanes_lowest);
    for (; j0 + 16 <= ksub; j0 += 16) fill_entries16<Op, 1, FindLowest>(vi, ci, dsub, ksub, j0, row, lanes_lowest);
#endif
    for (; j0 + 64 <= ksub; j0 += 64) fill_entries<Op, 8, FindLowest>(vi, ci, dsub, ksub, j0, row, lanes_lowest);
    for (; j0 + 8 <= ksub; j0 += 8) fill_entries<Op, 1, FindLowest>(vi, ci, dsub, ksub, j0, row, lanes_lowest);
    for (std::uint64_t j = j0; j < ksub; ++j) {
        float acc = 0.0f;
        for (std::uint64_t d = 0; d < dsub; ++d) acc = Op::apply(Op::prep(vi[d]), ci[d * ksub + j], acc);
        row[j] = acc;
        if (FindLowest && acc < lowest) lowest = acc;
    }
    if constexpr (FindLowest) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, lanes_lowest);
        for (float v : lanes) lowest = std::min(lowest, v);
    }
    return lowest;
}

// Every row i of out (m rows of ksub) from the component values v_i, through
// the transposed centroids `by_dim`.
template <class Op>
void fill_table(const float* v, const float* by_dim, std::uint64_t m, std::uint64_t dsub,
                std::uint64_t ksub, float* out) {
    for (std::uint64_t i = 0; i < m; ++i) {
        fill_row<Op, false>(v + i * dsub, by_dim + i * dsub * ksub, dsub, ksub, out + i * ksub);
    }
}

// The first index of the row holding `lowest`. When no entry equals it (a row
// of NaN only) the answer is 0, which keeps the code inside the codebook.
inline std::uint64_t first_equal(const float* row, std::uint64_t n, float lowest) {
    std::uint64_t j = 0;
    const __m256 target = _mm256_set1_ps(lowest);
    for (; j + 8 <= n; j += 8) {
        const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + j), target, _CMP_EQ_OQ));
        if (hits != 0) return j + static_cast<std::uint64_t>(std::countr_zero(static_cast<unsigned>(hits)));
    }
    for (; j < n; ++j) {
        if (row[j] == lowest) return j;
    }
    return 0;
}

}  // namespace tessel::detail
