#pragma once

#include <string>

// The choice of kernel set that `import vemo` makes, apart from the CPU it
// runs on so that it can be tried with any feature set. Built for baseline
// x86-64: nothing here may run an AVX instruction.
namespace vemo_dispatch {

// What the CPU offers and the operating system has enabled (a set is usable
// only when the OS saves its registers on a context switch).
struct CpuFeatures {
    bool avx2_fma = false;  // AVX2 and FMA, with the YMM state enabled
    bool avx512 = false;    // AVX-512 F, BW, DQ and VL, with the opmask and ZMM state enabled
};

// The set to load, "avx2" or "avx512", or null with the text of the
// ImportError in `error`.
struct SimdChoice {
    const char* set = nullptr;
    std::string error;
};

CpuFeatures detect_cpu() noexcept;

// `requested` is the value of VEMO_SIMD, null when it is unset: unset or
// empty picks the widest set the CPU has.
SimdChoice choose_simd(const CpuFeatures& cpu, const char* requested);

}  // namespace vemo_dispatch
