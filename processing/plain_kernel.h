// The plain kernel: one stage step per word and channel, the form that states what the processing
// computes. It serves short spans and the packed kernels' ends, and the whole span in a build with
// SHELVING_EQ_PLAIN_KERNEL.
#pragma once

#include <cstdint>

#include "processing/stage_step.h"
#include "shelving/sample_state.h"
#include "shelving/word_conversions.h"

// Both stages' quotients, formed once per call.
struct StageFilters {
  StageQuotients low;
  StageQuotients high;
};

// Add as unsigned: the sum must wrap, and signed overflow is undefined.
inline void add_mix_word(int32_t* dest, int32_t word) {
  *dest = static_cast<int32_t>(static_cast<uint32_t>(*dest) + static_cast<uint32_t>(word));
}

// One word through both stages of its channel, added into *dest.
inline void filter_word(SampleState* state, const StageFilters& filter, int channel, int32_t word,
                        int32_t* dest) {
  const float low = low_stage_step(filter.low, state->low_history[channel], word);
  const float high = high_stage_step(filter.high, state->high_history[channel], low);
  add_mix_word(dest, word_in_thread_mode(high));
}

// words[0..count) through both stages, added into dest: stereo as interleaved left/right with a
// lone last word on the left, mono on the left histories. words is only read.
void plain_filter(SampleState* state, const StageFilters& filter, const int32_t* words,
                  int32_t* dest, uint32_t count, bool stereo);
