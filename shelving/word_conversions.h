// Every conversion between floats and the mix word, named by its direction. A sample x at full
// scale +-1 is the word x * 2^23 (kMixFullScale), as the host's PCM16 merge at volume 256 makes of
// 16-bit samples.
//   into the words, from samples:  word_of_sample / words_of_samples: nearest, ties to even, in
//                                  every rounding mode (whoever feeds the filter floats: the
//                                  plug-ins, the tool), so every caller gets the same word;
//   into the words, from the filter's output (already in word units): word_in_thread_mode /
//                                  words_in_thread_mode: the thread's rounding mode, as the host's
//                                  own conversion (the kernels);
//   out of the words, to samples:  sample_of_word / samples_of_words: (float)word * 2^-23, the
//                                  thread's mode beyond 24 bits.
// Each has one scalar and one packed (SSE2 or WebAssembly SIMD128, four at a time) form.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "platform/platform.h"

#if defined(SHELVING_EQ_SSE2)
#include <emmintrin.h>
#endif
#if defined(SHELVING_EQ_WASM_SIMD)
#include <wasm_simd128.h>
#endif

constexpr int32_t kMixFullScale = 1 << 23;
constexpr float kMixWordScale = static_cast<float>(kMixFullScale);
constexpr float kMixFloatScale = 1.0f / kMixWordScale;
constexpr float kMixWordLimit = 2147483648.0f;  // 2^31: the first float beyond the words

// --- Into the words, from samples: nearest, ties to even, in every rounding mode ----------------

// x * 2^23 rounded to nearest, ties to even, in every rounding mode: the scaled value is exact,
// as are its truncation (the cast), the truncation's difference from it and the step by one, so
// no rounding of the thread's takes part. Saturated at the int32 range; NaN gives 0. Tells *beyond
// whether the rounded value lies outside that range (beyond may be null).
inline int32_t word_of_sample(double x, bool* beyond) {
  const double v = x * static_cast<double>(kMixFullScale);
  if (v != v) {
    if (beyond != nullptr) *beyond = false;
    return 0;
  }
  // Far enough out that the rounding cannot bring it back into range; infinities too.
  const double kFar = 4294967296.0;  // 2^32
  int64_t rounded;
  if (v >= kFar) {
    rounded = INT64_MAX;
  } else if (v <= -kFar) {
    rounded = INT64_MIN;
  } else {
    const int64_t t = static_cast<int64_t>(v);  // toward zero
    const double frac = v - static_cast<double>(t);
    const bool odd = (t & 1) != 0;
    rounded = t + (frac > 0.5 || (frac == 0.5 && odd)) - (frac < -0.5 || (frac == -0.5 && odd));
  }
  const bool over = rounded > INT32_MAX || rounded < INT32_MIN;
  if (beyond != nullptr) *beyond = over;
  if (over) return rounded > 0 ? INT32_MAX : INT32_MIN;
  return static_cast<int32_t>(rounded);
}

// The same for a float (a float is exact as a double, and so is its scaled value).
inline int32_t word_of_sample(float x) { return word_of_sample(static_cast<double>(x), nullptr); }

#if defined(SHELVING_EQ_SSE2)
inline __m128 mix_word_select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// Four samples to words, as word_of_sample. Truncation and exact differences only, so the
// thread's rounding mode plays no part: v = x * 2^23 is exact (a power-of-two scale, or an overflow
// to infinity, which saturates anyway), its truncation t converts back to float exactly, and so
// does v - t.
inline __m128i words_of_samples(__m128 x) {
  const __m128 v = _mm_mul_ps(x, _mm_set1_ps(kMixWordScale));
  const __m128i t = _mm_cvttps_epi32(v);  // out of range or NaN: INT32_MIN
  const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
  const __m128 odd = _mm_castsi128_ps(_mm_srai_epi32(_mm_slli_epi32(t, 31), 31));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 minus_half = _mm_set1_ps(-0.5f);
  const __m128 up = _mm_or_ps(_mm_cmpgt_ps(frac, half), _mm_and_ps(_mm_cmpeq_ps(frac, half), odd));
  const __m128 down =
      _mm_or_ps(_mm_cmplt_ps(frac, minus_half), _mm_and_ps(_mm_cmpeq_ps(frac, minus_half), odd));
  // A mask is -1 where set: subtracting it rounds up, adding it rounds down.
  const __m128i rounded =
      _mm_add_epi32(_mm_sub_epi32(t, _mm_castps_si128(up)), _mm_castps_si128(down));
  __m128 words = _mm_castsi128_ps(rounded);
  words = mix_word_select(_mm_cmpge_ps(v, _mm_set1_ps(kMixWordLimit)),
                          _mm_castsi128_ps(_mm_set1_epi32(INT32_MAX)), words);
  words = mix_word_select(_mm_cmplt_ps(v, _mm_set1_ps(-kMixWordLimit)),
                          _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN)), words);
  return _mm_castps_si128(_mm_and_ps(_mm_cmpord_ps(x, x), words));  // NaN: 0
}

#endif

#if defined(SHELVING_EQ_WASM_SIMD)
// Four samples to words, as word_of_sample: the scaled value is exact (or infinite, which
// saturates), and WebAssembly rounds only to nearest, ties to even; the saturating truncation
// gives INT32_MAX and INT32_MIN beyond the range and 0 for NaN, as the scalar form does.
inline v128_t words_of_samples(v128_t x) {
  return wasm_i32x4_trunc_sat_f32x4(
      wasm_f32x4_nearest(wasm_f32x4_mul(x, wasm_f32x4_splat(kMixWordScale))));
}
#endif

// --- Into the words, from the filter's output: the thread's rounding mode -----------------------

// cvtss2si (elsewhere rint, frintx on ARM), not a cast: follow the thread's rounding mode. Out of
// range saturates, NaN gives 0.
inline int32_t word_in_thread_mode(float value) {
  if (value != value) return 0;
  if (value >= kMixWordLimit) return INT32_MAX;
  if (value < -kMixWordLimit) return INT32_MIN;
#if defined(SHELVING_EQ_SSE2)
  return _mm_cvtss_si32(_mm_set_ss(value));
#else
  // Integral and within range, the cast is exact.
  return static_cast<int32_t>(std::rint(value));
#endif
}

#if defined(SHELVING_EQ_SSE2)
// Four at a time, as word_in_thread_mode: the converting instruction gives INT32_MIN for NaN and
// anything out of range, so only the top and NaN need fixing (INT32_MIN ^ -1 = INT32_MAX). On a
// thread that rounds to nearest, words_in_thread_mode(x * kMixWordScale) is words_of_samples(x).
inline __m128i words_in_thread_mode(__m128 o) {
  const __m128i words = _mm_cvtps_epi32(o);
  const __m128i too_big = _mm_castps_si128(_mm_cmpge_ps(o, _mm_set1_ps(kMixWordLimit)));
  const __m128i is_number = _mm_castps_si128(_mm_cmpord_ps(o, o));
  return _mm_and_si128(_mm_xor_si128(words, too_big), is_number);
}
#endif

#if defined(SHELVING_EQ_WASM_SIMD)
// Four at a time, as word_in_thread_mode (whose thread mode is to nearest here).
inline v128_t words_in_thread_mode(v128_t o) {
  return wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(o));
}
#endif

// --- Out of the words, to samples: the thread's rounding mode -----------------------------------

// A word back to audio: (float)word times 2^-23. Exact for words within +-2^24 (twice full
// scale); beyond, the conversion rounds to 24 bits in the thread's mode, as the packed
// conversion does.
inline float sample_of_word(int32_t word) { return static_cast<float>(word) * kMixFloatScale; }

#if defined(SHELVING_EQ_SSE2)
// Four words back, as sample_of_word.
inline __m128 samples_of_words(__m128i words) {
  return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(kMixFloatScale));
}
#endif

#if defined(SHELVING_EQ_WASM_SIMD)
inline v128_t samples_of_words(v128_t words) {
  return wasm_f32x4_mul(wasm_f32x4_convert_i32x4(words), wasm_f32x4_splat(kMixFloatScale));
}
#endif
