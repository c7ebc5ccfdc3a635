// Filtering a stream of audio through the module, mixed as a host mixes its samples.
//
// The stand-in's mixer takes 16-bit PCM and forms each mix word as sample x volume. 16-bit input
// (and any narrower integer input) is mixed as it is, as one sample of the host at volume 256, so
// the mix words come out at 24-bit scale. To keep 24 bits of wider input, each 24-bit sample s is
// split as s = 256 * high + low, with high the upper 16 bits (signed) and low the lower 8 bits
// (0..255). The two parts are mixed as two samples of the host, each through its own filter
// instance with the same parameters: high at volume 256, low at volume 1. The host adds both
// contributions into one build buffer, and the filter being linear, the build words are the
// filtered 24-bit signal, up to the rounding of each instance's output to whole words. Split
// 16-bit input has low = 0 and comes out exactly as the one sample at volume 256 does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shelving/parameters.h"
#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/host/module_host.h"

namespace shelving_eq_tool {

inline constexpr int32_t kHighPartVolume = 256;

struct Parameter {
  const char* name;    // as registered, e.g. "ShelvingEQ LowFreq"
  const char* option;  // the command-line option that sets it
  const char* unit;    // "Hz" or "dB"
};

// Positions in kParameters and in the value arrays below: the module's tokens.
enum ParameterIndex : size_t {
  kLowFreq = kTokenLowFreq,
  kLowGain = kTokenLowGain,
  kHighFreq = kTokenHighFreq,
  kHighGain = kTokenHighGain,
};

inline constexpr Parameter kParameters[] = {
    {kNameLowFreq, "--low-freq", "Hz"},
    {kNameLowGain, "--low-gain", "dB"},
    {kNameHighFreq, "--high-freq", "Hz"},
    {kNameHighGain, "--high-gain", "dB"},
};
static_assert(std::size(kParameters) == kParameterCount);

// Requested values, in the order of kParameters; unset ones keep the module's defaults.
struct Settings {
  std::optional<float> values[kParameterCount];
};

// The four values an instance holds, in the order of kParameters.
struct ParameterValues {
  float values[kParameterCount];
  float low_freq() const { return values[kLowFreq]; }
  float low_gain() const { return values[kLowGain]; }
  float high_freq() const { return values[kHighFreq]; }
  float high_gain() const { return values[kHighGain]; }
};

// A requested value the module stored differently.
struct Clamp {
  const Parameter* parameter;
  float requested;
  float stored;
};

std::string describe_clamp(const Clamp& clamp);
// "low 500 Hz -10 dB, high 4000 Hz +2 dB"
std::string describe_values(const ParameterValues& values);

// Applies settings to an instance; returns the values it holds afterwards and the clamps.
ParameterValues apply_settings(Instance& instance, const Settings& settings,
                               std::vector<Clamp>* clamps);

// What an Equaliser takes: 16-bit PCM, mixed as it is, or 24-bit samples, split in two.
enum class Resolution { k16Bit, k24Bit };

// A stream of mono or interleaved stereo samples through the module at one rate.
class Equaliser {
 public:
  Equaliser(const Module& module, int32_t rate_hz, int channels, size_t block_words,
            Resolution resolution);

  Resolution resolution() const { return resolution_; }

  // Sets the parameters on every instance; returns what they hold and what was clamped.
  ParameterValues configure(const Settings& settings, std::vector<Clamp>* clamps);

  // Filters the next frames; out receives frames * channels mix words at 24-bit scale. The
  // filter state carries over from one call to the next. run takes 24-bit samples (k24Bit),
  // run_pcm16 16-bit ones (k16Bit).
  void run(const int32_t* samples, size_t frames, int32_t* out);
  void run_pcm16(const int16_t* pcm, size_t frames, int32_t* out);

 private:
  // Mixes the sources' frames through their instances in host-sized spans of out.
  void mix(ZaxPcmSource& high, ZaxPcmSource* low, int32_t* out);

  int channels_;
  size_t block_words_;
  Resolution resolution_;
  Driver driver_;
  Instance high_part_;
  std::optional<Instance> low_part_;  // k24Bit only
  std::vector<int16_t> high_pcm_;
  std::vector<int16_t> low_pcm_;
};

}  // namespace shelving_eq_tool
