// The tool's own merge, for files wider than 16 bits: it hands the module mix words made by the
// tool (full scale 2^23, as the host's PCM16 merge makes them at volume 256) instead of mixing
// 16-bit PCM.
#pragma once

#include <cstdint>

#include "host/host_ops.h"

namespace shelving_eq_tool {

struct WordSource {
  const int32_t* words;  // interleaved left/right when channels is 2
  uint32_t frame_count;
  uint32_t channels;  // 1 or 2, as the mix
  uint32_t position;  // next frame to mix
};

// Adds the source's next words to those from *cursor up to end, whole frames only, wrapping as
// the host's mixer adds; leaves *cursor past the last word written.
void ZAX_CALL merge_words(HostWord source, HostWord, HostWord, int32_t** cursor, void* end,
                          HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                          uint32_t features);

// A mixer record whose merge is merge_words.
const MixerRecord* word_mixer_record();

}  // namespace shelving_eq_tool
