// Holds the x87 unit at double precision for a scope.
#pragma once

#include <cstdint>

// A 32-bit Windows host may have cut the x87 precision to 24 bits. The design's own routines do
// their arithmetic on SSE2, which that setting does not reach; the guard keeps any x87 arithmetic
// that a runtime routine may still do during the design at 53 bits, and gives the host back its
// own control word. Elsewhere the x87 unit is not used for doubles.
struct FpuPrecisionGuard {
#if defined(_WIN32) && defined(__i386__)
  uint16_t saved;
  FpuPrecisionGuard() {
    // The memory clobbers keep the compiler from moving the design's loads and stores across the
    // switch.
    __asm__ volatile("fnstcw %0" : "=m"(saved) : : "memory");
    const uint16_t wanted = static_cast<uint16_t>((saved & ~0x0300u) | 0x0200u);  // 53-bit mantissa
    __asm__ volatile("fldcw %0" : : "m"(wanted) : "memory");
  }
  ~FpuPrecisionGuard() { __asm__ volatile("fldcw %0" : : "m"(saved) : "memory"); }
  FpuPrecisionGuard(const FpuPrecisionGuard&) = delete;
  FpuPrecisionGuard& operator=(const FpuPrecisionGuard&) = delete;
#endif
};
