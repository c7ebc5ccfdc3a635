#include "processing/filter_span.h"

#include <cstring>

#include "processing/packed_kernels.h"
#include "processing/plain_kernel.h"
#include "shelving/float_bits.h"

namespace {

// A build with SHELVING_EQ_PLAIN_KERNEL sends every span through the plain kernel, which the packed
// ones must equal bit for bit; so does a target with neither SSE2 nor WebAssembly's SIMD128, which
// has no packed kernels.
#if defined(SHELVING_EQ_PLAIN_KERNEL) || !defined(SHELVING_EQ_PACKED)
constexpr bool kPlainKernelOnly = true;
#else
constexpr bool kPlainKernelOnly = false;
#endif

// All eight exponent bits set: an infinity or a NaN.
constexpr uint32_t kExponentBits = 0x7F800000u;

// An instance with a history that is not finite (written by a host, say) would add 0 or saturate
// for good: it starts again from silence. Tested on the bits, so that no rounding mode or DAZ
// setting can change the answer.
void recover_histories(SampleState* state) {
  bool non_finite = false;
  for (int channel = kLeft; channel < kChannels; ++channel) {
    for (int k = 0; k < kHistoryWords; ++k) {
      non_finite |= (bits_of(state->low_history[channel][k]) & kExponentBits) == kExponentBits;
      non_finite |= (bits_of(state->high_history[channel][k]) & kExponentBits) == kExponentBits;
    }
  }
  if (non_finite) {
    std::memset(state->low_history, 0, sizeof state->low_history);
    std::memset(state->high_history, 0, sizeof state->high_history);
  }
}

}  // namespace

void filter_span(SampleState* state, int32_t* words, int32_t* dest, uint32_t count, bool stereo) {
  const StageFilters filter{stage_quotients(state->low_coeffs),
                            stage_quotients(state->high_coeffs)};
  if (kPlainKernelOnly || count < kPackedMinWords) {
    plain_filter(state, filter, words, dest, count, stereo);
  } else {
#if defined(SHELVING_EQ_PACKED)
#if defined(SHELVING_EQ_SSE2)
    const bool nearest = thread_rounds_to_nearest();
#else
    const bool nearest = true;  // WebAssembly rounds only to nearest
#endif
    if (stereo) {
      packed_filter_stereo(state, filter, words, dest, count, nearest);
    } else {
      packed_filter_mono(state, filter, words, dest, count, nearest);
    }
#endif
  }
  recover_histories(state);
}
