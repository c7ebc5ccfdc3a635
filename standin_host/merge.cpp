// The stand-in's mixer routine: 16-bit PCM into 32-bit mix words.
#include "standin_host/zax_host.h"

namespace {

int32_t frame_word(const ZaxPcmSource& source, uint32_t frame, int channel) {
  const int16_t* pcm = source.frames + static_cast<size_t>(frame) * source.channels;
  if (source.channels == 1) return pcm[0];
  // A stereo source on a mono mix takes the mean of its two channels.
  if (channel < 0) return (int32_t{pcm[0]} + int32_t{pcm[1]}) / 2;
  return pcm[channel];
}

// Wrapping addition, as the host's mixer adds contributions.
int32_t add(int32_t word, int64_t contribution) {
  return static_cast<int32_t>(static_cast<uint32_t>(word) + static_cast<uint32_t>(contribution));
}

MixerRecord g_mixer{0, zax_merge_pcm16};

}  // namespace

extern "C" {

void ZAX_CALL zax_merge_pcm16(HostWord source_word, HostWord, HostWord, int32_t** cursor, void* end,
                              HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                              uint32_t) {
  auto* source = reinterpret_cast<ZaxPcmSource*>(source_word);
  if (source == nullptr || cursor == nullptr || *cursor == nullptr) return;
  const bool stereo = (operation & 1u) != 0;
  const uintptr_t frame_bytes = stereo ? 8 : 4;
  int32_t* out = *cursor;
  const auto limit = reinterpret_cast<uintptr_t>(end);
  while (source->position < source->frame_count &&
         reinterpret_cast<uintptr_t>(out) + frame_bytes <= limit) {
    if (stereo) {
      out[0] = add(out[0], int64_t{frame_word(*source, source->position, 0)} * source->left_volume);
      out[1] =
          add(out[1], int64_t{frame_word(*source, source->position, 1)} * source->right_volume);
      out += 2;
    } else {
      out[0] =
          add(out[0], int64_t{frame_word(*source, source->position, -1)} * source->left_volume);
      out += 1;
    }
    ++source->position;
  }
  *cursor = out;
}

const MixerRecord* zax_mixer_record(void) { return &g_mixer; }
}
