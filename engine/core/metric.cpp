/*
 * Translates metrics to and from their names and stored codes, and prepares rows for comparison.
 * Only Cosine changes the rows, scaling each to unit length.
 */
#include "engine/core/metric.h"

#include <cmath>
#include <cstring>

namespace tessel {

const char* metric_name(Metric metric) noexcept {
    switch (metric) {
        case Metric::IP: return "ip";
        case Metric::Cosine: return "cosine";
        case Metric::L2: break;
    }
    return "l2";
}

std::optional<Metric> metric_from_name(std::string_view name) noexcept {
    if (name == "l2") return Metric::L2;
    if (name == "ip") return Metric::IP;
    if (name == "cosine") return Metric::Cosine;
    return std::nullopt;
}

std::optional<Metric> metric_from_code(std::uint8_t code) noexcept {
    // Relies on Cosine having the highest code and on the codes having no gaps.
    if (code > static_cast<std::uint8_t>(Metric::Cosine)) return std::nullopt;
    return static_cast<Metric>(code);
}

void normalize_into(const float* x, std::uint64_t n, float* out) noexcept {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Copied bytewise because x may sit at any byte offset.
        float v;
        std::memcpy(&v, x + i, sizeof(v));
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    const double norm = std::sqrt(sum);
    for (std::uint64_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, x + i, sizeof(v));
        // {3, 4} has norm 5 and becomes {0.6, 0.8}. A NaN norm fails the comparison, so it is
        // divided through rather than zeroed.
        const float scaled = norm < kMinNorm ? 0.0f : static_cast<float>(static_cast<double>(v) / norm);
        std::memcpy(out + i, &scaled, sizeof(scaled));
    }
}

std::span<const float> prepared_rows(Metric metric, std::span<const float> rows, std::uint64_t n,
                                     std::uint64_t dim, std::vector<float>& scratch) {
    // The result points into the caller's rows here, but into scratch for Cosine, so scratch must
    // then stay unchanged while the result is used.
    if (metric != Metric::Cosine) return rows.subspan(0, n * dim);
    scratch.resize(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) normalize_into(rows.data() + i * dim, dim, scratch.data() + i * dim);
    return scratch;
}

}  // namespace tessel
