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

// Distances to rows of eight-bit codes, element i of a code c standing for
// lo_i + c_i * step_i. The caller folds lo into the query once:
//   sq8_l2_distance:   sum_i (u_i - c_i * step_i)^2 with u = q - lo, each
//                      difference one fused multiply-add;
//   sq8_inner_product: sum_i w_i * c_i with w_i = q_i * step_i.
// Sixteen lanes (two eight-lane halves without AVX-512) summed lane-wise into
// eight, one more block of eight, then reduced as l2_distance_avx2 reduces,
// then the tail in index order, fused: the same bits from either kernel set.
// Codes need no alignment.
float sq8_l2_distance(const float* u, const float* step, const std::uint8_t* code, std::uint64_t n) noexcept;
float sq8_inner_product(const float* w, const std::uint8_t* code, std::uint64_t n) noexcept;
// Four of the calls above at once, each bit-identical to the single call.
void sq8_l2_distance_x4(const float* u, const float* step, const std::uint8_t* const codes[4], std::uint64_t n,
                        float out[4]) noexcept;
void sq8_inner_product_x4(const float* w, const std::uint8_t* const codes[4], std::uint64_t n, float out[4]) noexcept;

// sum_i w_i * c_i over eight-bit codes and 16-bit weights, in 32-bit integers:
// exact, and so the same from either kernel set, whenever
// sum_i |w_i| * 255 < 2^31 (callers scale their weights to keep it so).
std::int32_t sq8_dot_i16(const std::int16_t* w, const std::uint8_t* code, std::uint64_t n) noexcept;
// Four of the call above at once.
void sq8_dot_i16_x4(const std::int16_t* w, const std::uint8_t* const codes[4], std::uint64_t n,
                    std::int32_t out[4]) noexcept;

// Sum of squares of n floats in eight lanes. For estimates and bounds only:
// its summation order is not that of any distance kernel.
float squared_norm_avx2(const float* x, std::uint64_t n) noexcept;

}  // namespace tessel
