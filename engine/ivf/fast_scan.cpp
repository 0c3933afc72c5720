// The 4-bit scan's kernels: table quantization with its certified bound, and
// the byte-shuffle sums of a block of packed codes.
#include "engine/ivf/fast_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tessel::detail {
namespace {

std::atomic<bool> fast_scan_on{true};

constexpr double kUnitRoundoff = 1.0 / 16777216.0;        // 2^-24
constexpr double kSmallestNormal = 1.1754943508222875e-38;  // 2^-126
// Spreads and magnitudes the bound is worked out for: quantization steps stay
// normal, and no partial sum of the float scan can overflow.
constexpr double kNarrowest = 7.888609052210118e-31;  // 2^-100
constexpr double kLargest = 1.2676506002282294e30;    // 2^100

// The largest float not above x (-infinity below the float range).
float round_down(double x) noexcept {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// Lane r: the least (Max: greatest) of v[r]'s eight lanes, for eight rows
// at once.
template <bool Max>
__m256 reduce8(const __m256* v) noexcept {
    const auto op = [](__m256 a, __m256 b) { return Max ? _mm256_max_ps(a, b) : _mm256_min_ps(a, b); };
    const __m256 a0 = op(_mm256_unpacklo_ps(v[0], v[1]), _mm256_unpackhi_ps(v[0], v[1]));
    const __m256 a1 = op(_mm256_unpacklo_ps(v[2], v[3]), _mm256_unpackhi_ps(v[2], v[3]));
    const __m256 a2 = op(_mm256_unpacklo_ps(v[4], v[5]), _mm256_unpackhi_ps(v[4], v[5]));
    const __m256 a3 = op(_mm256_unpacklo_ps(v[6], v[7]), _mm256_unpackhi_ps(v[6], v[7]));
    const __m256 b0 = op(_mm256_shuffle_ps(a0, a1, 0x44), _mm256_shuffle_ps(a0, a1, 0xee));
    const __m256 b1 = op(_mm256_shuffle_ps(a2, a3, 0x44), _mm256_shuffle_ps(a2, a3, 0xee));
    return op(_mm256_permute2f128_ps(b0, b1, 0x20), _mm256_permute2f128_ps(b0, b1, 0x31));
}

// Rows of 16 entries: row(i, a, b) gives row i's two halves (and may store
// them). low and high get each row's least and greatest entry, padded with
// zeros to a multiple of 8 rows; false when an entry is not finite.
template <class Row>
bool row_ranges16(std::uint64_t m, Row row, float* low, float* high) {
    // Each row's eight-lane partial least and greatest, eight floats a row.
    thread_local std::vector<float> tls_lo, tls_hi;
    const std::uint64_t rounded = (m + 7) & ~std::uint64_t{7};
    tls_lo.resize(rounded * 8);
    tls_hi.resize(rounded * 8);
    __m256 nan_probe = _mm256_setzero_ps();
    const __m256 zero = _mm256_setzero_ps();
    for (std::uint64_t i = 0; i < m; ++i) {
        __m256 a, b;
        row(i, a, b);
        // x * 0 is NaN exactly for infinite and NaN x.
        nan_probe = _mm256_add_ps(nan_probe, _mm256_add_ps(_mm256_mul_ps(a, zero), _mm256_mul_ps(b, zero)));
        _mm256_storeu_ps(tls_lo.data() + i * 8, _mm256_min_ps(a, b));
        _mm256_storeu_ps(tls_hi.data() + i * 8, _mm256_max_ps(a, b));
    }
    std::fill(tls_lo.begin() + static_cast<std::ptrdiff_t>(m * 8), tls_lo.end(), 0.0f);
    std::fill(tls_hi.begin() + static_cast<std::ptrdiff_t>(m * 8), tls_hi.end(), 0.0f);
    for (std::uint64_t i = 0; i < rounded; i += 8) {
        __m256 lo[8], hi[8];
        for (int r = 0; r < 8; ++r) {
            lo[r] = _mm256_loadu_ps(tls_lo.data() + (i + r) * 8);
            hi[r] = _mm256_loadu_ps(tls_hi.data() + (i + r) * 8);
        }
        _mm256_storeu_ps(low + i, reduce8<false>(lo));
        _mm256_storeu_ps(high + i, reduce8<true>(hi));
    }
    return _mm256_movemask_ps(_mm256_cmp_ps(nan_probe, nan_probe, _CMP_UNORD_Q)) == 0;
}

// Row i's least and greatest entry (padded as row_ranges16 pads them); false
// when a row holds a non-finite one.
bool row_ranges(const float* table, std::uint64_t m, std::uint64_t ksub, float* low, float* high) {
    if (ksub == 16) {
        return row_ranges16(m, [table](std::uint64_t i, __m256& a, __m256& b) {
            a = _mm256_loadu_ps(table + i * 16);
            b = _mm256_loadu_ps(table + i * 16 + 8);
        }, low, high);
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        const float* row = table + i * ksub;
        low[i] = high[i] = row[0];
        for (std::uint64_t c = 0; c < ksub; ++c) {
            if (!std::isfinite(row[c])) return false;
            low[i] = std::min(low[i], row[c]);
            high[i] = std::max(high[i], row[c]);
        }
    }
    for (std::uint64_t i = m; i < ((m + 7) & ~std::uint64_t{7}); ++i) low[i] = high[i] = 0.0f;
    return true;
}

// lut row i: floor((entry - low[i]) x inv), clamped to [0, qmax], in float
// arithmetic whose error quantize_table bounds. Rounding down, a row whose
// entries all lie within a step of its least costs the bound only what they
// spread, not half a step. Where fine is not null, fine row i: what is left,
// (entry - low[i]) - delta x lut, formed with one rounding, in steps of
// delta / 256 rounded down and clamped to [0, 255].
void fill_lut(const float* table, std::uint64_t m, std::uint64_t ksub, const float* low, float delta, float inv,
              std::int32_t qmax, std::uint8_t* lut, std::uint8_t* fine) {
    const float fine_inv = 256.0f * inv;
    if (ksub == 16) {
        const __m256 inv8 = _mm256_set1_ps(inv), delta8 = _mm256_set1_ps(delta), fine8 = _mm256_set1_ps(fine_inv);
        const __m256i top8 = _mm256_set1_epi32(qmax), byte8 = _mm256_set1_epi32(255), zero = _mm256_setzero_si256();
        const auto to_bytes = [](__m256i qa, __m256i qb) {
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(qa, qb), 0xd8);
            return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        };
        const auto quantized = [&](__m256 y) {
            return _mm256_max_epi32(_mm256_min_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(y, inv8)), top8), zero);
        };
        const auto remainder = [&](__m256 y, __m256i q) {
            const __m256 left = _mm256_fnmadd_ps(delta8, _mm256_cvtepi32_ps(q), y);
            return _mm256_max_epi32(_mm256_min_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(left, fine8)), byte8), zero);
        };
        for (std::uint64_t i = 0; i < m; ++i) {
            const __m256 base = _mm256_set1_ps(low[i]);
            const __m256 ya = _mm256_sub_ps(_mm256_loadu_ps(table + i * 16), base);
            const __m256 yb = _mm256_sub_ps(_mm256_loadu_ps(table + i * 16 + 8), base);
            const __m256i qa = quantized(ya), qb = quantized(yb);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lut + i * 16), to_bytes(qa, qb));
            if (fine != nullptr) {
                const __m128i rest = to_bytes(remainder(ya, qa), remainder(yb, qb));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(fine + i * 16), rest);
            }
        }
        return;
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t c = 0; c < ksub; ++c) {
            const float y = table[i * ksub + c] - low[i];
            // At least 0: truncation is the floor.
            const std::int32_t v = std::clamp(static_cast<std::int32_t>(y * inv), 0, qmax);
            lut[i * 16 + c] = static_cast<std::uint8_t>(v);
            if (fine == nullptr) continue;
            // Truncation of a negative remainder gives 0 or less: clamped to 0.
            const float left = std::fma(-delta, static_cast<float>(v), y);
            const std::int32_t f = std::clamp(static_cast<std::int32_t>(left * fine_inv), 0, 255);
            fine[i * 16 + c] = static_cast<std::uint8_t>(f);
        }
    }
}

}  // namespace

#if defined(TESSEL_FAST_SCAN_STATS)
namespace {
std::atomic<std::uint64_t> scanned_entries{0}, rescored_entries{0};
}  // namespace

FastScanCounts fast_scan_counts() noexcept {
    return {scanned_entries.load(std::memory_order_relaxed), rescored_entries.load(std::memory_order_relaxed)};
}

void count_fast_scan(std::uint64_t entries, std::uint64_t rescored) noexcept {
    scanned_entries.fetch_add(entries, std::memory_order_relaxed);
    rescored_entries.fetch_add(rescored, std::memory_order_relaxed);
}
#endif

void set_fast_scan(bool on) noexcept { fast_scan_on.store(on, std::memory_order_relaxed); }
bool fast_scan_enabled() noexcept { return fast_scan_on.load(std::memory_order_relaxed); }

// Entry (i, c) = T, row minimum L, step delta and its float reciprocal inv
// (delta inv = 1 + e, |e| <= u). The lut holds q = floor(fl(fl(T - L) inv)),
// so that delta q - (T - L) = delta (q - z) + delta (z - y inv) + (delta inv -
// 1) y + (y - (T - L)) with y = fl(T - L) <= R (1 + u), z = fl(y inv): at most
// 0 + u z delta + u y + u R, plus 2^-126 twice where subnormals flush, which
// is below err = 4 u R + 2^-124 + 2^-120 delta. Every entry
// is then at least L + delta q - err, and the exact sum of a code's entries at
// least sum L + delta Q - m err. The float sum errs from the exact one by at
// most 2 m u sum_i max |T| + 2 m 2^-126 (bounded partial sums, no overflow
// below kLargest). The bound's own double arithmetic errs far below 2^-36 of
// its magnitudes, and base leaves room for lower_bound's one rounding.
//
// The fine level f = floor(fl(fl(y - delta q) 256 inv)) (clamped) of the same
// entry adds delta f / 256 <= (y - delta q)(1 + u)^3 where that is positive
// (and nothing otherwise), which is within u R + 4 u delta + 2^-125 of
// T - L - delta q: inside err again, since delta <= R / 255 for m up to
// kFineMaxSubspaces. So L + delta q + delta f / 256 - err <= T as well, and
// the same base serves fine_lower_bound; delta / 256 is exact, its step
// being normal.
namespace {

// quantize_rows from the rows' ranges (padded to a multiple of 8 rows).
bool quantize_ranged(const float* table, std::uint64_t m, std::uint64_t ksub, const float* low, const float* high,
                     std::uint8_t* lut, std::uint8_t* fine, TableBound& out) {
    const std::uint64_t padded = m + (m & 1), rounded = (m + 7) & ~std::uint64_t{7};
    // In doubles, where every difference and sum of two floats is exact; the
    // padding rows add nothing.
    __m256d spread4 = _mm256_setzero_pd(), magnitude4 = _mm256_setzero_pd(), offsets4 = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::uint64_t i = 0; i < rounded; i += 4) {
        const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(low + i)), hi = _mm256_cvtps_pd(_mm_loadu_ps(high + i));
        spread4 = _mm256_max_pd(spread4, _mm256_sub_pd(hi, lo));
        magnitude4 = _mm256_add_pd(magnitude4, _mm256_max_pd(_mm256_andnot_pd(sign, lo), _mm256_andnot_pd(sign, hi)));
        offsets4 = _mm256_add_pd(offsets4, lo);
    }
    alignas(32) double lanes[3][4];
    _mm256_store_pd(lanes[0], spread4);
    _mm256_store_pd(lanes[1], magnitude4);
    _mm256_store_pd(lanes[2], offsets4);
    const double spread = std::max(std::max(lanes[0][0], lanes[0][1]), std::max(lanes[0][2], lanes[0][3]));
    const double magnitude = (lanes[1][0] + lanes[1][1]) + (lanes[1][2] + lanes[1][3]);
    const double offsets = (lanes[2][0] + lanes[2][1]) + (lanes[2][2] + lanes[2][3]);
    if (!(spread >= kNarrowest) || !(magnitude <= kLargest)) return false;
    const std::int32_t qmax = std::min<std::int32_t>(255, static_cast<std::int32_t>(32767 / m));
    const auto delta = static_cast<float>(spread / qmax);
    const auto inv = static_cast<float>(1.0 / static_cast<double>(delta));
    if (padded != m) std::fill_n(lut + m * 16, 16, std::uint8_t{0});
    if (fine != nullptr && padded != m) std::fill_n(fine + m * 16, 16, std::uint8_t{0});
    if (ksub < 16) {
        for (std::uint64_t i = 0; i < m; ++i) std::fill_n(lut + i * 16 + ksub, 16 - ksub, std::uint8_t{0});
        if (fine != nullptr) {
            for (std::uint64_t i = 0; i < m; ++i) std::fill_n(fine + i * 16 + ksub, 16 - ksub, std::uint8_t{0});
        }
    }
    fill_lut(table, m, ksub, low, delta, inv, qmax, lut, fine);
    // A row's greatest byte is its greatest entry's, quantized by the same
    // arithmetic as fill_lut's (which is monotonic); padding rows give 0.
    const __m256 inv8 = _mm256_set1_ps(inv);
    const __m256i top8 = _mm256_set1_epi32(qmax), zero = _mm256_setzero_si256();
    __m256i tops = zero;
    for (std::uint64_t i = 0; i < rounded; i += 8) {
        const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(high + i), _mm256_loadu_ps(low + i)), inv8);
        tops = _mm256_add_epi32(tops, _mm256_max_epi32(_mm256_min_epi32(_mm256_cvttps_epi32(scaled), top8), zero));
    }
    alignas(32) std::int32_t top_lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(top_lanes), tops);
    std::int32_t top = 0;
    for (const std::int32_t t : top_lanes) top += t;

    const double step = static_cast<double>(delta);
    out.offsets = offsets;
    out.entry_err = 4 * kUnitRoundoff * spread + 4 * kSmallestNormal + 64 * kSmallestNormal * step;
    out.magnitude = magnitude;
    out.spread = spread;
    out.delta = delta;
    out.top = top;
    return true;
}

// The base of a table's own bound (QuantizedTable).
float table_base(const TableBound& t, std::uint64_t m) {
    const double md = static_cast<double>(m), u = kUnitRoundoff, step = static_cast<double>(t.delta);
    const double sum_err = 2 * md * u * t.magnitude + 2 * md * kSmallestNormal;
    const double own_err = 1.0 / 68719476736.0 * (t.magnitude + md * t.spread + md * t.entry_err);  // 2^-36
    const double base = t.offsets - md * t.entry_err - sum_err - own_err;
    // The fine level adds at most 255 steps of delta / 256 a subspace.
    return round_down(base - 2 * u * (std::fabs(base) + step * (t.top + md)) - 4 * kSmallestNormal);
}

// The smallest float not below x.
float round_up(double x) noexcept {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// quantize_ranged into a QuantizedTable, with the table's own base.
bool quantize_ranged(const float* table, std::uint64_t m, std::uint64_t ksub, const float* low, const float* high,
                     QuantizedTable& out) {
    const std::uint64_t padded = m + (m & 1);
    const bool fine = m <= kFineMaxSubspaces;
    out.lut.resize(padded * 16);
    out.fine.resize(fine ? padded * 16 : 0);
    if (!quantize_ranged(table, m, ksub, low, high, out.lut.data(), fine ? out.fine.data() : nullptr, out.parts)) {
        return false;
    }
    out.base = table_base(out.parts, m);
    out.delta = out.parts.delta;
    out.fine_delta = out.parts.delta / 256.0f;
    out.top = out.parts.top;
    return true;
}

struct RangeScratch {
    std::vector<float> low, high;
    void size_for(std::uint64_t m) {
        low.resize((m + 7) & ~std::uint64_t{7});
        high.resize(low.size());
    }
};

}  // namespace

bool quantize_rows(const float* table, std::uint64_t m, std::uint64_t ksub, std::uint8_t* lut, std::uint8_t* fine,
                   TableBound& bound) {
    if (m == 0 || ksub > 16 || m > 32767) return false;
    thread_local RangeScratch ranges;
    ranges.size_for(m);
    if (!row_ranges(table, m, ksub, ranges.low.data(), ranges.high.data())) return false;
    return quantize_ranged(table, m, ksub, ranges.low.data(), ranges.high.data(), lut, fine, bound);
}

QuantizedTerms::QuantizedTerms(std::uint64_t nlist, std::uint64_t m)
    : m_(m), row_bytes_((m + (m & 1)) * 16), luts_(nlist * row_bytes_), usable_(nlist, 0), bounds_(nlist) {
    if (m <= kFineMaxSubspaces) fines_.resize(nlist * row_bytes_);
}

void QuantizedTerms::set(std::uint64_t l, const float* terms, std::uint64_t ksub) {
    std::uint8_t* fine = fines_.empty() ? nullptr : fines_.data() + l * row_bytes_;
    usable_[l] = quantize_rows(terms, m_, ksub, luts_.data() + l * row_bytes_, fine, bounds_[l]) ? 1 : 0;
}

// Entry (i, c) of the float table is T = fl(fl(a + b) + dc) in row 0 and
// fl(a + b) elsewhere, with |a| <= A_i and |b| <= B_i (the rows' greatest).
// With M = sum A_i + sum B_i + |dc|, those roundings cost the sum of the T
// at most 2 u M (1 + u) + 2 (m + 1) 2^-126, and the float sum of the T errs
// from their exact sum by at most 2 m u M (1 + 3 u) + 2 m 2^-126, as for one
// table. Each of a and b is at least its low + delta lut + (delta / 256) fine
// - entry_err (TableBound), so the float sum is at least
//   offsets_a + offsets_b + dc + x - m (err_a + err_b) - (2 m + 3) u M
//   - (4 m + 2) 2^-126,
// with x = da Qa + db Qb, or fa Va + fb Vb with the fine sums, both at most
// X = da (top_a + m) + db (top_b + m). c = fl(fma(da, Qa, fl(db Qb))) is at
// most x (1 + u)^2 <= x + 3 u X, and lower(c) rounds once more, by at most
// u (|base| + X (1 + 3 u)): base leaves room for both, and for its own double
// arithmetic (2^-36 of the magnitudes it adds, far above its rounding).
bool split_bound(const TableBound& a, const TableBound& b, bool fine, float dc, std::uint64_t m, SplitBound& out) {
    if (!std::isfinite(dc)) return false;
    const double md = static_cast<double>(m), u = kUnitRoundoff;
    const double magnitude = a.magnitude + b.magnitude + std::fabs(static_cast<double>(dc));
    if (!(magnitude <= kLargest)) return false;
    const double da = a.delta, db = b.delta;
    const double top = da * (a.top + md) + db * (b.top + md);
    const double err = md * (a.entry_err + b.entry_err) + (2 * md + 3) * u * magnitude + (4 * md + 2) * kSmallestNormal;
    const double own_err = 1.0 / 68719476736.0 * (magnitude + md * (a.spread + b.spread) + err + top);
    const double base = a.offsets + b.offsets + static_cast<double>(dc) - err - own_err;
    out.base = round_down(base - 3 * u * top - 2 * u * (std::fabs(base) + top) - 4 * kSmallestNormal);
    out.da = a.delta;
    out.db = b.delta;
    out.top = round_up(top);
    out.fine = fine;
    return std::isfinite(out.base) && std::isfinite(out.top);
}

bool quantize_table(const float* table, std::uint64_t m, std::uint64_t ksub, QuantizedTable& out) {
    if (m == 0 || ksub > 16 || m > 32767) return false;
    thread_local RangeScratch ranges;
    ranges.size_for(m);
    if (!row_ranges(table, m, ksub, ranges.low.data(), ranges.high.data())) return false;
    return quantize_ranged(table, m, ksub, ranges.low.data(), ranges.high.data(), out);
}

void assemble_table(const float* terms, const float* inner, float dc, std::uint64_t m, std::uint64_t ksub,
                    float* table) noexcept {
    const std::uint64_t size = m * ksub;
    for (std::uint64_t x = 0; x < size; ++x) table[x] = terms[x] + inner[x];
    for (std::uint64_t x = 0; x < ksub; ++x) table[x] += dc;
}

bool assemble_and_quantize(const float* terms, const float* inner, float dc, std::uint64_t m, std::uint64_t ksub,
                           float* table, QuantizedTable& out) {
    if (ksub != 16 || m == 0 || m > 32767) {
        assemble_table(terms, inner, dc, m, ksub, table);
        return quantize_table(table, m, ksub, out);
    }
    thread_local RangeScratch ranges;
    ranges.size_for(m);
    const __m256 dc8 = _mm256_set1_ps(dc);
    // Each entry is formed as assemble_table forms it: (terms + inner), then
    // + dc in row 0.
    const bool finite = row_ranges16(m, [&](std::uint64_t i, __m256& a, __m256& b) {
        const std::uint64_t x = i * 16;
        a = _mm256_add_ps(_mm256_loadu_ps(terms + x), _mm256_loadu_ps(inner + x));
        b = _mm256_add_ps(_mm256_loadu_ps(terms + x + 8), _mm256_loadu_ps(inner + x + 8));
        if (i == 0) {
            a = _mm256_add_ps(a, dc8);
            b = _mm256_add_ps(b, dc8);
        }
        _mm256_storeu_ps(table + x, a);
        _mm256_storeu_ps(table + x + 8, b);
    }, ranges.low.data(), ranges.high.data());
    if (!finite) return false;
    return quantize_ranged(table, m, ksub, ranges.low.data(), ranges.high.data(), out);
}

namespace {

// Q of a block's 32 entries as 16-bit lanes, through each of N tables:
// entries 0-15 in low[n], 16-31 in high[n]. At most 32767, so signed and
// unsigned readings agree. The tables share each load of the codes and its
// nibbles. Integer sums are exact in any order, so the wider kernel set's
// sums are the same by construction.
template <int N>
void sums16(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* const (&luts)[N], __m256i (&low)[N],
            __m256i (&high)[N]) {
    const __m256i nibble = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
    __m256i acc[N][4];
    for (int n = 0; n < N; ++n) acc[n][0] = acc[n][1] = acc[n][2] = acc[n][3] = zero;
    std::uint64_t p = 0;
#if defined(__AVX512F__)
    {
        // Two pairs a step: 128-bit lane r looks up subspace 4s + r.
        const __m512i nibble64 = _mm512_set1_epi8(0x0f), zero64 = _mm512_setzero_si512();
        __m512i wide[N][4];
        for (int n = 0; n < N; ++n) wide[n][0] = wide[n][1] = wide[n][2] = wide[n][3] = zero64;
        for (; p + 2 <= pairs; p += 2) {
            const __m512i codes = _mm512_loadu_si512(block + 32 * p);
            const __m512i lo = _mm512_and_si512(codes, nibble64);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(codes, 4), nibble64);
            for (int n = 0; n < N; ++n) {
                const __m512i table = _mm512_loadu_si512(luts[n] + 32 * p);
                const __m512i first = _mm512_shuffle_epi8(table, lo);
                const __m512i second = _mm512_shuffle_epi8(table, hi);
                wide[n][0] = _mm512_add_epi16(wide[n][0], _mm512_unpacklo_epi8(first, zero64));
                wide[n][1] = _mm512_add_epi16(wide[n][1], _mm512_unpackhi_epi8(first, zero64));
                wide[n][2] = _mm512_add_epi16(wide[n][2], _mm512_unpacklo_epi8(second, zero64));
                wide[n][3] = _mm512_add_epi16(wide[n][3], _mm512_unpackhi_epi8(second, zero64));
            }
        }
        // Lanes 2 and 3 onto 0 and 1: the even and odd subspaces as below.
        // (The zero-masked extracts keep GCC from warning of an undefined
        // source the unmasked ones would merge.)
        const auto fold = [](__m512i v) {
            return _mm256_add_epi16(_mm512_maskz_extracti32x8_epi32(0xFF, v, 0),
                                    _mm512_maskz_extracti32x8_epi32(0xFF, v, 1));
        };
        for (int n = 0; n < N; ++n) {
            for (int r = 0; r < 4; ++r) acc[n][r] = fold(wide[n][r]);
        }
    }
#endif
    for (; p < pairs; ++p) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * p));
        const __m256i lo = _mm256_and_si256(codes, nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(codes, 4), nibble);
        for (int n = 0; n < N; ++n) {
            const __m256i table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luts[n] + 32 * p));
            // Lane 0 looks up subspace 2p, lane 1 subspace 2p + 1.
            const __m256i first = _mm256_shuffle_epi8(table, lo);
            const __m256i second = _mm256_shuffle_epi8(table, hi);
            acc[n][0] = _mm256_add_epi16(acc[n][0], _mm256_unpacklo_epi8(first, zero));
            acc[n][1] = _mm256_add_epi16(acc[n][1], _mm256_unpackhi_epi8(first, zero));
            acc[n][2] = _mm256_add_epi16(acc[n][2], _mm256_unpacklo_epi8(second, zero));
            acc[n][3] = _mm256_add_epi16(acc[n][3], _mm256_unpackhi_epi8(second, zero));
        }
    }
    // Each entry's two lane sums added together.
    for (int n = 0; n < N; ++n) {
        const __m256i* a = acc[n];
        low[n] = _mm256_add_epi16(_mm256_permute2x128_si256(a[0], a[1], 0x20), _mm256_permute2x128_si256(a[0], a[1], 0x31));
        high[n] = _mm256_add_epi16(_mm256_permute2x128_si256(a[2], a[3], 0x20), _mm256_permute2x128_si256(a[2], a[3], 0x31));
    }
}

// sums16 through one table.
void sums16(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, __m256i& low, __m256i& high) {
    const std::uint8_t* const luts[1] = {lut};
    __m256i lows[1], highs[1];
    sums16<1>(block, pairs, luts, lows, highs);
    low = lows[0];
    high = highs[0];
}

// Entries 8 g to 8 g + 7 of 16-bit sums stored as sums16 gives them, widened.
__m256i widen8(__m256i low, __m256i high, int g) {
    const __m256i half = g < 2 ? low : high;
    return _mm256_cvtepu16_epi32(g % 2 == 0 ? _mm256_castsi256_si128(half) : _mm256_extracti128_si256(half, 1));
}

// Bits of the eight lanes where fl(fma(fa, a, fl(fb b))) < limit.
std::uint32_t below8(__m256i a, __m256i b, __m256 fa, __m256 fb, __m256 limit) {
    const __m256 c = _mm256_fmadd_ps(fa, _mm256_cvtepi32_ps(a), _mm256_mul_ps(fb, _mm256_cvtepi32_ps(b)));
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(c, limit, _CMP_LT_OQ)));
}

}  // namespace

void block_sums(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, std::uint16_t* out) {
    __m256i low, high;
    sums16(block, pairs, lut, low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), high);
}

namespace {

// Bit t set where entry t's Q (entries 0-15 in low, 16-31 in high) is below
// limit.
std::uint32_t sums_below(__m256i low, __m256i high, std::int32_t limit) {
    const __m256i bound = _mm256_set1_epi16(static_cast<std::int16_t>(limit));
    const __m256i below = _mm256_packs_epi16(_mm256_cmpgt_epi16(bound, low), _mm256_cmpgt_epi16(bound, high));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(below, 0xd8)));
}

}  // namespace

std::uint32_t stored_survivors(const std::uint16_t* sums, std::int32_t limit) {
    return sums_below(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 16)), limit);
}

std::uint32_t block_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut,
                              std::int32_t limit, std::uint16_t* sums) {
    __m256i low, high;
    sums16(block, pairs, lut, low, high);
    if (sums != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), high);
    }
    return sums_below(low, high, limit);
}

std::uint32_t fine_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* fine,
                             const std::uint16_t* sums, std::uint32_t mask, std::int32_t limit) {
    __m256i low, high;
    sums16(block, pairs, fine, low, high);
    alignas(32) std::uint16_t fine_sums[PackedCodes::kBlock];
    _mm256_store_si256(reinterpret_cast<__m256i*>(fine_sums), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(fine_sums + 16), high);
    // 256 Q + F in 32-bit lanes, eight entries at a time.
    const __m256i bound = _mm256_set1_epi32(limit);
    std::uint32_t below = 0;
    for (int g = 0; g < 4; ++g) {
        const __m256i q = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 8 * g)));
        const __m256i f = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(fine_sums + 8 * g)));
        const __m256i combined = _mm256_add_epi32(_mm256_slli_epi32(q, 8), f);
        const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, combined)));
        below |= static_cast<std::uint32_t>(bits) << (8 * g);
    }
    return mask & below;
}

std::uint32_t split_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut_a,
                              const std::uint8_t* lut_b, float da, float db, float limit, std::uint16_t* sums_a,
                              std::uint16_t* sums_b) {
    const std::uint8_t* const luts[2] = {lut_a, lut_b};
    __m256i low[2], high[2];
    sums16<2>(block, pairs, luts, low, high);
    if (sums_a != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums_a), low[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums_a + 16), high[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums_b), low[1]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums_b + 16), high[1]);
    }
    const __m256 fa = _mm256_set1_ps(da), fb = _mm256_set1_ps(db), bound = _mm256_set1_ps(limit);
    std::uint32_t below = 0;
    for (int g = 0; g < 4; ++g) {
        below |= below8(widen8(low[0], high[0], g), widen8(low[1], high[1], g), fa, fb, bound) << (8 * g);
    }
    return below;
}

std::uint32_t split_fine_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* fine_a,
                                   const std::uint8_t* fine_b, const std::uint16_t* sums_a,
                                   const std::uint16_t* sums_b, float fa, float fb, float limit, std::uint32_t mask) {
    const std::uint8_t* const luts[2] = {fine_a, fine_b};
    __m256i low[2], high[2];
    sums16<2>(block, pairs, luts, low, high);
    const __m256 wa = _mm256_set1_ps(fa), wb = _mm256_set1_ps(fb), bound = _mm256_set1_ps(limit);
    // V = 256 Q + F in 32-bit lanes, eight entries at a time: below 2^24,
    // so exact as floats.
    const auto combined = [](const std::uint16_t* sums, __m256i f, int g) {
        const __m256i q = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 8 * g)));
        return _mm256_add_epi32(_mm256_slli_epi32(q, 8), f);
    };
    std::uint32_t below = 0;
    for (int g = 0; g < 4; ++g) {
        const __m256i va = combined(sums_a, widen8(low[0], high[0], g), g);
        const __m256i vb = combined(sums_b, widen8(low[1], high[1], g), g);
        below |= below8(va, vb, wa, wb, bound) << (8 * g);
    }
    return mask & below;
}

namespace {

// Each lane's sum over subspaces in order, from 0, of entry(i, codes) for
// the eight entries t[g..g + 8) of a block: each subspace's codes are picked
// from its 16 bytes by one shuffle.
template <class Entry8>
__m256 gathered_sums(const std::uint8_t* block, const std::uint32_t* t, std::uint64_t m, Entry8 entry8) {
    const __m256i nibble = _mm256_set1_epi32(0x0f);
    const __m256i places = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    // Byte t & 15 of each subspace's 16, its high nibble from t = 16 on.
    const __m256i bytes = _mm256_and_si256(places, nibble);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    const __m128i pick = _mm_packus_epi16(words, _mm_setzero_si128());
    const __m256i shift = _mm256_slli_epi32(_mm256_srli_epi32(places, 4), 2);
    __m256 sum = _mm256_setzero_ps();
    for (std::uint64_t i = 0; i < m; ++i) {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i * 16));
        const __m256i picked = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(row, pick));
        sum = _mm256_add_ps(sum, entry8(i, _mm256_and_si256(_mm256_srlv_epi32(picked, shift), nibble)));
    }
    return sum;
}

// Every entry's sum over subspaces in order, from 0, of its entry in a table
// of 16 entries a row, for all 32 entries of a block: a row sits in
// registers and the block's codes select from it by permutes, which for a
// block with more than a few entries to score is far cheaper than gathering
// each. row(i) gives row i (in two halves without AVX-512).
#if defined(__AVX512F__)
template <class Row>
void whole_block_sums(const std::uint8_t* block, std::uint64_t m, Row row, float* out) {
    __m512 low = _mm512_setzero_ps(), high = _mm512_setzero_ps();
    for (std::uint64_t i = 0; i < m; ++i) {
        // The permute reads the low four bits of each index: the low nibble
        // as it is, the high one shifted down. (Zero-masked forms, for the
        // reason sums16 gives.)
        const __m512i codes =
            _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i * 16)));
        const __m512 r = row(i);
        low = _mm512_add_ps(low, _mm512_maskz_permutexvar_ps(0xFFFF, codes, r));
        high = _mm512_add_ps(high, _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, codes, 4), r));
    }
    _mm512_storeu_ps(out, low);
    _mm512_storeu_ps(out + 16, high);
}
#else
template <class Row>
void whole_block_sums(const std::uint8_t* block, std::uint64_t m, Row row, float* out) {
    __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::uint64_t i = 0; i < m; ++i) {
        __m256 lo, hi;
        row(i, lo, hi);
        for (int g = 0; g < 4; ++g) {
            // Entries 8 g to 8 g + 7: bytes 8 (g % 2) on, high nibbles for g >= 2.
            __m256i codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + i * 16 + 8 * (g % 2))));
            if (g >= 2) codes = _mm256_srli_epi32(codes, 4);
            // Bit 3 picks the half, moved to the sign the blend reads.
            const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(codes, 28));
            const __m256 e = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, codes), _mm256_permutevar8x32_ps(hi, codes), pick);
            sum[g] = _mm256_add_ps(sum[g], e);
        }
    }
    for (int g = 0; g < 4; ++g) _mm256_storeu_ps(out + 8 * g, sum[g]);
}
#endif

// Whether n entries of a block are scored by whole_block_sums rather than by
// gathers: with AVX-512 always, with AVX2 from two gathers' worth on.
bool whole_block_pays(int n) noexcept {
#if defined(__AVX512F__)
    return n > 0;
#else
    return n > 8;
#endif
}

// out[r] = all[t[r]].
void pick_scores(const float* all, const std::uint32_t* t, int n, float* out) noexcept {
    for (int r = 0; r < n; ++r) out[r] = all[t[r]];
}

}  // namespace

void packed_split_scores(const std::uint8_t* block, std::uint32_t* t, int n, std::uint64_t m, const float* terms,
                         const float* inner, float dc, std::uint64_t ksub, float* out) noexcept {
    if (ksub == 16 && whole_block_pays(n)) {
        // Each row is formed as assemble_table forms it.
        alignas(64) float all[PackedCodes::kBlock];
#if defined(__AVX512F__)
        const __m512 dc16 = _mm512_set1_ps(dc);
        whole_block_sums(block, m, [&](std::uint64_t i) {
            const __m512 e = _mm512_add_ps(_mm512_loadu_ps(terms + i * 16), _mm512_loadu_ps(inner + i * 16));
            return i == 0 ? _mm512_add_ps(e, dc16) : e;
        }, all);
#else
        const __m256 dc8 = _mm256_set1_ps(dc);
        whole_block_sums(block, m, [&](std::uint64_t i, __m256& lo, __m256& hi) {
            lo = _mm256_add_ps(_mm256_loadu_ps(terms + i * 16), _mm256_loadu_ps(inner + i * 16));
            hi = _mm256_add_ps(_mm256_loadu_ps(terms + i * 16 + 8), _mm256_loadu_ps(inner + i * 16 + 8));
            if (i == 0) {
                lo = _mm256_add_ps(lo, dc8);
                hi = _mm256_add_ps(hi, dc8);
            }
        }, all);
#endif
        pick_scores(all, t, n, out);
        return;
    }
    for (int r = n; r % 8 != 0; ++r) t[r] = t[n - 1];
    const __m256 dc8 = _mm256_set1_ps(dc);
    for (int g = 0; g < n; g += 8) {
        // Row 0's entries take dc as assemble_table adds it, after the sum.
        const auto entry8 = [&](std::uint64_t i, __m256i codes) {
            const __m256 e = _mm256_add_ps(_mm256_i32gather_ps(terms + i * ksub, codes, 4),
                                           _mm256_i32gather_ps(inner + i * ksub, codes, 4));
            return i == 0 ? _mm256_add_ps(e, dc8) : e;
        };
        _mm256_storeu_ps(out + g, gathered_sums(block, t + g, m, entry8));
    }
}

// Eight entries at a time where rows hold 16 entries: each subspace's codes
// are picked from its 16 bytes by one shuffle and its entries gathered; each
// lane sums in subspace order as the plain scan does, so the floats are the
// same. Other rows four at a time, by plain loads.
void packed_scores(const std::uint8_t* block, std::uint32_t* t, int n, std::uint64_t m, const float* table,
                   std::uint64_t ksub, float* out) noexcept {
    if (ksub == 16 && whole_block_pays(n)) {
        alignas(64) float all[PackedCodes::kBlock];
#if defined(__AVX512F__)
        whole_block_sums(block, m, [&](std::uint64_t i) { return _mm512_loadu_ps(table + i * 16); }, all);
#else
        whole_block_sums(block, m, [&](std::uint64_t i, __m256& lo, __m256& hi) {
            lo = _mm256_loadu_ps(table + i * 16);
            hi = _mm256_loadu_ps(table + i * 16 + 8);
        }, all);
#endif
        pick_scores(all, t, n, out);
        return;
    }
    const int width = ksub == 16 ? 8 : 4;
    for (int r = n; r % width != 0; ++r) t[r] = t[n - 1];
    if (ksub == 16) {
        for (int g = 0; g < n; g += 8) {
            const auto entry8 = [&](std::uint64_t i, __m256i codes) {
                return _mm256_i32gather_ps(table + i * 16, codes, 4);
            };
            _mm256_storeu_ps(out + g, gathered_sums(block, t + g, m, entry8));
        }
        return;
    }
    for (int g = 0; g < n; g += 4) {
        const std::uint8_t* b[4];
        int s[4];
        for (int r = 0; r < 4; ++r) {
            b[r] = block + (t[g + r] & 15);
            s[r] = t[g + r] < 16 ? 0 : 4;
        }
        __m128 sum = _mm_setzero_ps();
        for (std::uint64_t i = 0; i < m; ++i) {
            const float* row = table + i * ksub;
            const std::uint64_t x = i * 16;
            sum = _mm_add_ps(sum, _mm_setr_ps(row[(b[0][x] >> s[0]) & 0x0f], row[(b[1][x] >> s[1]) & 0x0f],
                                              row[(b[2][x] >> s[2]) & 0x0f], row[(b[3][x] >> s[3]) & 0x0f]));
        }
        _mm_storeu_ps(out + g, sum);
    }
}

}  // namespace tessel::detail
