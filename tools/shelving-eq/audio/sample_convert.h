// Per-sample conversions between files' samples and mix words. A sample x at full scale +-1 is
// the mix word x * 2^23, in both directions: what the host's PCM16 merge at volume 256 makes of
// 16-bit samples. Plain loops over whole buffers, written so that the compiler can vectorise them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shelving/word_conversions.h"

namespace shelving_eq_tool {

// A normalised sample at 24-bit scale, rounded to nearest (ties to even) and limited to the
// 24-bit range; NaN gives the negative limit. For making 24-bit samples, as the demo does.
int32_t to_24_bit(double normalised);

// Integers as libsndfile reads them (full scale 2^31) to words, in place: shifted down by 8
// (24-bit samples are the words themselves, 32-bit ones lose their lowest 8 bits).
void int32_shift_to_words(int32_t* samples, size_t count);
// Floating-point samples to words: rounded to nearest (ties to even) whatever the thread's rounding
// mode, saturating at the word range (+48 dBFS); NaN gives 0. Returns how many were beyond that
// range.
uint64_t doubles_to_words(const double* samples, size_t count, int32_t* words);

// Words to integers of bits (8..24) bits, rounded half up to that depth and clipped to its
// range, placed in the top bits of each 32-bit integer as libsndfile takes them (24 bits is the
// 32-bit format's scale too). Returns the samples clipped.
uint64_t words_to_ints(const int32_t* words, size_t count, int bits, int32_t* out);
// The same for 16 bits, into 16-bit integers.
uint64_t words_to_pcm16(const int32_t* words, size_t count, int16_t* out);
// Words as floats, full scale 1 (sample_of_word). Returns the samples beyond full scale (kept as
// they are); saturated counts the words at the ends of their range, where the mix itself clipped.
uint64_t words_to_floats(const int32_t* words, size_t count, float* out, uint64_t* saturated);

}  // namespace shelving_eq_tool
