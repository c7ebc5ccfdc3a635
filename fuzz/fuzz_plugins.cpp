// Fuzzes the built LV2 and LADSPA plug-ins, mono and stereo, as a host drives them: each library
// loaded as a shared object and its plug-ins found through lv2_descriptor and ladspa_descriptor.
// An input picks a plug-in and a rate (the usual ones, any from 1 Hz to 768 kHz, fractions, and
// ones that must be refused), makes one or two instances, and runs blocks of any length: on and
// around each multiple of the instance's piece of kPieceWords words up to past 40 of them, and
// past the module's own limit per call (kScratchWords), with the controls changed between blocks
// (NaN, infinities, denormals, far out of range, ports left unconnected), samples of any bits,
// buffers apart, in place, crossed or shared, and any rounding mode or denormal setting a host
// thread may have. Every output sample must equal, bit for bit, what the tests' reference filter
// gives on the tests' mapping of the same samples, designed as the tests design; the guards
// around every buffer, and every buffer that is no output, must be left as they were.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "plugins/common/plugin_instance.h"
#include "plugins/module_reference.h"
#include "plugins/plugin_loader.h"
#include "shelving/parameters.h"
#include "shelving/word_conversions.h"
#include "support/reference_filter.h"
#include "support/test_values.h"

namespace {

using shelving_plugin::kControls;
using shelving_plugin::kPieceWords;

constexpr size_t kGuard = 16;                 // floats before and after every buffer
constexpr uint32_t kGuardBits = 0x7FBADBADu;  // a signalling NaN no output can be
constexpr uint32_t kStaleBits = 0xFFC0FFEEu;  // what an output buffer held before the block
constexpr uint32_t kFirstAudioPort = kControls;

// One plug-in of one of the two libraries.
struct Plugin {
  const LV2_Descriptor* lv2 = nullptr;
  const LADSPA_Descriptor* ladspa = nullptr;
  uint32_t channels = 0;
};

Plugin g_plugins[4];  // LV2 mono, LV2 stereo, LADSPA mono, LADSPA stereo

// The libraries stay loaded for the whole run: their coverage counters are registered once, and
// nothing of theirs is unloaded under the leak check at exit.
const LoadedLibrary* g_lv2 = nullptr;
const LoadedLibrary* g_ladspa = nullptr;

void load_plugins() {
  g_lv2 = new LoadedLibrary(SHELVING_EQ_LV2_SO);
  g_ladspa = new LoadedLibrary(SHELVING_EQ_LADSPA_SO);
  if (!g_lv2->loaded() || !g_ladspa->loaded()) {
    std::fprintf(stderr, "fuzz_plugins: %s\n", dlerror());
    std::abort();
  }
  const LoadedLibrary* lv2 = g_lv2;
  const LoadedLibrary* ladspa = g_ladspa;
  const auto lv2_entry = lv2->symbol<LV2_Descriptor_Function>("lv2_descriptor");
  const auto ladspa_entry = ladspa->symbol<LADSPA_Descriptor_Function>("ladspa_descriptor");
  FUZZ_CHECK(lv2_entry != nullptr && ladspa_entry != nullptr);
  FUZZ_CHECK(lv2_entry(2) == nullptr && ladspa_entry(2) == nullptr);
  g_plugins[0].lv2 = lv2_plugin(*lv2, "http://shelving-eq.localhost/lv2/mono");
  g_plugins[1].lv2 = lv2_plugin(*lv2, "http://shelving-eq.localhost/lv2/stereo");
  for (unsigned long i = 0; i < 2; ++i) {
    const LADSPA_Descriptor* d = ladspa_entry(i);
    FUZZ_CHECK(d != nullptr);
    g_plugins[std::strcmp(d->Label, "shelving_eq_stereo") == 0 ? 3 : 2].ladspa = d;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    g_plugins[i].channels = i % 2 + 1;
    FUZZ_CHECK(g_plugins[i].lv2 != nullptr || g_plugins[i].ladspa != nullptr);
    if (g_plugins[i].ladspa != nullptr)
      FUZZ_CHECK(g_plugins[i].ladspa->PortCount == kFirstAudioPort + 2 * g_plugins[i].channels);
  }
}

// The MXCSR's rounding control, FTZ and DAZ, as a host thread may have them.
constexpr uint32_t kMxcsrMask = 0xE040;
constexpr uint32_t kEnvironments[] = {
    0x0000,  // nearest
    0x2000,  // down
    0x4000,  // up
    0x6000,  // toward zero
    0x8040,  // nearest, FTZ and DAZ
    0x0040,  // nearest, DAZ
    0xC000,  // up, FTZ
    0xE040,  // toward zero, FTZ and DAZ
};

class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(uint32_t bits) : saved_(_mm_getcsr()) {
    _mm_setcsr((saved_ & ~kMxcsrMask) | bits);
  }
  ~ScopedMxcsr() { _mm_setcsr(saved_); }
  ScopedMxcsr(const ScopedMxcsr&) = delete;
  ScopedMxcsr& operator=(const ScopedMxcsr&) = delete;

 private:
  uint32_t saved_;
};

uint32_t fuzzed_environment(FuzzedDataProvider& in) {
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  return choice < 160 ? 0 : kEnvironments[choice % std::size(kEnvironments)];
}

// The rate a host hands over: LV2 gives a double, LADSPA an unsigned long.
struct Rate {
  double lv2;
  unsigned long ladspa;
};

Rate fuzzed_rate(FuzzedDataProvider& in) {
  static constexpr unsigned long kUsual[] = {8000,   11025, 16000,  22050,  32000,  44100,  48000,
                                             88200,  96000, 176400, 192000, 352800, 384000, 705600,
                                             768000, 1,     2,      3,      7,      39,     41};
  static constexpr double kEdges[] = {0.0,   -0.0,   -44100.0, NAN,       INFINITY, -INFINITY,
                                      1e300, 1e-300, 1e-45,    FLT_MAX,   1e39,     0.5,
                                      4.0e9, 1e7,    768000.5, 1.0 - 1e-9};
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  unsigned long whole;
  double rate;
  if (choice < 112) {
    whole = kUsual[choice % std::size(kUsual)];
    rate = static_cast<double>(whole);
  } else if (choice < 192) {
    whole = in.ConsumeIntegralInRange<unsigned long>(1, 768000);
    rate = static_cast<double>(whole);
  } else if (choice < 224) {
    whole = in.ConsumeIntegralInRange<unsigned long>(1, 768000);
    rate = static_cast<double>(whole) + in.ConsumeIntegral<uint16_t>() / 65536.0;
  } else if (choice < 244) {
    rate = kEdges[choice % std::size(kEdges)];
    whole = choice % 2 == 0 ? 0 : in.ConsumeIntegral<unsigned long>();
  } else {
    const uint64_t bits = in.ConsumeIntegral<uint64_t>();
    std::memcpy(&rate, &bits, sizeof rate);
    whole = static_cast<unsigned long>(bits);
  }
  return {rate, whole};
}

// A control value: mostly in or near its range, often exactly on a bound, sometimes any bits.
float fuzzed_control(FuzzedDataProvider& in, uint32_t token, float rate) {
  static constexpr uint32_t kSpecial[] = {0x7FC00000u, 0xFFC00000u, 0x7FA00001u, 0x7F800000u,
                                          0xFF800000u, 0x00000000u, 0x80000000u, 0x00000001u,
                                          0x80000001u, 0x007FFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu,
                                          0x41A00000u, 0xC1A00000u, 0x469C4000u, 0x7149F2CAu};
  const bool freq = token == kTokenLowFreq || token == kTokenHighFreq;
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 40) return float_of(kSpecial[choice % std::size(kSpecial)]);
  if (choice < 80) {
    const float bound =
        freq ? (choice % 2 == 0 ? 20.0f : rate * 0.5f) : (choice % 2 ? 20.0f : -20.0f);
    const int steps = in.ConsumeIntegralInRange<int>(-2, 2);
    float v = bound;
    for (int i = 0; i < std::abs(steps); ++i)
      v = std::nextafter(v, steps < 0 ? -INFINITY : INFINITY);
    return v;
  }
  if (choice < 176) {
    const float whole = freq ? static_cast<float>(in.ConsumeIntegralInRange<int32_t>(0, 30000))
                             : static_cast<float>(in.ConsumeIntegralInRange<int32_t>(-30, 30));
    return whole + static_cast<float>(in.ConsumeIntegral<uint8_t>()) / 256.0f;
  }
  return float_of(in.ConsumeIntegral<uint32_t>());
}

// What a sample of a block is drawn from.
enum Signal : uint8_t { kFromInput, kNoise, kSpecials, kAnyBits, kTies, kSilence, kSignals };

float special_sample(uint64_t x) {
  static constexpr uint32_t kSpecial[] = {
      0x7FC00000u, 0xFFC00000u, 0x7FA00001u, 0x7F800000u, 0xFF800000u, 0x00000000u,
      0x80000000u, 0x00000001u, 0x80000001u, 0x00800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
      0x43800000u, 0xC3800000u, 0x437FFFFFu, 0xC37FFFFFu, 0x3F800000u, 0xBF800000u,
      0x34000000u, 0xB4000000u, 0x34C00000u, 0x33FFFFFFu};
  return float_of(kSpecial[x % std::size(kSpecial)]);
}

struct ChannelSignal {
  Signal kind = kSilence;
  uint64_t seed = 0;
  float amplitude = 1.0f;
  std::vector<float> pattern;  // kFromInput, repeated
};

ChannelSignal fuzzed_signal(FuzzedDataProvider& in) {
  static constexpr float kAmplitudes[] = {1.0f, 0.5f,       1e-3f,  1e-6f,
                                          2.0f, 255.99998f, 300.0f, 1e30f};
  ChannelSignal s;
  s.kind = static_cast<Signal>(in.ConsumeIntegral<uint8_t>() % kSignals);
  s.seed = in.ConsumeIntegral<uint64_t>();
  s.amplitude = kAmplitudes[in.ConsumeIntegral<uint8_t>() % std::size(kAmplitudes)];
  if (s.kind == kFromInput) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(1, 32);
    for (size_t i = 0; i < count; ++i)
      s.pattern.push_back(float_of(in.ConsumeIntegral<uint32_t>()));
  }
  return s;
}

void fill(const ChannelSignal& s, float* out, size_t frames) {
  uint64_t state = s.seed;
  for (size_t i = 0; i < frames; ++i) {
    const uint64_t x = splitmix(state);
    switch (s.kind) {
      case kFromInput: out[i] = s.pattern[i % s.pattern.size()]; break;
      case kNoise:
        out[i] = s.amplitude * (static_cast<float>(static_cast<int32_t>(x >> 32)) / kMixWordLimit);
        break;
      case kSpecials: out[i] = (x >> 40) % 4 == 0 ? special_sample(x) : 0.0f; break;
      case kAnyBits: out[i] = float_of(static_cast<uint32_t>(x >> 32)); break;
      case kTies:
        out[i] = (static_cast<float>(static_cast<int32_t>(x % 64) - 32) + 0.5f) / kMixWordScale;
        break;
      default: out[i] = (x >> 40) % 512 == 0 ? special_sample(x) : 0.0f; break;
    }
  }
}

// One instance, what the host keeps for it, and what the reference says it holds.
struct Instance {
  const Plugin* plugin = nullptr;
  void* handle = nullptr;
  float rate = 0.0f;  // as the instance took it: the host's rate as a float
  float controls[kControls] = {};
  bool connected[kControls] = {};
  // The reference: the design the tests make, and the per-word filter on its coefficients.
  std::optional<ModuleFilter> design;
  ReferenceFilter filter;
  bool applied = false;
  float last[kControls] = {};

  void connect(uint32_t port, float* data) {
    if (plugin->lv2 != nullptr)
      plugin->lv2->connect_port(handle, port, data);
    else
      plugin->ladspa->connect_port(handle, port, data);
  }
  void activate() {
    if (plugin->lv2 != nullptr)
      plugin->lv2->activate(handle);
    else
      plugin->ladspa->activate(handle);
    std::memset(filter.low_history, 0, sizeof filter.low_history);
    std::memset(filter.high_history, 0, sizeof filter.high_history);
  }
  void run(uint32_t frames) {
    if (plugin->lv2 != nullptr)
      plugin->lv2->run(handle, frames);
    else
      plugin->ladspa->run(handle, frames);
  }
  void cleanup() {
    if (plugin->lv2 != nullptr)
      plugin->lv2->cleanup(handle);
    else
      plugin->ladspa->cleanup(handle);
  }
};

// Makes the instance at the rate in the given environment; false when it must be refused, which
// it is for a rate that is no positive finite float.
bool instantiate(Instance& instance, const Plugin& plugin, const Rate& rate, uint32_t env) {
  ScopedMxcsr mode(env);
  instance.plugin = &plugin;
  const double host_rate = plugin.lv2 != nullptr ? rate.lv2 : static_cast<double>(rate.ladspa);
  instance.rate = static_cast<float>(host_rate);
  const bool valid = instance.rate > 0.0f && std::isfinite(instance.rate);
  if (plugin.lv2 != nullptr) {
    const LV2_Feature* const features[] = {nullptr};
    instance.handle = plugin.lv2->instantiate(plugin.lv2, rate.lv2, "", features);
  } else {
    instance.handle = plugin.ladspa->instantiate(plugin.ladspa, rate.ladspa);
  }
  FUZZ_CHECK((instance.handle != nullptr) == valid);
  return valid;
}

void change_controls(FuzzedDataProvider& in, Instance& instance) {
  const uint8_t which = in.ConsumeIntegral<uint8_t>();
  for (uint32_t token = 0; token < kControls; ++token) {
    if (((which >> token) & 1) == 0) continue;
    instance.controls[token] = fuzzed_control(in, token, instance.rate);
    // An unconnected control port (which a host should not leave so) reads as its default.
    const bool connect = ((which >> (token + 4)) & 1) == 0 || in.ConsumeIntegral<uint8_t>() < 200;
    if (connect != instance.connected[token])
      instance.connect(token, connect ? &instance.controls[token] : nullptr);
    instance.connected[token] = connect;
  }
}

// How the block's buffers are laid out; stereo has the last two.
enum Layout : uint8_t { kApart, kInPlace, kCrossed, kSharedInput, kLayouts };

// The frames of a block: short ones most often, then a few pieces' worth, then within eight
// frames of a multiple of the piece (the piece's end inside the block), then long ones.
uint32_t fuzzed_frames(FuzzedDataProvider& in, uint32_t channels) {
  const uint32_t piece = kPieceWords / channels;
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 128) return in.ConsumeIntegralInRange<uint32_t>(0, 64);
  if (choice < 192) return in.ConsumeIntegralInRange<uint32_t>(0, 3 * piece + 4);
  if (choice < 236) {
    const uint32_t pieces = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    return pieces * piece + in.ConsumeIntegralInRange<uint32_t>(0, 16) - 8;
  }
  if (choice < 248) {
    const uint32_t pieces = in.ConsumeIntegralInRange<uint32_t>(5, 41);
    return pieces * piece + in.ConsumeIntegralInRange<uint32_t>(0, 16) - 8;
  }
  return in.ConsumeIntegralInRange<uint32_t>(0, kScratchWords / channels + piece);
}

// A long block costs milliseconds: past a budget per input, blocks are cut to short ones so that
// the fuzzer keeps its pace.
constexpr uint64_t kBudgetWords = 2 * uint64_t{kScratchWords} + 64;

void run_block(FuzzedDataProvider& in, Instance& instance, uint64_t* budget) {
  const uint32_t channels = instance.plugin->channels;
  uint32_t frames = fuzzed_frames(in, channels);
  if (uint64_t{frames} * channels > *budget) frames %= 257;
  *budget -= std::min(*budget, uint64_t{frames} * channels);
  const uint8_t layout_choice = in.ConsumeIntegral<uint8_t>();
  const auto layout = static_cast<Layout>(layout_choice % (channels == 2 ? kLayouts : kCrossed));
  const uint32_t env = fuzzed_environment(in);
  ChannelSignal signals[2];
  for (uint32_t c = 0; c < channels; ++c) signals[c] = fuzzed_signal(in);

  // Buffers 0 and 1 are the inputs, 2 and 3 the outputs; each with its guards.
  std::vector<std::vector<float>> buffers(2 * channels);
  for (size_t b = 0; b < buffers.size(); ++b) {
    std::vector<float>& buffer = buffers[b];
    buffer.assign(frames + 2 * kGuard, float_of(kGuardBits));
    if (b < channels)
      fill(signals[b], buffer.data() + kGuard, frames);
    else
      std::fill_n(buffer.data() + kGuard, frames, float_of(kStaleBits));
  }
  size_t in_buffer[2] = {0, 1};
  size_t out_buffer[2] = {channels, channels + 1};
  switch (layout) {
    case kInPlace:
      out_buffer[0] = 0;
      out_buffer[1] = 1;
      break;
    case kCrossed:
      out_buffer[0] = 1;
      out_buffer[1] = 0;
      break;
    case kSharedInput:
      in_buffer[1] = 0;
      if (layout_choice >= 128) out_buffer[0] = 0;  // and the left output over it
      break;
    default: break;
  }
  std::vector<float> source[2];
  for (uint32_t c = 0; c < channels; ++c) {
    const float* first = buffers[in_buffer[c]].data() + kGuard;
    source[c].assign(first, first + frames);
    instance.connect(kFirstAudioPort + c, buffers[in_buffer[c]].data() + kGuard);
    instance.connect(kFirstAudioPort + channels + c, buffers[out_buffer[c]].data() + kGuard);
  }
  std::vector<std::vector<float>> expected = buffers;

  {
    ScopedMxcsr mode(env);
    instance.run(frames);

    // The reference, in the same environment: the controls applied when any of them changed,
    // then the words filtered in the instance's pieces, whose ends are where a history that is
    // not finite would be cleared.
    float values[kControls];
    for (uint32_t token = 0; token < kControls; ++token)
      values[token] =
          instance.connected[token] ? instance.controls[token] : kParameters[token].default_value;
    if (!instance.applied || std::memcmp(values, instance.last, sizeof values) != 0) {
      const Controls c{values[0], values[1], values[2], values[3]};
      if (instance.design)
        instance.design->set(c);
      else
        instance.design.emplace(instance.rate, c);
      std::memcpy(instance.filter.low_coeffs, instance.design->state.low_coeffs,
                  sizeof instance.filter.low_coeffs);
      std::memcpy(instance.filter.high_coeffs, instance.design->state.high_coeffs,
                  sizeof instance.filter.high_coeffs);
      std::memcpy(instance.last, values, sizeof values);
      instance.applied = true;
    }
    const size_t count = size_t{frames} * channels;
    std::vector<int32_t> words(count);
    std::vector<int32_t> dest(count, 0);
    for (size_t i = 0; i < count; ++i)
      words[i] = reference_word(source[i % channels][i / channels]);
    for (size_t done = 0; done < count; done += kPieceWords) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(kPieceWords, count - done));
      instance.filter.run(words.data() + done, dest.data() + done, n, channels == 2);
      // Whatever the rate and controls, the stages stay stable: no history leaves the finite
      // range, so the clearing never has to act.
      FUZZ_CHECK(!instance.filter.recovered);
    }
    for (size_t i = 0; i < count; ++i)
      expected[out_buffer[i % channels]][kGuard + i / channels] = reference_float(dest[i]);
  }

  for (size_t b = 0; b < buffers.size(); ++b)
    FUZZ_CHECK(std::memcmp(buffers[b].data(), expected[b].data(), buffers[b].size() * 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  load_plugins();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Plugin& plugin = g_plugins[in.ConsumeIntegral<uint8_t>() % std::size(g_plugins)];
  const Rate rate = fuzzed_rate(in);
  const uint32_t env = fuzzed_environment(in);
  const int count = in.ConsumeIntegral<uint8_t>() < 192 ? 1 : 2;

  // Both instances take the same rate in the same environment: both are made or neither.
  Instance instances[2];
  for (int i = 0; i < count; ++i) {
    if (!instantiate(instances[i], plugin, rate, env)) return 0;
    Instance& instance = instances[i];
    for (uint32_t token = 0; token < kControls; ++token) {
      instance.controls[token] = kParameters[token].default_value;
      instance.connect(token, &instance.controls[token]);
      instance.connected[token] = true;
    }
    instance.activate();
  }

  uint64_t budget = kBudgetWords;
  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    Instance& instance = instances[count == 2 ? op & 1 : 0];
    if (op < 80)
      change_controls(in, instance);
    else if (op < 88)
      instance.activate();
    else
      run_block(in, instance, &budget);
  }

  for (int i = 0; i < count; ++i) instances[i].cleanup();
  return 0;
}
