#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "engine/core/distance_bounds.h"
#include "engine/core/inner_product_bounds.h"
#include "engine/core/top_k.h"

namespace tessel::detail {

// The selection that makes a matrix-product search exact. Rows are offered
// with the bounds L <= kernel <= U (DistanceBounds) of their distance to one
// query. The cut is the k-th smallest U offered so far: a row whose L exceeds
// it has k rows strictly nearer and cannot be among the k nearest, so only
// the others are kept as candidates. recheck() then measures the survivors
// with the kernel, and the k best of those are exactly what a full scan would
// choose.
//
// `Candidate` is an aggregate {float distance; key}: the distance holds the
// lower bound until recheck() replaces it with the kernel's value. A row with
// a bound that is not finite (overflow, NaN) certifies nothing and is always
// kept, with a lower bound of -infinity. Reusable through reset().
template <class Candidate>
class CertifiedCut {
public:
    void reset(std::uint64_t k) {
        upper_.reset(k);
        candidates_.clear();
        cut_ = std::numeric_limits<float>::infinity();
    }
    void reserve(std::uint64_t k) { upper_.reserve(k); }

    float cut() const noexcept { return cut_; }
    std::uint64_t candidates() const noexcept { return candidates_.size(); }

    // Whether the row came in on its bounds (and so may have moved the cut).
    bool offer(float lower, float upper, const Candidate& c) {
        if (!std::isfinite(lower) || !std::isfinite(upper)) {
            candidates_.push_back(c);
            candidates_.back().distance = -std::numeric_limits<float>::infinity();
            return false;
        }
        if (lower > cut_) return false;
        candidates_.push_back(c);
        candidates_.back().distance = lower;
        upper_.offer(upper);
        if (upper_.full()) cut_ = upper_.worst();
        return true;
    }

    // Gives the candidates' storage back once the caller is done with them.
    void release() { std::vector<Candidate>().swap(candidates_); }

    // Drops the candidates that the cut has ruled out since they came in.
    void shed() {
        std::erase_if(candidates_, [cut = cut_](const Candidate& c) { return c.distance > cut; });
    }

    // The surviving candidates, in the order they came, each with
    // distance = exact(candidate), the kernel's value.
    template <class Exact>
    std::vector<Candidate>& recheck(Exact exact) {
        shed();
        for (Candidate& c : candidates_) c.distance = exact(c);
        return candidates_;
    }
    // The same, four candidates at a time where exact4(c) sets c[0..4)'s
    // distances each to what exact would give.
    template <class Exact, class Exact4>
    std::vector<Candidate>& recheck(Exact exact, Exact4 exact4) {
        shed();
        std::size_t i = 0;
        for (; i + 4 <= candidates_.size(); i += 4) exact4(candidates_.data() + i);
        for (; i < candidates_.size(); ++i) candidates_[i].distance = exact(candidates_[i]);
        return candidates_;
    }

    // Offers row j of `count` rows for every j whose lower bound does not
    // rule it out against the cut as it stands, in increasing j, through
    // visit(j, lower, upper). The bounds come from approx = ||x||^2 + ||q||^2
    // - 2 dot[j] and spread = root[j] + q_root, eight rows at a time, and are
    // the values DistanceBounds::lower and upper give one row at a time.
    template <class Visit>
    void screen(const DistanceBounds& bounds, const float* dot, const float* norm, const float* root, float q_norm,
                float q_root, std::uint64_t count, Visit visit) const {
        const __m256 minus_two = _mm256_set1_ps(-2.0f), qn8 = _mm256_set1_ps(q_norm), qr8 = _mm256_set1_ps(q_root);
        std::uint64_t j = 0;
        for (; j + 8 <= count; j += 8) {
            const __m256 approx =
                _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j), _mm256_add_ps(_mm256_loadu_ps(norm + j), qn8));
            const __m256 spread = _mm256_add_ps(_mm256_loadu_ps(root + j), qr8);
            const __m256 lower8 = bounds.lower8(approx, spread);
            auto hits = static_cast<unsigned>(DistanceBounds::needs_attention8(lower8, _mm256_set1_ps(cut_)));
            if (hits == 0) continue;
            alignas(32) float lower[8], up[8];
            _mm256_store_ps(lower, lower8);
            _mm256_store_ps(up, bounds.upper8(approx, spread));
            for (; hits != 0; hits &= hits - 1) {
                const int lane = std::countr_zero(hits);
                visit(j + static_cast<std::uint64_t>(lane), lower[lane], up[lane]);
            }
        }
        for (; j < count; ++j) {
            const float approx = std::fma(-2.0f, dot[j], norm[j] + q_norm);
            const float spread = root[j] + q_root;
            visit(j, bounds.lower(approx, spread), bounds.upper(approx, spread));
        }
    }

    // screen() for the ip and cosine distance 1 - <x, q>: the bounds come
    // from dot[j] and prod = root[j] * q_root (InnerProductBounds), and are
    // the values its lower and upper give one row at a time.
    template <class Visit>
    void screen_inner(const InnerProductBounds& bounds, const float* dot, const float* root, float q_root,
                      std::uint64_t count, Visit visit) const {
        const __m256 qr8 = _mm256_set1_ps(q_root);
        std::uint64_t j = 0;
        for (; j + 8 <= count; j += 8) {
            const __m256 dot8 = _mm256_loadu_ps(dot + j);
            const __m256 prod = _mm256_mul_ps(_mm256_loadu_ps(root + j), qr8);
            const __m256 lower8 = bounds.lower8(dot8, prod);
            auto hits = static_cast<unsigned>(DistanceBounds::needs_attention8(lower8, _mm256_set1_ps(cut_)));
            if (hits == 0) continue;
            alignas(32) float lower[8], up[8];
            _mm256_store_ps(lower, lower8);
            _mm256_store_ps(up, bounds.upper8(dot8, prod));
            for (; hits != 0; hits &= hits - 1) {
                const int lane = std::countr_zero(hits);
                visit(j + static_cast<std::uint64_t>(lane), lower[lane], up[lane]);
            }
        }
        for (; j < count; ++j) {
            const float prod = root[j] * q_root;
            visit(j, bounds.lower(dot[j], prod), bounds.upper(dot[j], prod));
        }
    }

private:
    BoundedTopK<float, std::less<float>> upper_;  // the k smallest upper bounds
    std::vector<Candidate> candidates_;           // (lower bound, key), then (kernel, key)
    float cut_ = std::numeric_limits<float>::infinity();
};

}  // namespace tessel::detail
