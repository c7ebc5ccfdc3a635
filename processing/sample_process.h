// The processing entry: merge into the scratch buffer, filter, add into the build buffer.
#pragma once

#include <cstdint>

#include "shelving/sample_state.h"

constexpr uint32_t kStereoBit = 1;

int32_t ZAX_CALL FLTSMP_sample_process(SampleState* state, HostWord arg2, HostWord arg3,
                                       HostWord arg4, int32_t** build_cursor, void* build_end,
                                       HostWord arg7, HostWord arg8, HostWord arg9, HostWord arg10,
                                       HostWord arg11, HostWord ignored, const MixerRecord* mixer,
                                       uint32_t operation);
