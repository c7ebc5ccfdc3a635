/*
 * Adds ready-made 32-bit mix words to those already in a build buffer, as the merge callback held
 * in a mixer record. Each call takes as many whole frames as both the buffer and the source still
 * have, then moves the cursor and the source's position on by that much, so the next call
 * continues where this one stopped.
 */
#include "tools/shelving-eq/runner/word_merge.h"

#include <algorithm>

namespace shelving_eq_tool {

namespace {
const MixerRecord g_word_mixer{0, merge_words};
}  // namespace

void ZAX_CALL merge_words(HostWord source_word, HostWord, HostWord, int32_t** cursor, void* end,
                          HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                          uint32_t) {
  auto* source = reinterpret_cast<WordSource*>(source_word);
  if (source == nullptr || cursor == nullptr || *cursor == nullptr) return;
  int32_t* const out = *cursor;
  const uintptr_t frame_words = (operation & 1u) != 0 ? 2 : 1;
  const auto start = reinterpret_cast<uintptr_t>(out);
  const auto limit = reinterpret_cast<uintptr_t>(end);
  // Whole frames that fit: 20 bytes left in stereo give 20 / 8 = 2. An end at or before the cursor
  // gives 0, where the unsigned difference would wrap to a huge count.
  const uintptr_t room = limit > start ? (limit - start) / (4 * frame_words) : 0;
  const uint32_t remaining =
      source->position < source->frame_count ? source->frame_count - source->position : 0;
  const size_t count = std::min<uintptr_t>(room, remaining) * frame_words;
  const int32_t* const words = source->words + size_t{source->position} * frame_words;
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) + static_cast<uint32_t>(words[i]));
  source->position += static_cast<uint32_t>(count / frame_words);
  *cursor = out + count;
}

const MixerRecord* word_mixer_record() { return &g_word_mixer; }

}  // namespace shelving_eq_tool
