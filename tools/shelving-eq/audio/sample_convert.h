// Per-sample conversions between files' samples, the mixer's 16-bit PCM and mix words. Plain
// loops over whole buffers, written so that the compiler can vectorise them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelving_eq_tool {

// Full scale of the 24-bit samples and of the mix words the tool works in.
inline constexpr int32_t kFullScale24 = 1 << 23;

// A normalised sample at 24-bit scale, rounded to nearest (ties to even) and limited to the range;
// NaN gives the negative limit.
int32_t to_24_bit(double normalised);
// to_24_bit over a buffer; returns how many samples were beyond full scale (|x| > 1).
uint64_t to_24_bit(const double* normalised, size_t count, int32_t* samples);

// Each sample, limited to 24 bits, as its upper 16 bits (floor) and its lower 8 bits (0..255).
void split_24_bit(const int32_t* samples, size_t count, int16_t* high, int16_t* low);

// Mix words at 24-bit scale to integers of bits (8..24) bits, rounded half up to that depth and
// clipped to its range, placed in the top bits of each 32-bit integer as libsndfile takes them.
// Returns the samples clipped.
uint64_t words_to_ints(const int32_t* words, size_t count, int bits, int32_t* out);
// The same for 16 bits, into 16-bit integers.
uint64_t words_to_pcm16(const int32_t* words, size_t count, int16_t* out);
// Mix words as floats, full scale 1; returns the samples beyond full scale (kept as they are).
uint64_t words_to_floats(const int32_t* words, size_t count, float* out);

}  // namespace shelving_eq_tool
