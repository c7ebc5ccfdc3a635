// Holds the floating-point environment that the design was written for, for a scope.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

// The host may run its thread in any rounding mode, with flush-to-zero or denormals-are-zero, or
// (32-bit Windows) with the x87 precision cut to 24 bits. The design's coefficients are part of
// the module's contract, so it runs in round-to-nearest with every exception masked and FTZ and
// DAZ off, at 53-bit x87 precision for any runtime routine that still uses that unit; the host
// gets its own controls back, and keeps any exception flag the design raised. On 64-bit ARM the
// controls are FPCR (rounding mode, flush-to-zero, default NaN, trap enables, FEAT_AFP's AH and
// FIZ, the half-precision ones) and the flags live apart in FPSR, which the guard leaves alone.
// The code under the guard must sit behind a call the compiler cannot inline, so that none of its
// arithmetic can be scheduled outside the guard.
struct FpuEnvironmentGuard {
#if defined(__i386__) || defined(__x86_64__)
  static constexpr uint32_t kFlags = 0x003F;
  // Round to nearest, all six exceptions masked, FTZ and DAZ off.
  static constexpr uint32_t kDesignMxcsr = 0x1F80;
  uint32_t saved_mxcsr;
#endif
#if defined(_WIN32) && defined(__i386__)
  uint16_t saved_x87;
#endif
#if defined(__aarch64__)
  // All controls zero: round to nearest, no flushing, NaNs propagated, no traps.
  static constexpr uint64_t kDesignFpcr = 0;
  uint64_t saved_fpcr;
#endif

  FpuEnvironmentGuard() {
#if defined(__i386__) || defined(__x86_64__)
    saved_mxcsr = _mm_getcsr();
    _mm_setcsr(kDesignMxcsr);
#endif
#if defined(_WIN32) && defined(__i386__)
    // The memory clobbers keep the compiler from moving loads and stores across the switch.
    __asm__ volatile("fnstcw %0" : "=m"(saved_x87) : : "memory");
    const uint16_t wanted = static_cast<uint16_t>((saved_x87 & ~0x0300u) | 0x0200u);  // 53 bits
    __asm__ volatile("fldcw %0" : : "m"(wanted) : "memory");
#endif
#if defined(__aarch64__)
    __asm__ volatile("mrs %0, fpcr" : "=r"(saved_fpcr) : : "memory");
    __asm__ volatile("msr fpcr, %0" : : "r"(kDesignFpcr) : "memory");
#endif
  }
  ~FpuEnvironmentGuard() {
#if defined(__aarch64__)
    __asm__ volatile("msr fpcr, %0" : : "r"(saved_fpcr) : "memory");
#endif
#if defined(_WIN32) && defined(__i386__)
    __asm__ volatile("fldcw %0" : : "m"(saved_x87) : "memory");
#endif
#if defined(__i386__) || defined(__x86_64__)
    _mm_setcsr(saved_mxcsr | (_mm_getcsr() & kFlags));
#endif
  }
  FpuEnvironmentGuard(const FpuEnvironmentGuard&) = delete;
  FpuEnvironmentGuard& operator=(const FpuEnvironmentGuard&) = delete;
};
