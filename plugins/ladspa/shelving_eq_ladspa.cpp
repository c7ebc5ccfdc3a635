// The LADSPA plug-ins: mono and stereo in one library, over the shared instance.
#include <ladspa.h>

#include <cstdint>
#include <iterator>

#include "host/contract.h"
#include "plugins/common/plugin_instance.h"

namespace {

// Far above the blocks handed out for distribution (the low thousands) and the 1-1000 kept for
// local use, below the 0x1000000 hosts may assume.
constexpr unsigned long kMonoId = 15317001;
constexpr unsigned long kStereoId = 15317002;

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) {
  return shelving_plugin::open_plugin(static_cast<double>(rate), descriptor->UniqueID == kStereoId);
}

constexpr LADSPA_PortRangeHintDescriptor kFreqHints =
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_LOGARITHMIC;
constexpr LADSPA_PortRangeHintDescriptor kGainHints =
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;

// The nearest default hints LADSPA has to the module's defaults on these ranges: 440 Hz, low
// (-10 dB exactly), high (3556.56 Hz) and 1. A host that gives no value gets the module's own.
LADSPA_PortRangeHint control_hint(uint32_t token, LADSPA_PortRangeHintDescriptor fallback) {
  const bool freq = kParameters[token].bound == kBoundFrequency;
  return {(freq ? kFreqHints : kGainHints) | fallback, shelving_plugin::control_lower(token),
          shelving_plugin::control_upper(token)};
}

const LADSPA_PortRangeHint kRangeHints[] = {
    control_hint(kTokenLowFreq, LADSPA_HINT_DEFAULT_440),
    control_hint(kTokenLowGain, LADSPA_HINT_DEFAULT_LOW),
    control_hint(kTokenHighFreq, LADSPA_HINT_DEFAULT_HIGH),
    control_hint(kTokenHighGain, LADSPA_HINT_DEFAULT_1),
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
};

// The controls first, port i for token i, named as the contract's rows; then the audio ports.
const LADSPA_PortDescriptor kMonoPorts[] = {kControlIn, kControlIn, kControlIn,
                                            kControlIn, kAudioIn,   kAudioOut};
const LADSPA_PortDescriptor kStereoPorts[] = {kControlIn, kControlIn, kControlIn, kControlIn,
                                              kAudioIn,   kAudioIn,   kAudioOut,  kAudioOut};
const char* const kMonoNames[] = {kParameters[kTokenLowFreq].short_name,
                                  kParameters[kTokenLowGain].short_name,
                                  kParameters[kTokenHighFreq].short_name,
                                  kParameters[kTokenHighGain].short_name,
                                  "In",
                                  "Out"};
const char* const kStereoNames[] = {kParameters[kTokenLowFreq].short_name,
                                    kParameters[kTokenLowGain].short_name,
                                    kParameters[kTokenHighFreq].short_name,
                                    kParameters[kTokenHighGain].short_name,
                                    "In L",
                                    "In R",
                                    "Out L",
                                    "Out R"};
static_assert(std::size(kMonoPorts) == kParameterCount + 2 &&
              std::size(kMonoNames) == std::size(kMonoPorts));
static_assert(std::size(kStereoPorts) == kParameterCount + 4 &&
              std::size(kStereoNames) == std::size(kStereoPorts));

constexpr auto kConnectPort = shelving_plugin::connect_port<unsigned long, LADSPA_Data>;
constexpr auto kRun = shelving_plugin::run<unsigned long>;

const LADSPA_Descriptor kDescriptors[] = {
    {kMonoId, "shelving_eq_mono", LADSPA_PROPERTY_HARD_RT_CAPABLE, "ShelvingEQ Filter (mono)",
     "ShelvingEQ developers", "MIT", std::size(kMonoPorts), kMonoPorts, kMonoNames, kRangeHints,
     nullptr, instantiate, kConnectPort, shelving_plugin::activate_plugin, kRun, nullptr, nullptr,
     nullptr, shelving_plugin::close_plugin},
    {kStereoId, "shelving_eq_stereo", LADSPA_PROPERTY_HARD_RT_CAPABLE, "ShelvingEQ Filter (stereo)",
     "ShelvingEQ developers", "MIT", std::size(kStereoPorts), kStereoPorts, kStereoNames,
     kRangeHints, nullptr, instantiate, kConnectPort, shelving_plugin::activate_plugin, kRun,
     nullptr, nullptr, nullptr, shelving_plugin::close_plugin},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(
    unsigned long index) {
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
