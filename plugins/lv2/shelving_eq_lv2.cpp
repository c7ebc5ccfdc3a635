// The LV2 plug-ins: mono and stereo, over the shared instance.
#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstring>

#include "plugins/common/plugin_instance.h"

namespace {

// LV2 hosts identify a plug-in by its URI, so a changed string is a different plug-in to them.
constexpr char kMonoUri[] = "http://shelving-eq.localhost/lv2/mono";
constexpr char kStereoUri[] = "http://shelving-eq.localhost/lv2/stereo";

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*,
                       const LV2_Feature* const*) {
  // Both descriptors share this function; the URI of the one the host passes picks the channel
  // layout, and anything but the stereo URI gives mono.
  return shelving_plugin::open_plugin(rate, std::strcmp(descriptor->URI, kStereoUri) == 0);
}

const void* extension_data(const char*) { return nullptr; }

constexpr auto kConnectPort = shelving_plugin::connect_port<uint32_t, void>;
constexpr auto kRun = shelving_plugin::run<uint32_t>;

const LV2_Descriptor kDescriptors[] = {
    {kMonoUri, instantiate, kConnectPort, shelving_plugin::activate_plugin, kRun, nullptr,
     shelving_plugin::close_plugin, extension_data},
    {kStereoUri, instantiate, kConnectPort, shelving_plugin::activate_plugin, kRun, nullptr,
     shelving_plugin::close_plugin, extension_data},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  // Hosts count up from 0 until they get null, here at index 2.
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
