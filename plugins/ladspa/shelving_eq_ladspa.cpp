// The LADSPA plug-ins: mono and stereo in one library, over the shared instance.
#include <ladspa.h>

#include <cstdint>
#include <new>

#include "plugins/common/plugin_instance.h"
#include "shelving/parameters.h"

namespace {

using shelving_plugin::kControls;

// Far above the blocks handed out for distribution (the low thousands) and the 1-1000 kept for
// local use, below the 0x1000000 hosts may assume.
constexpr unsigned long kMonoId = 15317001;
constexpr unsigned long kStereoId = 15317002;

// Ports 0-3 are the controls in token order, then the audio inputs, then the outputs.
constexpr unsigned long kFirstAudioPort = kControls;
constexpr float kDefaults[kControls] = {kDefaultLowFreqHz, kDefaultLowGainDb, kDefaultHighFreqHz,
                                        kDefaultHighGainDb};

struct Plugin {
  shelving_plugin::Instance* instance;
  unsigned long channels;
  const float* controls[kControls];
  const float* in[2];
  float* out[2];
};

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) {
  const bool stereo = descriptor->UniqueID == kStereoId;
  auto* plugin = new (std::nothrow) Plugin{};
  if (plugin == nullptr) return nullptr;
  plugin->instance = shelving_plugin::create_instance(static_cast<double>(rate), stereo);
  if (plugin->instance == nullptr) {
    delete plugin;
    return nullptr;
  }
  plugin->channels = stereo ? 2 : 1;
  return plugin;
}

void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
  auto* plugin = static_cast<Plugin*>(handle);
  if (port < kFirstAudioPort) {
    plugin->controls[port] = data;
  } else if (port < kFirstAudioPort + plugin->channels) {
    plugin->in[port - kFirstAudioPort] = data;
  } else if (port < kFirstAudioPort + 2 * plugin->channels) {
    plugin->out[port - kFirstAudioPort - plugin->channels] = data;
  }
}

void activate(LADSPA_Handle handle) {
  shelving_plugin::reset_histories(static_cast<Plugin*>(handle)->instance);
}

void run(LADSPA_Handle handle, unsigned long frames) {
  auto* plugin = static_cast<Plugin*>(handle);
  float values[kControls];
  for (uint32_t i = 0; i < kControls; ++i) {
    values[i] = plugin->controls[i] != nullptr ? *plugin->controls[i] : kDefaults[i];
  }
  shelving_plugin::apply_controls(plugin->instance, values);
  // A host's block beyond 2^32 - 1 frames goes through in several runs of the instance.
  for (unsigned long done = 0; done < frames;) {
    const uint32_t n = static_cast<uint32_t>(
        frames - done < UINT32_MAX ? frames - done : static_cast<unsigned long>(UINT32_MAX));
    const float* in[2] = {plugin->in[0] + done,
                          plugin->in[1] == nullptr ? nullptr : plugin->in[1] + done};
    float* out[2] = {plugin->out[0] + done,
                     plugin->out[1] == nullptr ? nullptr : plugin->out[1] + done};
    shelving_plugin::process(plugin->instance, in, out, n);
    done += n;
  }
}

void cleanup(LADSPA_Handle handle) {
  auto* plugin = static_cast<Plugin*>(handle);
  shelving_plugin::destroy_instance(plugin->instance);
  delete plugin;
}

constexpr LADSPA_PortRangeHintDescriptor kFreqHints =
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_LOGARITHMIC;
constexpr LADSPA_PortRangeHintDescriptor kGainHints =
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;

// The nearest default hints LADSPA has to 500 Hz, -10 dB, 4000 Hz and +2 dB on these ranges:
// 440 Hz, low (-10 dB exactly), high (3556.56 Hz) and 1.
const LADSPA_PortRangeHint kRangeHints[] = {
    {kFreqHints | LADSPA_HINT_DEFAULT_440, 20.0f, 20000.0f},
    {kGainHints | LADSPA_HINT_DEFAULT_LOW, -20.0f, 20.0f},
    {kFreqHints | LADSPA_HINT_DEFAULT_HIGH, 20.0f, 20000.0f},
    {kGainHints | LADSPA_HINT_DEFAULT_1, -20.0f, 20.0f},
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
};

const LADSPA_PortDescriptor kMonoPorts[] = {kControlIn, kControlIn, kControlIn,
                                            kControlIn, kAudioIn,   kAudioOut};
const LADSPA_PortDescriptor kStereoPorts[] = {kControlIn, kControlIn, kControlIn, kControlIn,
                                              kAudioIn,   kAudioIn,   kAudioOut,  kAudioOut};
const char* const kMonoNames[] = {"LowFreq", "LowGain", "HighFreq", "HighGain", "In", "Out"};
const char* const kStereoNames[] = {"LowFreq", "LowGain", "HighFreq", "HighGain",
                                    "In L",    "In R",    "Out L",    "Out R"};

const LADSPA_Descriptor kDescriptors[] = {
    {kMonoId, "shelving_eq_mono", LADSPA_PROPERTY_HARD_RT_CAPABLE, "ShelvingEQ Filter (mono)",
     "ShelvingEQ developers", "None", 6, kMonoPorts, kMonoNames, kRangeHints, nullptr, instantiate,
     connect_port, activate, run, nullptr, nullptr, nullptr, cleanup},
    {kStereoId, "shelving_eq_stereo", LADSPA_PROPERTY_HARD_RT_CAPABLE, "ShelvingEQ Filter (stereo)",
     "ShelvingEQ developers", "None", 8, kStereoPorts, kStereoNames, kRangeHints, nullptr,
     instantiate, connect_port, activate, run, nullptr, nullptr, nullptr, cleanup},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(
    unsigned long index) {
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
