#include "processing/filter_span.h"

#include <emmintrin.h>

#include "processing/packed_kernels.h"
#include "processing/plain_kernel.h"

namespace {

// A build with SHELVING_EQ_PLAIN_KERNEL sends every span through the plain kernel, which the packed
// ones must equal bit for bit.
#if defined(SHELVING_EQ_PLAIN_KERNEL)
constexpr bool kPlainKernelOnly = true;
#else
constexpr bool kPlainKernelOnly = false;
#endif

// MXCSR bits 13 and 14: the rounding control, 0 for round to nearest.
constexpr unsigned kRoundingControl = 0x6000;

}  // namespace

void filter_span(SampleState* state, int32_t* words, int32_t* dest, uint32_t count, bool stereo) {
  const StageFilters filter{stage_quotients(state->low_coeffs),
                            stage_quotients(state->high_coeffs)};
  if (kPlainKernelOnly || count < kPackedMinWords) {
    plain_filter(state, filter, words, dest, count, stereo);
  } else {
    const bool nearest = (_mm_getcsr() & kRoundingControl) == 0;
    if (stereo) {
      packed_filter_stereo(state, filter, words, dest, count, nearest);
    } else {
      packed_filter_mono(state, filter, words, dest, count, nearest);
    }
  }
}
