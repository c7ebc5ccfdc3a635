// What the LV2 and LADSPA plug-ins share: one filter instance of their own, the float <-> mix
// word mapping and the block loop over the module's filter_span.
#pragma once

#include <cstdint>

#include "driver/driver_state.h"
#include "shelving/sample_state.h"

namespace shelving_plugin {

// The most words one filter_span call gets: the host mixer's own limit per call.
constexpr uint32_t kPieceWords = kScratchWords;
constexpr uint32_t kControls = 4;  // in token order: LowFreq, LowGain, HighFreq, HighGain

struct Instance {
  DriverState driver;  // only output_rate is read
  SampleState state;
  bool stereo;
  bool controls_applied;     // false until the host's values have been applied once
  float applied[kControls];  // the host's values last applied, before clamping
  int32_t* words;            // kPieceWords: the host's floats as mix words
  int32_t* dest;             // kPieceWords: zeroed, filter_span adds the results into it
};

// A new instance at the host's rate: defaults designed, histories clear, buffers allocated.
// Null for a rate that is not a positive finite float, or when memory runs out.
Instance* create_instance(double sample_rate, bool stereo);
void destroy_instance(Instance* instance);

// A fresh start of the signal (the host's activate): histories back to zero, design kept.
void reset_histories(Instance* instance);

// Takes the host's four control values; when any differs from the last applied (bit for bit),
// clamps all four at the instance's rate and redesigns both stages once.
void apply_controls(Instance* instance, const float values[kControls]);

// Filters frames of audio (mono: in[0] to out[0]; stereo: in[0..1] to out[0..1]), any count
// including 0, in pieces of at most kPieceWords words. Input and output may be the same buffers.
// Allocates nothing, takes no lock.
void process(Instance* instance, const float* const in[], float* const out[], uint32_t frames);

// The mapping: x * 2^23 rounded to nearest, ties to even, whatever the thread's rounding mode;
// saturated at the int32 range; NaN gives 0.
int32_t float_to_word(float x);
// A word back to audio: (float)word, in the thread's rounding mode, times 2^-23.
float word_to_float(int32_t word);

}  // namespace shelving_plugin
