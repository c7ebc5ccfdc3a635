// The LV2 plug-ins: mono and stereo, over the shared instance.
#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "plugins/common/plugin_instance.h"
#include "shelving/parameters.h"

namespace {

using shelving_plugin::kControls;

constexpr char kMonoUri[] = "http://shelving-eq.localhost/lv2/mono";
constexpr char kStereoUri[] = "http://shelving-eq.localhost/lv2/stereo";

// Ports 0-3 are the controls in token order, then the audio inputs, then the outputs.
constexpr uint32_t kFirstAudioPort = kControls;
constexpr float kDefaults[kControls] = {kDefaultLowFreqHz, kDefaultLowGainDb, kDefaultHighFreqHz,
                                        kDefaultHighGainDb};

struct Plugin {
  shelving_plugin::Instance* instance;
  uint32_t channels;
  const float* controls[kControls];
  const float* in[2];
  float* out[2];
};

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*,
                       const LV2_Feature* const*) {
  const bool stereo = std::strcmp(descriptor->URI, kStereoUri) == 0;
  auto* plugin = new (std::nothrow) Plugin{};
  if (plugin == nullptr) return nullptr;
  plugin->instance = shelving_plugin::create_instance(rate, stereo);
  if (plugin->instance == nullptr) {
    delete plugin;
    return nullptr;
  }
  plugin->channels = stereo ? 2 : 1;
  return plugin;
}

void connect_port(LV2_Handle handle, uint32_t port, void* data) {
  auto* plugin = static_cast<Plugin*>(handle);
  if (port < kFirstAudioPort) {
    plugin->controls[port] = static_cast<const float*>(data);
  } else if (port < kFirstAudioPort + plugin->channels) {
    plugin->in[port - kFirstAudioPort] = static_cast<const float*>(data);
  } else if (port < kFirstAudioPort + 2 * plugin->channels) {
    plugin->out[port - kFirstAudioPort - plugin->channels] = static_cast<float*>(data);
  }
}

void activate(LV2_Handle handle) {
  shelving_plugin::reset_histories(static_cast<Plugin*>(handle)->instance);
}

void run(LV2_Handle handle, uint32_t frames) {
  auto* plugin = static_cast<Plugin*>(handle);
  float values[kControls];
  for (uint32_t i = 0; i < kControls; ++i) {
    values[i] = plugin->controls[i] != nullptr ? *plugin->controls[i] : kDefaults[i];
  }
  shelving_plugin::apply_controls(plugin->instance, values);
  shelving_plugin::process(plugin->instance, plugin->in, plugin->out, frames);
}

void cleanup(LV2_Handle handle) {
  auto* plugin = static_cast<Plugin*>(handle);
  shelving_plugin::destroy_instance(plugin->instance);
  delete plugin;
}

const void* extension_data(const char*) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {kMonoUri, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
    {kStereoUri, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
