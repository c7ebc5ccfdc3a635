/*
 * Turns caller samples into 32-bit mix words, runs them through filter_span and turns the result
 * back into the caller's type. filter_frames picks the sample type, and filter_typed then works in
 * pieces through two buffers of the stage's instance: words for the input, dest for the filtered
 * sum. The histories live in the instance's state, so they carry over from piece to piece and from
 * call to call until reset_stage clears them. open_stage must come first and close_stage last.
 * impulse_response opens and closes a mono stage of its own, so measuring disturbs no other stage.
 */
#include "python/src/filter_bridge.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "plugins/common/plugin_instance.h"
#include "processing/filter_span.h"
#include "shelving/parameters.h"
#include "shelving/word_conversions.h"

namespace shelving_eq_python {

struct Stage {
  // Owned: open_stage stores it and close_stage destroys it before deleting the wrapper.
  shelving_plugin::PluginInstance* instance;
};

namespace {

using shelving_plugin::kPieceWords;

// One sample to its mix word and back, per type (the scalar path, any stride).
int32_t word_of(double x) { return word_of_sample(x, nullptr); }
int32_t word_of(float x) { return word_of_sample(x); }
// The result fits easily: -32768 becomes -8388608, which is -2^23, the negative full scale of a
// mix word.
int32_t word_of(int16_t x) { return static_cast<int32_t>(x) * 256; }
int32_t word_of(int32_t x) { return x >> 8; }  // arithmetic: floor

// The types differ only in the return value, which overloads cannot tell apart, hence explicit
// specialisations. The primary has no body, so a new sample type needs its own.
template <typename T>
T sample_of(int32_t word);
template <>
double sample_of<double>(int32_t word) {
  return static_cast<double>(sample_of_word(word));
}
template <>
float sample_of<float>(int32_t word) {
  return sample_of_word(word);
}
template <>
int16_t sample_of<int16_t>(int32_t word) {
  // Rounded half up: the floor, plus one where the highest bit shifted out is set (adding the
  // half first would overflow near the top).
  const int32_t value = (word >> 8) + ((word >> 7) & 1);
  // Rounding can step past the top: 8388607 shifts to 32767, its bit 7 adds one, and 32768 is
  // clipped back to 32767. Words beyond full scale are clipped here too.
  return static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
}
template <>
int32_t sample_of<int32_t>(int32_t word) {
  // Clipping first makes the shift fit: -2^23 becomes -2^31, and 2^23 - 1 becomes 2^31 - 256.
  const int32_t limited = std::clamp(word, -kMixFullScale, kMixFullScale - 1);
  // Shifted as unsigned, because a left shift of a negative signed value is undefined before
  // C++20.
  return static_cast<int32_t>(static_cast<uint32_t>(limited) << 8);
}

// Contiguous runs, four at a time where SSE2 is; the scalar loops give the same words and samples.
template <typename T>
void contiguous_in(const T* in, int32_t* words, uint32_t count, bool /*nearest*/) {
  for (uint32_t i = 0; i < count; ++i) words[i] = word_of(in[i]);
}
template <typename T>
void contiguous_out(const int32_t* words, T* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = sample_of<T>(words[i]);
}

#if defined(SHELVING_EQ_SSE2)
template <>
void contiguous_in<float>(const float* in, int32_t* words, uint32_t count, bool nearest) {
  uint32_t i = 0;
  // words_in_thread_mode rounds however the thread is set, so it serves only when that is to
  // nearest; otherwise words_of_samples does the conversion.
  if (nearest) {
    for (; i + 4 <= count; i += 4) {
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(words + i),
          words_in_thread_mode(_mm_mul_ps(_mm_loadu_ps(in + i), _mm_set1_ps(kMixWordScale))));
    }
  } else {
    for (; i + 4 <= count; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i),
                       words_of_samples(_mm_loadu_ps(in + i)));
    }
  }
  // Takes the last one to three samples, or the whole run when it is shorter than four.
  for (; i < count; ++i) words[i] = word_of(in[i]);
}

// Four doubles to words, as word_of_sample, for a thread that rounds to nearest: the
// converting instruction rounds ties to even itself and gives INT32_MIN for anything out of range
// or NaN, which is right below the range; at the top (from 2^31 - 0.5, which rounds to 2^31) it
// becomes INT32_MAX, and NaN 0. The scale by 2^23 is exact, or overflows to infinity.
__m128i words_of_doubles_nearest(const double* in) {
  const __m128d scale = _mm_set1_pd(static_cast<double>(kMixFullScale));
  const __m128d top = _mm_set1_pd(2147483647.5);
  const __m128d a = _mm_mul_pd(_mm_loadu_pd(in), scale);
  const __m128d b = _mm_mul_pd(_mm_loadu_pd(in + 2), scale);
  // Each conversion leaves two words in the low half of its register; the unpack joins the halves
  // in input order.
  const __m128i words = _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
  // The 64-bit masks, each lane's low half taken: all ones or all zeros either way.
  const auto narrow = [](__m128d mask_a, __m128d mask_b) {
    // Picks 32-bit lanes 0 and 2, one from each 64-bit mask, so the masks line up with the four
    // words.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(_mm_castpd_si128(mask_a), _MM_SHUFFLE(3, 3, 2, 0)),
                              _mm_shuffle_epi32(_mm_castpd_si128(mask_b), _MM_SHUFFLE(3, 3, 2, 0)));
  };
  // For example, 256.0 scales to 2^31 and converts to INT32_MIN; its mask of ones flips that to
  // INT32_MAX. -300.0 also converts to INT32_MIN, but its mask is zero and the value stays.
  const __m128i above = narrow(_mm_cmpge_pd(a, top), _mm_cmpge_pd(b, top));
  // Only NaN compares unordered with itself, so its mask is zero and the final AND clears the
  // word.
  const __m128i ordered = narrow(_mm_cmpord_pd(a, a), _mm_cmpord_pd(b, b));
  return _mm_and_si128(_mm_xor_si128(words, above), ordered);  // INT32_MIN ^ -1 = INT32_MAX
}

template <>
void contiguous_in<double>(const double* in, int32_t* words, uint32_t count, bool nearest) {
  uint32_t i = 0;
  // There is no vector form for the other rounding modes: the scalar loop below then converts the
  // whole run.
  if (nearest) {
    for (; i + 4 <= count; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), words_of_doubles_nearest(in + i));
    }
  }
  for (; i < count; ++i) words[i] = word_of(in[i]);
}

template <>
void contiguous_out<float>(const int32_t* words, float* out, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(out + i,
                  samples_of_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i))));
  }
  for (; i < count; ++i) out[i] = sample_of<float>(words[i]);
}

template <>
void contiguous_out<double>(const int32_t* words, double* out, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // Goes through float as sample_of<double> does, so both paths give the same doubles; movehl
    // brings the upper two floats down for the second widening.
    const __m128 f = samples_of_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i)));
    _mm_storeu_pd(out + i, _mm_cvtps_pd(f));
    _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
  }
  for (; i < count; ++i) out[i] = sample_of<double>(words[i]);
}
#endif

// Strides count elements of T, not bytes, and may be negative. Each piece is read whole into words
// before its output is written; zero frames do nothing.
template <typename T>
void filter_typed(shelving_plugin::PluginInstance* instance, const T* in, ptrdiff_t in_frame,
                  ptrdiff_t in_channel, T* out, ptrdiff_t out_frame, ptrdiff_t out_channel,
                  size_t frames) {
  const bool stereo = instance->stereo;
  const ptrdiff_t lanes = stereo ? 2 : 1;
  // Halved for stereo so that a piece never exceeds kPieceWords words. A stereo count is then
  // always 2 * n, and no pair is split between pieces.
  const uint32_t piece_frames = stereo ? kPieceWords / 2 : kPieceWords;
  // Interleaved like the words (mono, or a (frames, 2) array in C order): converted as one run.
  const bool packed_in = in_frame == lanes && (!stereo || in_channel == 1);
  // Two channels taken from a wider array fail this test: with four channels out_frame is 4 while
  // lanes is 2, so the strided loop writes them and leaves the neighbours alone.
  const bool packed_out = out_frame == lanes && (!stereo || out_channel == 1);
#if defined(SHELVING_EQ_SSE2)
  const bool nearest = thread_rounds_to_nearest();
#else
  const bool nearest = true;  // the scalar conversions do not depend on the mode
#endif
  int32_t* words = instance->words;
  int32_t* dest = instance->dest;
  for (size_t done = 0; done < frames;) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(frames - done, piece_frames));
    const uint32_t count = stereo ? 2 * n : n;
    // The cast keeps the product signed, since a reversed view has a negative stride.
    const T* from = in + static_cast<ptrdiff_t>(done) * in_frame;
    if (packed_in) {
      contiguous_in(from, words, count, nearest);
    } else {
      for (uint32_t f = 0; f < n; ++f) {
        const T* frame = from + static_cast<ptrdiff_t>(f) * in_frame;
        words[f * lanes] = word_of(frame[0]);
        if (stereo) words[2 * f + 1] = word_of(frame[in_channel]);
      }
    }
    // The filter adds into dest, so what the previous piece left there must be cleared first.
    std::memset(dest, 0, count * sizeof *dest);
    filter_span(&instance->state, words, dest, count, stereo);
    T* to = out + static_cast<ptrdiff_t>(done) * out_frame;
    if (packed_out) {
      contiguous_out(dest, to, count);
    } else {
      for (uint32_t f = 0; f < n; ++f) {
        T* frame = to + static_cast<ptrdiff_t>(f) * out_frame;
        frame[0] = sample_of<T>(dest[f * lanes]);
        if (stereo) frame[out_channel] = sample_of<T>(dest[2 * f + 1]);
      }
    }
    done += n;
  }
}

}  // namespace

// This and the next two index the table directly: token must be below kParameterCount.
float parameter_default(uint32_t token) { return kParameters[token].default_value; }
bool parameter_is_frequency(uint32_t token) { return kParameters[token].bound == kBoundFrequency; }
const char* parameter_name(uint32_t token) { return kParameters[token].name; }
float min_freq_hz() { return kMinFreqHz; }
float min_gain_db() { return kMinGainDb; }
float max_gain_db() { return kMaxGainDb; }

Stage* open_stage(double rate, bool stereo) {
  shelving_plugin::PluginInstance* instance = shelving_plugin::create_instance(rate, stereo);
  if (instance == nullptr) return nullptr;
  // The non-throwing new lets the instance be destroyed below when the wrapper cannot be
  // allocated.
  auto* stage = new (std::nothrow) Stage{instance};
  if (stage == nullptr) {
    shelving_plugin::destroy_instance(instance);
    return nullptr;
  }
  float defaults[kParameterCount];
  for (uint32_t token = 0; token < kParameterCount; ++token)
    defaults[token] = parameter_default(token);
  // Gives the stage a designed filter before its first use, even if the caller sets no parameters.
  apply_parameters(stage, defaults);
  return stage;
}

// Null is accepted. The instance goes first, because its pointer is read from the wrapper.
void close_stage(Stage* stage) {
  if (stage == nullptr) return;
  shelving_plugin::destroy_instance(stage->instance);
  delete stage;
}

void reset_stage(Stage* stage) { shelving_plugin::reset_histories(stage->instance); }

void apply_parameters(Stage* stage, const float values[kParameterCount]) {
  shelving_plugin::apply_controls(stage->instance, values);
}

float applied_parameter(const Stage* stage, uint32_t token) {
  // Reads the slot the filter itself works from, hence the clamped value and not the one passed
  // in.
  return *parameter_slot(&stage->instance->state, token);
}

void filter_frames(Stage* stage, SampleType type, const void* in, ptrdiff_t in_frame_stride,
                   ptrdiff_t in_channel_stride, void* out, ptrdiff_t out_frame_stride,
                   ptrdiff_t out_channel_stride, size_t frames) {
  // The pointer type chosen in the switch fixes T for input and output alike, so both have the
  // same sample type.
  const auto run = [&](auto* typed_in, auto* typed_out) {
    filter_typed(stage->instance, typed_in, in_frame_stride, in_channel_stride, typed_out,
                 out_frame_stride, out_channel_stride, frames);
  };
  switch (type) {
    case SampleType::kFloat64:
      run(static_cast<const double*>(in), static_cast<double*>(out));
      break;
    case SampleType::kFloat32: run(static_cast<const float*>(in), static_cast<float*>(out)); break;
    case SampleType::kInt32:
      run(static_cast<const int32_t*>(in), static_cast<int32_t*>(out));
      break;
    case SampleType::kInt16:
      run(static_cast<const int16_t*>(in), static_cast<int16_t*>(out));
      break;
  }
}

size_t impulse_response(double rate, const float values[kParameterCount], double* response,
                        size_t capacity) {
  constexpr size_t kQuietWordsToStop = 8192;
  // Half of full scale. Dividing by it below makes each response sample a multiple of 2^-22.
  constexpr int32_t kImpulseWord = 1 << 22;
  Stage* stage = open_stage(rate, false);
  if (stage == nullptr) return 0;
  // Replaces the defaults from open_stage before anything is filtered, so the histories are still
  // clear.
  apply_parameters(stage, values);
  shelving_plugin::PluginInstance* instance = stage->instance;
  size_t length = 0;
  size_t quiet = 0;
  bool first = true;
  capacity = std::min(capacity, kMaxImpulseWords);
  // Tested between pieces only, so a run may go on past the 8192nd quiet word to the end of its
  // piece.
  while (quiet < kQuietWordsToStop && length < capacity) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(kPieceWords, capacity - length));
    std::memset(instance->words, 0, count * sizeof *instance->words);
    // Only the first piece carries the impulse; later ones feed silence and let the histories ring
    // out.
    if (first) instance->words[0] = kImpulseWord;
    first = false;
    std::memset(instance->dest, 0, count * sizeof *instance->dest);
    filter_span(&instance->state, instance->words, instance->dest, count, false);
    for (uint32_t i = 0; i < count; ++i) {
      response[length++] = static_cast<double>(instance->dest[i]) / kImpulseWord;
      quiet = instance->dest[i] == 0 ? quiet + 1 : 0;
    }
  }
  close_stage(stage);
  // The trailing silence carries nothing; one sample stays.
  return length - std::min(quiet, length - 1);
}

}  // namespace shelving_eq_python
