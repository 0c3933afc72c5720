/*
 * Finds out which kernel sets this CPU and operating system can run, then settles on one.
 * detect_cpu gathers the features through CPUID and XGETBV; choose_simd touches no hardware, so
 * its answer follows from its two arguments alone. A refusal comes back as text in `error`, with
 * `set` left null.
 */
#include "python/simd_choice.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

namespace vemo_dispatch {
namespace {

// XCR0, the state components the OS saves: XMM | YMM for AVX, and opmask |
// ZMM_Hi256 | Hi16_ZMM on top for AVX-512. XGETBV is no AVX instruction; it
// is valid once CPUID reports OSXSAVE.
constexpr std::uint64_t kYmmState = 0x6;
constexpr std::uint64_t kZmmState = 0xE0;

std::uint64_t enabled_state() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

bool has(unsigned reg, int bit) noexcept { return (reg >> bit) & 1u; }

}  // namespace

CpuFeatures detect_cpu() noexcept {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool fma = has(c, 12), osxsave = has(c, 27), avx = has(c, 28);
    if (!osxsave || !avx || !fma) return f;
    // XGETBV raises an invalid-opcode fault while OSXSAVE is off, so this stays below the return
    // above.
    const std::uint64_t xcr0 = enabled_state();
    // Both bits are required: an XCR0 of 0x3 leaves 0x2 here, not 0x6, and no feature is reported.
    if ((xcr0 & kYmmState) != kYmmState) return f;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.avx2_fma = has(b, 5);
    f.avx512 = f.avx2_fma && has(b, 16) && has(b, 17) && has(b, 30) && has(b, 31) &&
               (xcr0 & kZmmState) == kZmmState;
    return f;
}

SimdChoice choose_simd(const CpuFeatures& cpu, const char* requested) {
    SimdChoice out;
    if (!cpu.avx2_fma) {
        out.error = "vemo needs an x86-64 CPU with AVX2 and FMA, enabled by the operating system; this one has not";
        return out;
    }
    if (requested == nullptr || *requested == '\0') {
        out.set = cpu.avx512 ? "avx512" : "avx2";
    } else if (std::strcmp(requested, "avx2") == 0) {
        out.set = "avx2";
    } else if (std::strcmp(requested, "avx512") == 0 && cpu.avx512) {
        out.set = "avx512";
    } else if (std::strcmp(requested, "avx512") == 0) {
        out.error = "VEMO_SIMD=avx512 needs a CPU with AVX-512 (F, BW, DQ and VL); valid values on this one: "
                    "avx2, or empty for automatic";
    } else {
        // The comparisons are case-sensitive, so "AVX2" lands here too; `requested` is non-null by
        // now, which makes appending it valid.
        out.error = std::string("VEMO_SIMD must be ") + (cpu.avx512 ? "avx2 or avx512" : "avx2") +
                    " on this CPU, or empty for automatic, not '" + requested + "'";
    }
    return out;
}

}  // namespace vemo_dispatch
