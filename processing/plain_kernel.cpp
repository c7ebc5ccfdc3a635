/*
 * Runs the words in order, one at a time, because each step reads the history that its channel's
 * previous word left.
 */
#include "processing/plain_kernel.h"

void plain_filter(SampleState* state, const StageFilters& filter, const int32_t* words,
                  int32_t* dest, uint32_t count, bool stereo) {
  for (uint32_t i = 0; i < count; ++i) {
    // Mono data runs on the left-channel histories.
    const int channel = stereo && i % 2 == 1 ? kRight : kLeft;
    filter_word(state, filter, channel, words[i], &dest[i]);
  }
}
