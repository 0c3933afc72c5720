#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/distance.h"

namespace tessel {

// How an index compares vectors. Every metric is "smaller is better":
//   L2      squared L2;
//   IP      1 - <q, x>;
//   Cosine  1 - <q, x> over vectors normalised once when added (stored that
//           way) and a query normalised once per call. A vector whose norm is
//           below kMinNorm becomes the zero vector, at distance exactly 1.
// The codes are the metric byte of the file: they never change once files
// carry them.
enum class Metric : std::uint8_t { L2 = 0, IP = 1, Cosine = 2 };

inline constexpr double kMinNorm = 1e-10;

// "l2", "ip" or "cosine".
const char* metric_name(Metric metric) noexcept;
// The metric of that name; nullopt for any other string.
std::optional<Metric> metric_from_name(std::string_view name) noexcept;
// The metric a stored code names; nullopt for a code that names none.
std::optional<Metric> metric_from_code(std::uint8_t code) noexcept;

// Writes x scaled to unit length into out (which may be x): the norm is
// summed in double, so no float magnitude overflows it, and a norm below
// kMinNorm gives zeros. NaN stays NaN.
void normalize_into(const float* x, std::uint64_t n, float* out) noexcept;

// n rows as an index of this metric stores or compares them: for Cosine each
// row normalised into `scratch`, otherwise the rows as given.
std::span<const float> prepared_rows(Metric metric, std::span<const float> rows, std::uint64_t n,
                                     std::uint64_t dim, std::vector<float>& scratch);

// The distance every index of this metric reports for a stored row x and a
// prepared query q. Symmetric bit for bit, like the kernels.
inline float metric_distance(Metric metric, const float* q, const float* x, std::uint64_t n) noexcept {
    return metric == Metric::L2 ? l2_distance_avx2(q, x, n) : 1.0f - inner_product_avx2(q, x, n);
}

// Four metric_distance(metric, q, rows[r], n), each bit-identical to the single call.
inline void metric_distance_x4(Metric metric, const float* q, const float* const rows[4], std::uint64_t n,
                               float out[4]) noexcept {
    if (metric == Metric::L2) {
        l2_distance_avx2_x4(q, rows, n, out);
        return;
    }
    inner_product_avx2_x4(q, rows, n, out);
    for (int r = 0; r < 4; ++r) out[r] = 1.0f - out[r];
}

}  // namespace tessel
