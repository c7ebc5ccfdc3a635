// The packed kernels: the plain kernel's arithmetic, two stage steps to an SSE2 register, bit for
// bit the same in every rounding mode and denormal setting.
#pragma once

#include <cstdint>

#include "processing/plain_kernel.h"

// Below this count the pipelines do not fill: filter_span gives such spans to the plain kernel.
constexpr uint32_t kPackedMinWords = 4;

// Both kernels read their words from scratch and leave merge words and low outputs (as float
// bits) there; the high outputs wait in a block of their own and are added into dest a block at a
// time. nearest: the thread rounds to nearest, which allows the shortcut of kernel_choices.h.
// count is at least kPackedMinWords.
void packed_filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch,
                        int32_t* dest, uint32_t count, bool nearest);
void packed_filter_stereo(SampleState* state, const StageFilters& filter, int32_t* scratch,
                          int32_t* dest, uint32_t count, bool nearest);
