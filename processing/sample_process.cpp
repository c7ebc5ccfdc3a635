#include "processing/sample_process.h"

#include <emmintrin.h>

#include <climits>
#include <cstring>

#include "processing/stage_step.h"

namespace {

struct StageFilters {
  StageQuotients low;
  StageQuotients high;
};

// cvtss2si, not a cast: follow the thread's rounding mode. Out of range saturates, NaN adds 0.
int32_t to_mix_word(float value) {
  if (value != value) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value < -2147483648.0f) return INT32_MIN;
  return _mm_cvtss_si32(_mm_set_ss(value));
}

void filter_word(SampleState* state, const StageFilters& filter, int channel, int32_t word,
                 int32_t* dest) {
  const float low = stage_step(filter.low, state->low_history[channel], static_cast<double>(word));
  const float high = stage_step(filter.high, state->high_history[channel], double{low});
  // Add as unsigned: the sum must wrap, and signed overflow is undefined.
  *dest =
      static_cast<int32_t>(static_cast<uint32_t>(*dest) + static_cast<uint32_t>(to_mix_word(high)));
}

}  // namespace

int32_t ZAX_CALL FLTSMP_sample_process(SampleState* state, HostWord arg2, HostWord arg3,
                                       HostWord arg4, int32_t** build_cursor, void* build_end,
                                       HostWord arg7, HostWord arg8, HostWord arg9, HostWord arg10,
                                       HostWord arg11, HostWord, const MixerRecord* mixer,
                                       uint32_t operation) {
  int32_t* const dest = *build_cursor;
  const uintptr_t dest_address = reinterpret_cast<uintptr_t>(dest);
  const uintptr_t end_address = reinterpret_cast<uintptr_t>(build_end);
  // A reversed span is empty; a span past the scratch buffer is cut to it, and the cursor then
  // shows the host how far this call got.
  uintptr_t span = end_address > dest_address ? end_address - dest_address : 0;
  if (span > kScratchBytes) span = kScratchBytes;

  int32_t* const scratch = g_module.scratch;
  std::memset(scratch, 0, span);
  int32_t* scratch_cursor = scratch;
  void* const scratch_end = reinterpret_cast<char*>(scratch) + span;

  const uint32_t features = QOR_MMX_available();
  mixer->merge(arg2, arg3, arg4, &scratch_cursor, scratch_end, arg7, arg8, arg9, arg10, arg11,
               operation, features);

  // Only words inside the span count, wherever the merge left its cursor.
  const uintptr_t scratch_address = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t cursor_address = reinterpret_cast<uintptr_t>(scratch_cursor);
  uintptr_t produced = cursor_address > scratch_address ? cursor_address - scratch_address : 0;
  if (produced > span) produced = span;
  const uint32_t count = static_cast<uint32_t>(produced / 4);

  const StageFilters filter{stage_quotients(state->low_coeffs),
                            stage_quotients(state->high_coeffs)};
  if (operation & kStereoBit) {
    uint32_t i = 0;
    for (; i + 1 < count; i += 2) {
      filter_word(state, filter, kLeft, scratch[i], &dest[i]);
      filter_word(state, filter, kRight, scratch[i + 1], &dest[i + 1]);
    }
    // A lone last word is a left word; the right channel waits for its pair.
    if (i < count) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
  } else {
    // Mono data runs on the left-channel histories.
    for (uint32_t i = 0; i < count; ++i) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
  }

  *build_cursor = dest + count;
  return 0;
}
