// Holds the x87 unit at double precision for a scope.
#pragma once

#include <cstdint>

// On 32-bit Windows the C runtime computes pow, sin and cos on the x87 unit, whose precision a
// game process may have cut to 24 bits; elsewhere the math library does not use it.
struct FpuPrecisionGuard {
#if defined(_WIN32) && defined(__i386__)
  uint16_t saved;
  FpuPrecisionGuard() {
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    uint16_t wanted = static_cast<uint16_t>((saved & ~0x0300u) | 0x0200u);  // 53-bit mantissa
    __asm__ volatile("fldcw %0" : : "m"(wanted));
  }
  ~FpuPrecisionGuard() { __asm__ volatile("fldcw %0" : : "m"(saved)); }
  FpuPrecisionGuard(const FpuPrecisionGuard&) = delete;
  FpuPrecisionGuard& operator=(const FpuPrecisionGuard&) = delete;
#endif
};
