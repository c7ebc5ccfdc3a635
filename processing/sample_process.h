// The processing entry: merge into the scratch buffer, filter, add into the build buffer.
#pragma once

#include <cstdint>

#include "shelving/sample_state.h"

constexpr uint32_t kStereoBit = 1;

// [host, between open and close of this instance; never beside another processing call, of any
// instance, or a set or close of this one] merges into the scratch buffer, filters, adds into the
// build buffer and advances the cursor; always kResultOk. A span past the scratch buffer is cut
// to it, a reversed one is empty, a merge cursor outside the span is held to it.
int32_t ZAX_CALL FLTSMP_sample_process(SampleState* state, HostWord arg2, HostWord arg3,
                                       HostWord arg4, int32_t** build_cursor, void* build_end,
                                       HostWord arg7, HostWord arg8, HostWord arg9, HostWord arg10,
                                       HostWord arg11, HostWord ignored, const MixerRecord* mixer,
                                       uint32_t operation);
