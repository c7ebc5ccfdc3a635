/*
 * Runs the shelving filter as a self-contained audio plug-in, from a host's float buffers to
 * integer mix words and back. A host handle is a Plugin, which holds the port pointers and owns
 * one PluginInstance; open_plugin builds the pair and close_plugin frees it. Each run reads the
 * connected controls, redesigns the filter if they changed, then passes the audio through in
 * pieces: convert and interleave, filter into a zeroed buffer, split and convert back. Filter
 * histories live in the instance's state and carry over from piece to piece and run to run, until
 * activation clears them.
 */
#include "plugins/common/plugin_instance.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "processing/filter_span.h"
#include "shelving/parameters.h"
#include "shelving/shelf_design.h"
#include "shelving/word_conversions.h"

namespace shelving_plugin {
namespace {

// Four at a time where SSE2 or WebAssembly's SIMD128 is; the one-at-a-time loops give the same
// words and floats anyway.
// A thread that rounds to nearest gets the same words from the converting instruction itself.
#if defined(SHELVING_EQ_SSE2)
template <bool kNearest>
__m128i convert(__m128 x) {
  return kNearest ? words_in_thread_mode(_mm_mul_ps(x, _mm_set1_ps(kMixWordScale)))
                  : words_of_samples(x);
}
#endif

// kNearest matters only to the SSE2 loop. With a count of 7, one packed step takes samples 0 to 3
// and the last loop takes 4 to 6. The process loop passes at most kPieceWords, so i + 4 cannot
// wrap.
template <bool kNearest>
void mono_in(const float* in, int32_t* words, uint32_t count) {
  uint32_t i = 0;
#if defined(SHELVING_EQ_SSE2)
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i),
                     convert<kNearest>(_mm_loadu_ps(in + i)));
  }
#elif defined(SHELVING_EQ_WASM_SIMD)
  for (; i + 4 <= count; i += 4)
    wasm_v128_store(words + i, words_of_samples(wasm_v128_load(in + i)));
#endif
  for (; i < count; ++i) words[i] = word_of_sample(in[i]);
}

void mono_out(const int32_t* dest, float* out, uint32_t count) {
  uint32_t i = 0;
#if defined(SHELVING_EQ_SSE2)
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(out + i,
                  samples_of_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + i))));
  }
#elif defined(SHELVING_EQ_WASM_SIMD)
  for (; i + 4 <= count; i += 4)
    wasm_v128_store(out + i, samples_of_words(wasm_v128_load(dest + i)));
#endif
  for (; i < count; ++i) out[i] = sample_of_word(dest[i]);
}

template <bool kNearest>
void stereo_in(const float* left, const float* right, int32_t* words, uint32_t frames) {
  uint32_t i = 0;
#if defined(SHELVING_EQ_SSE2)
  for (; i + 4 <= frames; i += 4) {
    const __m128i l = convert<kNearest>(_mm_loadu_ps(left + i));
    const __m128i r = convert<kNearest>(_mm_loadu_ps(right + i));
    // Interleaves by frame: the low halves give L0 R0 L1 R1, the high halves on the next line L2
    // R2 L3 R3.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i), _mm_unpacklo_epi32(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i + 4), _mm_unpackhi_epi32(l, r));
  }
#elif defined(SHELVING_EQ_WASM_SIMD)
  for (; i + 4 <= frames; i += 4) {
    const v128_t l = words_of_samples(wasm_v128_load(left + i));
    const v128_t r = words_of_samples(wasm_v128_load(right + i));
    // Shuffle indices 0 to 3 pick lanes of l and 4 to 7 lanes of r, so this stores L0 R0 L1 R1.
    wasm_v128_store(words + 2 * i, wasm_i32x4_shuffle(l, r, 0, 4, 1, 5));
    wasm_v128_store(words + 2 * i + 4, wasm_i32x4_shuffle(l, r, 2, 6, 3, 7));
  }
#endif
  for (; i < frames; ++i) {
    words[2 * i] = word_of_sample(left[i]);
    words[2 * i + 1] = word_of_sample(right[i]);
  }
}

void stereo_out(const int32_t* dest, float* left, float* right, uint32_t frames) {
  uint32_t i = 0;
#if defined(SHELVING_EQ_SSE2)
  for (; i + 4 <= frames; i += 4) {
    const __m128 a =
        samples_of_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + 2 * i)));
    const __m128 b =
        samples_of_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + 2 * i + 4)));
    // With a = L0 R0 L1 R1 and b = L2 R2 L3 R3, the even lanes of both make up the left channel
    // and the odd lanes the right.
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#elif defined(SHELVING_EQ_WASM_SIMD)
  for (; i + 4 <= frames; i += 4) {
    const v128_t a = samples_of_words(wasm_v128_load(dest + 2 * i));
    const v128_t b = samples_of_words(wasm_v128_load(dest + 2 * i + 4));
    wasm_v128_store(left + i, wasm_i32x4_shuffle(a, b, 0, 2, 4, 6));
    wasm_v128_store(right + i, wasm_i32x4_shuffle(a, b, 1, 3, 5, 7));
  }
#endif
  for (; i < frames; ++i) {
    left[i] = sample_of_word(dest[2 * i]);
    right[i] = sample_of_word(dest[2 * i + 1]);
  }
}

}  // namespace

PluginInstance* create_instance(double sample_rate, bool stereo) {
  const float rate = static_cast<float>(sample_rate);
  // Tested after narrowing to float, so a tiny double that became zero is refused too. The negated
  // comparison also catches NaN.
  if (!(rate > 0.0f) || !std::isfinite(rate)) return nullptr;
  // Value initialization leaves both buffer pointers null and controls_applied false, so
  // destroy_instance can take an instance whose allocations failed halfway.
  auto* instance = new (std::nothrow) PluginInstance{};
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
  // The state points into its own instance, so an instance must not be copied or moved. The rate
  // and this pointer are set before the design, which is handed nothing but the state.
  state.driver = &instance->driver;
  store_default_parameters(&state);
  compute_shelf_coefficients(&state);
  return instance;
}

void destroy_instance(PluginInstance* instance) {
  if (instance == nullptr) return;
  delete[] instance->words;
  delete[] instance->dest;
  delete instance;
}

void reset_histories(PluginInstance* instance) {
  std::memset(instance->state.low_history, 0, sizeof instance->state.low_history);
  std::memset(instance->state.high_history, 0, sizeof instance->state.high_history);
}

void apply_controls(PluginInstance* instance, const float values[kControls]) {
  // The flag is needed because applied starts as zeros: a first set of four 0.0 values would
  // otherwise match and leave the defaults in force. Comparing bits lets an unchanged NaN count as
  // equal, where a float comparison would redesign on every run.
  if (instance->controls_applied &&
      std::memcmp(values, instance->applied, sizeof instance->applied) == 0) {
    return;
  }
  // Keeps the values as the host sent them. If the clamped ones were kept, a gain held at 30 dB
  // would differ from its stored 20 dB each time and force a redesign per run.
  std::memcpy(instance->applied, values, sizeof instance->applied);
  instance->controls_applied = true;
  for (uint32_t token = 0; token < kControls; ++token) {
    *parameter_slot(&instance->state, token) =
        clamp_parameter(token, values[token], instance->driver.output_rate);
  }
  compute_shelf_coefficients(&instance->state);
}

void process(PluginInstance* instance, const float* const in[], float* const out[],
             uint32_t frames) {
  // A stereo frame takes two words, so a piece is 2048 frames in stereo and 4096 in mono. A stereo
  // call of 5000 frames runs as 2048, 2048 and 904.
  const uint32_t piece_frames = instance->stereo ? kPieceWords / 2 : kPieceWords;
#if defined(SHELVING_EQ_SSE2)
  const bool nearest = thread_rounds_to_nearest();
#else
  const bool nearest = true;  // the one-at-a-time conversions do not depend on the mode
#endif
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
    // filter_span adds to dest, so the previous piece's output must be cleared first; only the
    // count words in use need it.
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

float control_lower(uint32_t token) {
  return kParameters[token].bound == kBoundFrequency ? kMinFreqHz : kMinGainDb;
}

float control_upper(uint32_t token) {
  // A fixed top can exceed the real bound: at a rate of 32000 Hz half the rate is 16000, and a
  // control at 20000 is brought down only when apply_controls clamps it.
  return kParameters[token].bound == kBoundFrequency ? kFreqControlTopHz : kMaxGainDb;
}

void* open_plugin(double sample_rate, bool stereo) {
  // Ports start out null, which run_plugin relies on to tell an unconnected control.
  auto* plugin = new (std::nothrow) Plugin{};
  if (plugin == nullptr) return nullptr;
  plugin->instance = create_instance(sample_rate, stereo);
  if (plugin->instance == nullptr) {
    delete plugin;
    return nullptr;
  }
  plugin->channels = stereo ? 2 : 1;
  return plugin;
}

void activate_plugin(void* handle) { reset_histories(static_cast<Plugin*>(handle)->instance); }

void close_plugin(void* handle) {
  auto* plugin = static_cast<Plugin*>(handle);
  destroy_instance(plugin->instance);
  delete plugin;
}

// Mono has input 4 and output 5; stereo has inputs 4 and 5 and outputs 6 and 7. Higher numbers are
// ignored. Only the pointer is kept, so the data must stay valid while run_plugin uses it.
void connect_plugin_port(Plugin* plugin, uint32_t port, void* data) {
  if (port < kFirstAudioPort) {
    plugin->controls[port] = static_cast<const float*>(data);
  } else if (port < kFirstAudioPort + plugin->channels) {
    plugin->in[port - kFirstAudioPort] = static_cast<const float*>(data);
  } else if (port < kFirstAudioPort + 2 * plugin->channels) {
    plugin->out[port - kFirstAudioPort - plugin->channels] = static_cast<float*>(data);
  }
}

void run_plugin(Plugin* plugin, unsigned long frames) {
  float values[kControls];
  for (uint32_t i = 0; i < kControls; ++i) {
    // Controls are read once per run, even one of zero frames, so a value changed during a run
    // takes effect at the next.
    values[i] =
        plugin->controls[i] != nullptr ? *plugin->controls[i] : kParameters[i].default_value;
  }
  apply_controls(plugin->instance, values);
  // A host's block beyond 2^32 - 1 frames goes through in several runs of the instance.
  for (unsigned long done = 0; done < frames;) {
    // For 2^32 + 9 frames the first pass takes 2^32 - 1 and the second the remaining 10.
    const uint32_t n = static_cast<uint32_t>(
        frames - done < UINT32_MAX ? frames - done : static_cast<unsigned long>(UINT32_MAX));
    // In mono the second channel stays null, and no offset is added to a null pointer.
    const float* in[2] = {plugin->in[0] + done,
                          plugin->in[1] == nullptr ? nullptr : plugin->in[1] + done};
    float* out[2] = {plugin->out[0] + done,
                     plugin->out[1] == nullptr ? nullptr : plugin->out[1] + done};
    process(plugin->instance, in, out, n);
    done += n;
  }
}

}  // namespace shelving_plugin
