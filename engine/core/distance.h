#pragma once

#include <cstdint>

// Distance kernels: two rows of `n` floats in, one float out. Pointers need no
// alignment. Swapping a and b gives a bit-identical result in every kernel.
//
// Every index calls l2_distance_avx2; cosine_distance_avx2 serves only the
// module function. The scalar kernels are the reference for tests; the neon
// entry points forward to them on x86-64.
namespace tessel {

float l2_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_scalar(const float* a, const float* b, std::uint64_t n) noexcept;
float l2_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_avx2(const float* a, const float* b, std::uint64_t n) noexcept;
float l2_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept;
float cosine_distance_neon(const float* a, const float* b, std::uint64_t n) noexcept;

}  // namespace tessel
