#include "processing/sample_process.h"

#include <cstring>

#include "driver/driver_entries.h"
#include "processing/filter_span.h"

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

  filter_span(state, scratch, dest, count, (operation & kStereoBit) != 0);

  *build_cursor = dest + count;
  return kResultOk;
}
