// The filter itself: both stages over a run of mix words, on any buffers.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "shelving/sample_state.h"

#if defined(SHELVING_EQ_SSE2)
#include <emmintrin.h>
#endif

// Runs words[0..count) through the instance's low-shelf then high-shelf stage (stereo: interleaved
// left/right pairs, a lone last word being a left word; mono: the left histories) and adds each
// result, converted in the thread's rounding mode and saturated, to dest[i], wrapping. words is
// used as working space and holds no meaning afterwards. Touches nothing but its arguments.
// [the processing entry, or any caller with its own buffers; never beside a set or close of the
// instance, or another call on it] words and dest must not overlap.
void filter_span(SampleState* state, int32_t* words, int32_t* dest, uint32_t count, bool stereo);

#if defined(SHELVING_EQ_SSE2)
// Whether the thread rounds to nearest (MXCSR bits 13 and 14 clear), which lets the conversions
// take their shortcut.
inline bool thread_rounds_to_nearest() {
  constexpr unsigned kRoundingControl = 0x6000;
  return (_mm_getcsr() & kRoundingControl) == 0;
}
#endif
