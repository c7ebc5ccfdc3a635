// What the LV2 and LADSPA plug-ins share: one filter instance of their own, the packed float <->
// mix word mapping (shelving/word_conversions.h's, four at a time) and the block loop over
// filter_span.
#pragma once

#include <cstdint>

#include "driver/driver_state.h"
#include "shelving/parameters.h"
#include "shelving/sample_state.h"

namespace shelving_plugin {

// The most words one filter_span call gets. The filter streams word by word, so the piece only
// bounds what an instance holds (two buffers of it, 32 KiB) and not its output; a few thousand
// words keep the call's fixed costs below a percent.
constexpr uint32_t kPieceWords = 4096;
static_assert(kPieceWords % 4 == 0 && kPieceWords <= kScratchWords);
constexpr uint32_t kControls = kParameterCount;  // the control ports, in token order

struct PluginInstance {
  DriverState driver;  // only output_rate is read
  SampleState state;
  bool stereo;
  bool controls_applied;     // false until the host's values have been applied once
  float applied[kControls];  // the host's values last applied, before clamping
  // Two allocations of their own: with both inside the instance, 16 KiB apart, the mono plug-in
  // ran 2-3 % slower (measured; 1 KiB more between them made up for it).
  int32_t* words;  // kPieceWords: the host's floats as mix words
  int32_t* dest;   // kPieceWords: zeroed, filter_span adds the results into it
};

// A new instance at the host's rate: defaults designed, histories clear, buffers allocated.
// Null for a rate that is not a positive finite float, or when memory runs out.
PluginInstance* create_instance(double sample_rate, bool stereo);
void destroy_instance(PluginInstance* instance);

// A fresh start of the signal (the host's activate): histories back to zero, design kept.
void reset_histories(PluginInstance* instance);

// Takes the host's four control values; when any differs from the last applied (bit for bit),
// clamps all four at the instance's rate and redesigns both stages once.
void apply_controls(PluginInstance* instance, const float values[kControls]);

// Filters frames of audio (mono: in[0] to out[0]; stereo: in[0..1] to out[0..1]), any count
// including 0, in pieces of at most kPieceWords words. Input and output may be the same buffers.
// Allocates nothing, takes no lock.
void process(PluginInstance* instance, const float* const in[], float* const out[],
             uint32_t frames);

// --- What a format's descriptor points at -------------------------------------------------------

// Ports 0 to kControls - 1 are the controls in token order, then the audio inputs, then the
// outputs. LV2 and LADSPA number and connect them alike.
constexpr uint32_t kFirstAudioPort = kControls;

// The top of the frequency controls' range as hosts show it: the audible band. The module's own
// bound is half the rate, which a format's static data cannot know.
constexpr float kFreqControlTopHz = 20000.0f;

// The lower and upper ends of a control's range, from the module's table.
float control_lower(uint32_t token);
float control_upper(uint32_t token);

// An instance and where its host connected the ports.
struct Plugin {
  PluginInstance* instance;
  uint32_t channels;
  const float* controls[kControls];  // unconnected: the module's default
  const float* in[2];
  float* out[2];
};

// The format's instantiate, once it knows which plug-in: null as create_instance.
void* open_plugin(double sample_rate, bool stereo);
// activate, cleanup: the same signature in both formats.
void activate_plugin(void* handle);
void close_plugin(void* handle);

void connect_plugin_port(Plugin* plugin, uint32_t port, void* data);
// Applies the controls, then filters frames (any count, more than 2^32 - 1 in several runs).
void run_plugin(Plugin* plugin, unsigned long frames);

// connect_port and run with each format's own port, data and frame types.
template <typename Port, typename Data>
void connect_port(void* handle, Port port, Data* data) {
  // A port number beyond 32 bits is no port of ours.
  const auto narrow = static_cast<uint32_t>(port);
  if (narrow == port) connect_plugin_port(static_cast<Plugin*>(handle), narrow, data);
}

template <typename Frames>
void run(void* handle, Frames frames) {
  run_plugin(static_cast<Plugin*>(handle), frames);
}

}  // namespace shelving_plugin
