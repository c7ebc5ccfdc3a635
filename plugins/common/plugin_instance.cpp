#include "plugins/common/plugin_instance.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "processing/filter_span.h"
#include "shelving/parameters.h"
#include "shelving/shelf_design.h"

namespace shelving_plugin {
namespace {

constexpr float kWordScale = 8388608.0f;          // 2^23
constexpr float kFloatScale = 1.0f / 8388608.0f;  // 2^-23
constexpr float kWordLimit = 2147483648.0f;       // 2^31

__m128 select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// Four floats to words, as float_to_word. Truncation and exact differences only, so the thread's
// rounding mode plays no part: v = x * 2^23 is exact (a power-of-two scale, or an overflow to
// infinity, which saturates anyway), its truncation t converts back to float exactly, and so
// does v - t.
__m128i to_words(__m128 x) {
  const __m128 v = _mm_mul_ps(x, _mm_set1_ps(kWordScale));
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
  words = select(_mm_cmpge_ps(v, _mm_set1_ps(kWordLimit)),
                 _mm_castsi128_ps(_mm_set1_epi32(INT32_MAX)), words);
  words = select(_mm_cmplt_ps(v, _mm_set1_ps(-kWordLimit)),
                 _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN)), words);
  return _mm_castps_si128(_mm_and_ps(_mm_cmpord_ps(x, x), words));  // NaN: 0
}

// The same in round to nearest (FTZ and DAZ change nothing here: the scale never makes a
// denormal, and a denormal input gives 0 either way): the converting instruction rounds ties to
// even itself and gives INT32_MIN for anything out of range or NaN, so only the top and NaN need
// fixing.
__m128i to_words_nearest(__m128 x) {
  const __m128 v = _mm_mul_ps(x, _mm_set1_ps(kWordScale));
  const __m128i words = _mm_cvtps_epi32(v);
  const __m128i top = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(kWordLimit)));
  const __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(x, x));
  return _mm_and_si128(_mm_xor_si128(words, top), ordered);  // INT32_MIN ^ -1 = INT32_MAX
}

template <bool kNearest>
__m128i convert(__m128 x) {
  return kNearest ? to_words_nearest(x) : to_words(x);
}

__m128 to_floats(__m128i words) {
  return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(kFloatScale));
}

template <bool kNearest>
void mono_in(const float* in, int32_t* words, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i),
                     convert<kNearest>(_mm_loadu_ps(in + i)));
  }
  for (; i < count; ++i) words[i] = float_to_word(in[i]);
}

void mono_out(const int32_t* dest, float* out, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(out + i, to_floats(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + i))));
  }
  for (; i < count; ++i) out[i] = word_to_float(dest[i]);
}

template <bool kNearest>
void stereo_in(const float* left, const float* right, int32_t* words, uint32_t frames) {
  uint32_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const __m128i l = convert<kNearest>(_mm_loadu_ps(left + i));
    const __m128i r = convert<kNearest>(_mm_loadu_ps(right + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i), _mm_unpacklo_epi32(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i + 4), _mm_unpackhi_epi32(l, r));
  }
  for (; i < frames; ++i) {
    words[2 * i] = float_to_word(left[i]);
    words[2 * i + 1] = float_to_word(right[i]);
  }
}

void stereo_out(const int32_t* dest, float* left, float* right, uint32_t frames) {
  uint32_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const __m128 a = to_floats(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + 2 * i)));
    const __m128 b = to_floats(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + 2 * i + 4)));
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; i < frames; ++i) {
    left[i] = word_to_float(dest[2 * i]);
    right[i] = word_to_float(dest[2 * i + 1]);
  }
}

}  // namespace

int32_t float_to_word(float x) {
  const __m128 v = _mm_set_ss(x);
  return _mm_cvtsi128_si32(thread_rounds_to_nearest() ? to_words_nearest(v) : to_words(v));
}

float word_to_float(int32_t word) { return static_cast<float>(word) * kFloatScale; }

Instance* create_instance(double sample_rate, bool stereo) {
  const float rate = static_cast<float>(sample_rate);
  if (!(rate > 0.0f) || !std::isfinite(rate)) return nullptr;
  auto* instance = new (std::nothrow) Instance{};
  if (instance == nullptr) return nullptr;
  instance->words = new (std::nothrow) int32_t[kPieceWords];
  instance->dest = new (std::nothrow) int32_t[kPieceWords];
  if (instance->words == nullptr || instance->dest == nullptr) {
    destroy_instance(instance);
    return nullptr;
  }
  instance->stereo = stereo;
  instance->driver.output_rate = rate;
  // As the module opens an instance: defaults stored and designed, histories at zero.
  SampleState& state = instance->state;
  state.driver = &instance->driver;
  store_default_parameters(&state);
  compute_shelf_coefficients(&state);
  return instance;
}

void destroy_instance(Instance* instance) {
  if (instance == nullptr) return;
  delete[] instance->words;
  delete[] instance->dest;
  delete instance;
}

void reset_histories(Instance* instance) {
  std::memset(instance->state.low_history, 0, sizeof instance->state.low_history);
  std::memset(instance->state.high_history, 0, sizeof instance->state.high_history);
}

void apply_controls(Instance* instance, const float values[kControls]) {
  if (instance->controls_applied &&
      std::memcmp(values, instance->applied, sizeof instance->applied) == 0) {
    return;
  }
  std::memcpy(instance->applied, values, sizeof instance->applied);
  instance->controls_applied = true;
  for (uint32_t token = 0; token < kControls; ++token) {
    *parameter_slot(&instance->state, token) =
        clamp_parameter(token, values[token], instance->driver.output_rate);
  }
  compute_shelf_coefficients(&instance->state);
}

void process(Instance* instance, const float* const in[], float* const out[], uint32_t frames) {
  const uint32_t piece_frames = instance->stereo ? kPieceWords / 2 : kPieceWords;
  const bool nearest = thread_rounds_to_nearest();
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, piece_frames);
    const uint32_t count = instance->stereo ? 2 * n : n;
    // The whole piece is read before any of it is written: in and out may alias.
    if (instance->stereo) {
      (nearest ? stereo_in<true> : stereo_in<false>)(in[0] + done, in[1] + done, instance->words,
                                                     n);
    } else {
      (nearest ? mono_in<true> : mono_in<false>)(in[0] + done, instance->words, n);
    }
    std::memset(instance->dest, 0, count * sizeof *instance->dest);
    filter_span(&instance->state, instance->words, instance->dest, count, instance->stereo);
    if (instance->stereo) {
      stereo_out(instance->dest, out[0] + done, out[1] + done, n);
    } else {
      mono_out(instance->dest, out[0] + done, n);
    }
    done += n;
  }
}

}  // namespace shelving_plugin
