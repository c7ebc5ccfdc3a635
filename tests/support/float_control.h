// The thread's floating-point control register as a host would set it: MXCSR on x86, FPCR on
// 64-bit ARM. The rounding mode itself goes through <cfenv>.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>

// Flush-to-zero of results and denormal inputs read as zero: two bits of MXCSR.
constexpr uint64_t kFlushToZero = 0x8000;
constexpr uint64_t kDenormalsAreZero = 0x0040;
// The control bits (the rest are exception flags, raised by any arithmetic).
constexpr uint64_t kFloatControls = 0xFFC0;

inline uint64_t float_control() { return _mm_getcsr(); }
inline void set_float_control(uint64_t value) { _mm_setcsr(static_cast<uint32_t>(value)); }

#elif defined(__aarch64__)

// FPCR.FZ does both: denormal results flush to zero and denormal inputs are read as zero.
constexpr uint64_t kFlushToZero = uint64_t{1} << 24;
constexpr uint64_t kDenormalsAreZero = kFlushToZero;
// FPCR holds controls only; the flags are in FPSR.
constexpr uint64_t kFloatControls = ~uint64_t{0};

inline uint64_t float_control() {
  uint64_t value;
  __asm__ volatile("mrs %0, fpcr" : "=r"(value) : : "memory");
  return value;
}
inline void set_float_control(uint64_t value) {
  __asm__ volatile("msr fpcr, %0" : : "r"(value) : "memory");
}

#endif
