// The filter as the web page and the AudioWorklet call it: the plug-ins' instance (plugins/common),
// so that float samples take the very mapping and block loop the LV2 plug-in takes. Every call
// into plugins/common is in this file: a rename there is a change here only.
#include <cstdint>
#include <new>

#include "plugins/common/plugin_instance.h"

namespace {

// Frames of each channel's buffer: JavaScript copies a block into it, runs it, copies it out.
// Larger blocks go through in several calls; the filter streams, so the split changes no bits.
constexpr uint32_t kBufferFrames = 4096;

struct WebFilter {
  shelving_plugin::PluginInstance* instance;
  float samples[2][kBufferFrames];
};

}  // namespace

#define SHELVING_EQ_EXPORT(name) extern "C" __attribute__((export_name(#name)))

// A filter at a sample rate, mono (channels 1) or stereo (2), at the module's defaults; null for
// a rate that is not a positive finite float, or when memory runs out.
SHELVING_EQ_EXPORT(seq_open) WebFilter* seq_open(double sample_rate, int32_t channels) {
  if (channels != 1 && channels != 2) return nullptr;
  auto* filter = new (std::nothrow) WebFilter{};
  if (filter == nullptr) return nullptr;
  filter->instance = shelving_plugin::create_instance(sample_rate, channels == 2);
  if (filter->instance == nullptr) {
    delete filter;
    return nullptr;
  }
  return filter;
}

SHELVING_EQ_EXPORT(seq_close) void seq_close(WebFilter* filter) {
  if (filter == nullptr) return;
  shelving_plugin::destroy_instance(filter->instance);
  delete filter;
}

// The histories back to zero, the design kept.
SHELVING_EQ_EXPORT(seq_reset) void seq_reset(WebFilter* filter) {
  shelving_plugin::reset_histories(filter->instance);
}

// The four controls in token order (LowFreq, LowGain, HighFreq, HighGain), clamped at the
// filter's rate; a redesign only when one differs from the values last given.
SHELVING_EQ_EXPORT(seq_set)
void seq_set(WebFilter* filter, float low_freq, float low_gain, float high_freq, float high_gain) {
  const float values[shelving_plugin::kControls] = {low_freq, low_gain, high_freq, high_gain};
  shelving_plugin::apply_controls(filter->instance, values);
}

// Where JavaScript puts channel's samples and finds them filtered.
SHELVING_EQ_EXPORT(seq_samples) float* seq_samples(WebFilter* filter, int32_t channel) {
  return filter->samples[channel == 0 ? 0 : 1];
}

SHELVING_EQ_EXPORT(seq_buffer_frames) uint32_t seq_buffer_frames() { return kBufferFrames; }

// Filters the first frames (at most seq_buffer_frames()) of the buffers in place.
SHELVING_EQ_EXPORT(seq_run) void seq_run(WebFilter* filter, uint32_t frames) {
  if (frames > kBufferFrames) frames = kBufferFrames;
  const float* in[2] = {filter->samples[0], filter->samples[1]};
  float* out[2] = {filter->samples[0], filter->samples[1]};
  shelving_plugin::process(filter->instance, in, out, frames);
}

// The controls' table, as the plug-ins' descriptors give it: the range a host shows, the default.
SHELVING_EQ_EXPORT(seq_control_lower) float seq_control_lower(uint32_t token) {
  return token < shelving_plugin::kControls ? shelving_plugin::control_lower(token) : 0.0f;
}
SHELVING_EQ_EXPORT(seq_control_upper) float seq_control_upper(uint32_t token) {
  return token < shelving_plugin::kControls ? shelving_plugin::control_upper(token) : 0.0f;
}
SHELVING_EQ_EXPORT(seq_control_default) float seq_control_default(uint32_t token) {
  return token < shelving_plugin::kControls ? kParameters[token].default_value : 0.0f;
}
// The value the module applies for a control at a rate (frequencies up to half the rate).
SHELVING_EQ_EXPORT(seq_clamp) float seq_clamp(uint32_t token, float value, float rate_hz) {
  return token < shelving_plugin::kControls ? clamp_parameter(token, value, rate_hz) : value;
}
