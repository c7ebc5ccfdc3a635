/*
 * Scales samples to and from mix words, where full scale is 2^23 and the range above it is
 * headroom. Input conversions bring integers or doubles to words. Output conversions round words
 * to the file's depth first and limit them after, counting what was clipped, while the float path
 * keeps the headroom. The loops hold no state between calls, so a buffer can be converted in
 * blocks and the returned counts added up.
 */
#include "tools/shelving-eq/audio/sample_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "shelving/word_conversions.h"

namespace shelving_eq_tool {

namespace {

// word / 2^shift rounded half up (shift > 0): the floor, plus one where the highest bit shifted
// out is set. Adding the half before shifting would overflow for words near the top.
int32_t shift_rounded(int32_t word, int shift) {
  // With shift 8, 384 (1.5) gives 1 + 1 = 2, and -384 (-1.5) gives -2 + 1 = -1.
  return (word >> shift) + ((word >> (shift - 1)) & 1);
}

}  // namespace

int32_t to_24_bit(double normalised) {
  const double scaled = std::nearbyint(normalised * kMixFullScale);
  if (!(scaled > -kMixFullScale)) return -kMixFullScale;  // NaN too
  if (scaled > kMixFullScale - 1) return kMixFullScale - 1;
  return static_cast<int32_t>(scaled);
}

void int32_shift_to_words(int32_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] >>= 8;  // arithmetic shift: floor
}

uint64_t doubles_to_words(const double* samples, size_t count, int32_t* words) {
  uint64_t over = 0;
  for (size_t i = 0; i < count; ++i) {
    bool beyond = false;
    words[i] = word_of_sample(samples[i], &beyond);
    over += beyond;
  }
  return over;
}

uint64_t words_to_ints(const int32_t* words, size_t count, int bits, int32_t* out) {
  // A shift of 0 would make shift_rounded shift by -1, which is undefined, so 24 bits needs its
  // own path.
  if (bits == 24) {
    uint64_t clipped = 0;
    for (size_t i = 0; i < count; ++i) {
      clipped += words[i] > kMixFullScale - 1 || words[i] < -kMixFullScale;
      out[i] = static_cast<int32_t>(
          static_cast<uint32_t>(std::clamp(words[i], -kMixFullScale, kMixFullScale - 1)) << 8);
    }
    return clipped;
  }
  const int shift = 24 - bits;
  const int32_t top = (int32_t{1} << (bits - 1)) - 1;
  uint64_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t value = shift_rounded(words[i], shift);
    clipped += value > top || value < -top - 1;
    const int32_t limited = std::clamp(value, -top - 1, top);
    // Shifted as unsigned, since a negative value's left shift is undefined before C++20.
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(limited) << (32 - bits));
  }
  return clipped;
}

uint64_t words_to_pcm16(const int32_t* words, size_t count, int16_t* out) {
  uint64_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    // Tested after rounding: 8388479 gives 32767, but 8388480 rounds up to 32768 and counts as
    // clipped.
    const int32_t value = shift_rounded(words[i], 8);
    clipped += value > INT16_MAX || value < INT16_MIN;
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
  }
  return clipped;
}

// Adds to *saturated without clearing it, so the caller must set it before the first block.
uint64_t words_to_floats(const int32_t* words, size_t count, float* out, uint64_t* saturated) {
  uint64_t beyond = 0;
  uint64_t at_limit = 0;
  for (size_t i = 0; i < count; ++i) {
    out[i] = sample_of_word(words[i]);
    // Strictly beyond: a word of exactly 2^23 becomes 1.0 and is not counted, though the integer
    // conversions clip it.
    beyond += std::fabs(out[i]) > 1.0f;
    at_limit += words[i] == INT32_MAX || words[i] == INT32_MIN;
  }
  *saturated += at_limit;
  return beyond;
}

}  // namespace shelving_eq_tool
