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

// Row i's least and greatest entry; false when a row holds a non-finite one.
bool row_ranges(const float* table, std::uint64_t m, std::uint64_t ksub, float* low, float* high) {
    if (ksub == 16) {
        __m256 nan_probe = _mm256_setzero_ps();
        const __m256 zero = _mm256_setzero_ps();
        for (std::uint64_t i = 0; i < m; ++i) {
            const __m256 a = _mm256_loadu_ps(table + i * 16), b = _mm256_loadu_ps(table + i * 16 + 8);
            // x * 0 is NaN exactly for infinite and NaN x.
            nan_probe = _mm256_add_ps(nan_probe, _mm256_add_ps(_mm256_mul_ps(a, zero), _mm256_mul_ps(b, zero)));
            __m256 lo = _mm256_min_ps(a, b), hi = _mm256_max_ps(a, b);
            lo = _mm256_min_ps(lo, _mm256_permute2f128_ps(lo, lo, 1));
            hi = _mm256_max_ps(hi, _mm256_permute2f128_ps(hi, hi, 1));
            lo = _mm256_min_ps(lo, _mm256_shuffle_ps(lo, lo, 0x4e));
            hi = _mm256_max_ps(hi, _mm256_shuffle_ps(hi, hi, 0x4e));
            lo = _mm256_min_ps(lo, _mm256_shuffle_ps(lo, lo, 0xb1));
            hi = _mm256_max_ps(hi, _mm256_shuffle_ps(hi, hi, 0xb1));
            low[i] = _mm256_cvtss_f32(lo);
            high[i] = _mm256_cvtss_f32(hi);
        }
        return _mm256_movemask_ps(_mm256_cmp_ps(nan_probe, nan_probe, _CMP_UNORD_Q)) == 0;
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
    return true;
}

// lut row i: round((entry - low[i]) x inv), clamped to [0, qmax], in float
// arithmetic whose error quantize_table bounds.
void fill_lut(const float* table, std::uint64_t m, std::uint64_t ksub, const float* low, float inv,
              std::int32_t qmax, std::uint8_t* lut) {
    if (ksub == 16) {
        const __m256 inv8 = _mm256_set1_ps(inv);
        const __m256i top8 = _mm256_set1_epi32(qmax), zero = _mm256_setzero_si256();
        for (std::uint64_t i = 0; i < m; ++i) {
            const __m256 base = _mm256_set1_ps(low[i]);
            const __m256 a = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(table + i * 16), base), inv8);
            const __m256 b = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(table + i * 16 + 8), base), inv8);
            const __m256i qa = _mm256_max_epi32(_mm256_min_epi32(_mm256_cvtps_epi32(a), top8), zero);
            const __m256i qb = _mm256_max_epi32(_mm256_min_epi32(_mm256_cvtps_epi32(b), top8), zero);
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(qa, qb), 0xd8);
            const __m128i bytes =
                _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lut + i * 16), bytes);
        }
        return;
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t c = 0; c < ksub; ++c) {
            const float scaled = (table[i * ksub + c] - low[i]) * inv;
            const auto v = static_cast<std::int32_t>(std::nearbyint(scaled));
            lut[i * 16 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, qmax));
        }
    }
}

}  // namespace

void set_fast_scan(bool on) noexcept { fast_scan_on.store(on, std::memory_order_relaxed); }
bool fast_scan_enabled() noexcept { return fast_scan_on.load(std::memory_order_relaxed); }

// Entry (i, c) = T, row minimum L, step delta and its float reciprocal inv
// (delta inv = 1 + e, |e| <= u). The lut holds q = round(fl(fl(T - L) inv)),
// so that delta q - (T - L) = delta (q - z) + delta (z - y inv) + (delta inv -
// 1) y + (y - (T - L)) with y = fl(T - L) <= R (1 + u), z = fl(y inv): at most
// delta / 2 + u z delta + u y + u R, plus 2^-126 twice where subnormals flush,
// which is below err = delta / 2 + 4 u R + 2^-124 + 2^-120 delta. Every entry
// is then at least L + delta q - err, and the exact sum of a code's entries at
// least sum L + delta Q - m err. The float sum errs from the exact one by at
// most 2 m u sum_i max |T| + 2 m 2^-126 (bounded partial sums, no overflow
// below kLargest). The bound's own double arithmetic errs far below 2^-36 of
// its magnitudes, and base leaves room for lower_bound's one rounding.
bool quantize_table(const float* table, std::uint64_t m, std::uint64_t ksub, QuantizedTable& out) {
    const std::uint64_t padded = m + (m & 1);
    if (m == 0 || ksub > 16 || m > 32767) return false;
    thread_local std::vector<float> tls_low, tls_high;
    std::vector<float>& low = tls_low;
    std::vector<float>& high = tls_high;
    low.resize(m);
    high.resize(m);
    if (!row_ranges(table, m, ksub, low.data(), high.data())) return false;
    double spread = 0.0, magnitude = 0.0, offsets = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) {
        spread = std::max(spread, static_cast<double>(high[i]) - static_cast<double>(low[i]));
        magnitude += std::max(std::fabs(static_cast<double>(low[i])), std::fabs(static_cast<double>(high[i])));
        offsets += static_cast<double>(low[i]);
    }
    if (!(spread >= kNarrowest) || !(magnitude <= kLargest)) return false;
    const std::int32_t qmax = std::min<std::int32_t>(255, static_cast<std::int32_t>(32767 / m));
    const auto delta = static_cast<float>(spread / qmax);
    const auto inv = static_cast<float>(1.0 / static_cast<double>(delta));
    out.lut.assign(padded * 16, 0);
    fill_lut(table, m, ksub, low.data(), inv, qmax, out.lut.data());
    std::int32_t top = 0;
    for (std::uint64_t i = 0; i < m; ++i) top += *std::max_element(out.lut.data() + i * 16, out.lut.data() + i * 16 + 16);

    const double md = static_cast<double>(m), u = kUnitRoundoff, step = static_cast<double>(delta);
    const double entry_err = step / 2 + 4 * u * spread + 4 * kSmallestNormal + 64 * kSmallestNormal * step;
    const double sum_err = 2 * md * u * magnitude + 2 * md * kSmallestNormal;
    const double own_err = 1.0 / 68719476736.0 * (magnitude + md * spread + md * entry_err);  // 2^-36
    const double base = offsets - md * entry_err - sum_err - own_err;
    out.base = round_down(base - 2 * u * (std::fabs(base) + step * top) - 4 * kSmallestNormal);
    out.delta = delta;
    out.top = top;
    return true;
}

namespace {

// Q of a block's 32 entries as 16-bit lanes: entries 0-15 in low, 16-31 in
// high. At most 32767, so signed and unsigned readings agree.
void sums16(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, __m256i& low, __m256i& high) {
    const __m256i nibble = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (std::uint64_t p = 0; p < pairs; ++p) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * p));
        const __m256i table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + 32 * p));
        // Lane 0 looks up subspace 2p, lane 1 subspace 2p + 1.
        const __m256i first = _mm256_shuffle_epi8(table, _mm256_and_si256(codes, nibble));
        const __m256i second = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(codes, 4), nibble));
        acc0 = _mm256_add_epi16(acc0, _mm256_unpacklo_epi8(first, zero));
        acc1 = _mm256_add_epi16(acc1, _mm256_unpackhi_epi8(first, zero));
        acc2 = _mm256_add_epi16(acc2, _mm256_unpacklo_epi8(second, zero));
        acc3 = _mm256_add_epi16(acc3, _mm256_unpackhi_epi8(second, zero));
    }
    // Each entry's two lane sums added together.
    low = _mm256_add_epi16(_mm256_permute2x128_si256(acc0, acc1, 0x20), _mm256_permute2x128_si256(acc0, acc1, 0x31));
    high = _mm256_add_epi16(_mm256_permute2x128_si256(acc2, acc3, 0x20), _mm256_permute2x128_si256(acc2, acc3, 0x31));
}

}  // namespace

void block_sums(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, std::uint16_t* out) {
    __m256i low, high;
    sums16(block, pairs, lut, low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), high);
}

std::uint32_t block_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut,
                              std::int32_t limit) {
    __m256i low, high;
    sums16(block, pairs, lut, low, high);
    const __m256i bound = _mm256_set1_epi16(static_cast<std::int16_t>(limit));
    const __m256i below = _mm256_packs_epi16(_mm256_cmpgt_epi16(bound, low), _mm256_cmpgt_epi16(bound, high));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(below, 0xd8)));
}

}  // namespace tessel::detail
