// The stand-in's mixer routine: 16-bit PCM into 32-bit mix words.
#include <algorithm>

#include "standin_host/zax_host.h"

namespace {

// sample x volume added to the word, wrapping, as the host's mixer adds contributions. Unsigned
// arithmetic gives the wrap without signed overflow.
void add(int32_t& word, int32_t sample, int32_t volume) {
  word = static_cast<int32_t>(static_cast<uint32_t>(word) +
                              static_cast<uint32_t>(sample) * static_cast<uint32_t>(volume));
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
  int32_t* const out = *cursor;

  // Whole frames only: as many as the span holds and the source has left.
  const uintptr_t frame_bytes = stereo ? 8 : 4;
  const auto start = reinterpret_cast<uintptr_t>(out);
  const auto limit = reinterpret_cast<uintptr_t>(end);
  const uintptr_t room = limit > start ? (limit - start) / frame_bytes : 0;
  const uint32_t remaining =
      source->position < source->frame_count ? source->frame_count - source->position : 0;
  const auto frames = static_cast<uint32_t>(std::min<uintptr_t>(room, remaining));

  // Interleaved frames of source->channels samples; a mono mix of a stereo source takes the mean
  // of its first two, a stereo mix of a mono source puts it on both sides.
  const size_t stride = source->channels;
  const int16_t* const pcm = source->frames + size_t{source->position} * stride;
  const int32_t left_volume = source->left_volume;
  const int32_t right_volume = source->right_volume;
  if (stereo && stride == 2) {
    for (size_t i = 0; i < 2 * size_t{frames}; i += 2) {
      add(out[i], pcm[i], left_volume);
      add(out[i + 1], pcm[i + 1], right_volume);
    }
  } else if (stereo) {
    const size_t right = stride == 1 ? 0 : 1;
    for (size_t i = 0; i < frames; ++i) {
      add(out[2 * i], pcm[i * stride], left_volume);
      add(out[2 * i + 1], pcm[i * stride + right], right_volume);
    }
  } else if (stride == 1) {
    for (size_t i = 0; i < frames; ++i) add(out[i], pcm[i], left_volume);
  } else {
    for (size_t i = 0; i < frames; ++i)
      add(out[i], (int32_t{pcm[i * stride]} + int32_t{pcm[i * stride + 1]}) / 2, left_volume);
  }
  source->position += frames;
  *cursor = out + (stereo ? 2 * size_t{frames} : frames);
}

const MixerRecord* zax_mixer_record(void) { return &g_mixer; }
}
