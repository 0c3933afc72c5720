#pragma once

#include <cstdint>

// Distance kernels: two rows of `n` floats in, one float out. Pointers need no
// alignment. Swapping a and b gives a bit-identical result in every kernel.
//
// Indexes call l2_distance_avx2 or inner_product_avx2 (engine/core/metric.h
// says which); cosine_distance_avx2 serves only the module function. The
// scalar kernels are the reference for tests; the neon entry points forward to
// them on x86-64.
namespace tessel {

float l2_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept;
float l2_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept;
float l2_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept;

// <a, b>: a plain sum in index order, and in the avx2 kernel eight lanes of
// fused multiply-adds reduced as l2_distance_avx2 reduces them, then the tail.
float inner_product_scalar(const float* a, const float* b, std::uint64_t n) noexcept;
float inner_product_avx2(const float* a, const float* b, std::uint64_t n) noexcept;

// Four l2_distance_avx2(rows[r], q, n) at once, each bit-identical to the
// single call: one accumulator per row, so that four independent chains of
// fused multiply-adds overlap instead of one waiting on the last.
void l2_distance_avx2_x4(const float* q, const float* const rows[4], std::uint64_t n, float out[4]) noexcept;
// Four inner_product_avx2(rows[r], q, n) at once, each bit-identical to the single call.
void inner_product_avx2_x4(const float* q, const float* const rows[4], std::uint64_t n, float out[4]) noexcept;

// Sum of squares of n floats in eight lanes. For estimates and bounds only:
// its summation order is not that of any distance kernel.
float squared_norm_avx2(const float* x, std::uint64_t n) noexcept;

}  // namespace tessel
