#pragma once

#include <immintrin.h>

#include <cstdint>

// ADC scoring of PQ codes against lookup tables. Internal to the list
// scanners: included by one source file, so that everything here inlines
// into the scan loops.
namespace tessel::detail {

// ADC scores of `count` codes of m bytes: the float sum, over subspaces in
// order and starting from 0, of the table entry each code byte selects.
// `entries4(i, a, b, c, d)` gives subspace i's entries for four codes in one
// register and `entry(i, a)` one of them; four codes share a register, one
// lane each, so every lane adds exactly what a one-code loop would.
template <class Entries4, class Entry>
void adc_scores(const std::uint8_t* codes, std::uint64_t count, std::uint64_t m, float* out, Entries4 entries4,
                Entry entry) {
    std::uint64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const std::uint8_t* c0 = codes + j * m;
        const std::uint8_t* c1 = c0 + m;
        const std::uint8_t* c2 = c1 + m;
        const std::uint8_t* c3 = c2 + m;
        __m128 acc = _mm_setzero_ps();
        for (std::uint64_t i = 0; i < m; ++i) acc = _mm_add_ps(acc, entries4(i, c0[i], c1[i], c2[i], c3[i]));
        _mm_storeu_ps(out + j, acc);
    }
    for (; j < count; ++j) {
        const std::uint8_t* c = codes + j * m;
        float s = 0.0f;
        for (std::uint64_t i = 0; i < m; ++i) s += entry(i, c[i]);
        out[j] = s;
    }
}

// Scores against an assembled table of m rows of ksub entries.
inline void table_scores(const float* table, const std::uint8_t* codes, std::uint64_t count, std::uint64_t m,
                         std::uint64_t ksub, float* out) {
    adc_scores(
        codes, count, m, out,
        [&](std::uint64_t i, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
            const float* row = table + i * ksub;
            return _mm_setr_ps(row[a], row[b], row[c], row[d]);
        },
        [&](std::uint64_t i, std::uint8_t a) { return table[i * ksub + a]; });
}

// The same scores as table_scores over T[x] = terms[x] + inner[x] (+ dc in
// subspace 0), forming each entry only for the codes that need it: for a
// short list this reads far less than assembling all m x ksub entries.
inline void direct_scores(const float* terms, const float* inner, float dc, const std::uint8_t* codes,
                          std::uint64_t count, std::uint64_t m, std::uint64_t ksub, float* out) {
    const __m128 dc4 = _mm_set1_ps(dc);
    adc_scores(
        codes, count, m, out,
        [&](std::uint64_t i, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
            const float* t = terms + i * ksub;
            const float* q = inner + i * ksub;
            const __m128 e = _mm_add_ps(_mm_setr_ps(t[a], t[b], t[c], t[d]), _mm_setr_ps(q[a], q[b], q[c], q[d]));
            return i == 0 ? _mm_add_ps(e, dc4) : e;
        },
        [&](std::uint64_t i, std::uint8_t a) {
            const std::uint64_t x = i * ksub + a;
            const float e = terms[x] + inner[x];
            return i == 0 ? e + dc : e;
        });
}

}  // namespace tessel::detail
