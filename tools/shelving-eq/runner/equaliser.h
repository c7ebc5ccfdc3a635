// Filtering a stream of audio through the module, mixed as a host mixes its samples.
//
// A sample x at full scale +-1 becomes the mix word x * kMixFullScale
// (shelving/word_conversions.h). 16-bit input (and any narrower integer input) gets there through
// the stand-in's PCM16 merge at volume 256, as one sample of the host; wider input through the
// tool's own merge, which hands over words the tool made. The channels go in pairs through stereo
// instances, a lone last channel through a mono one, so that each channel comes out as a mono run
// of it alone would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/contract.h"
#include "shelving/word_conversions.h"
#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/runner/module_host.h"

namespace shelving_eq_tool {

// The volume at which 16-bit samples become mix words at the module's full scale.
inline constexpr int32_t kPcm16Volume = kMixFullScale / (INT16_MAX + 1);

// How the tool offers a parameter of the module's contract (host/contract.h).
struct Parameter {
  const char* name;    // as registered, e.g. "ShelvingEQ LowFreq"
  const char* option;  // the command-line option that sets it
  const char* unit;    // the row's unit
  BoundRule bound;     // the row's bound rule: what the value is, and what limits it
};

constexpr Parameter offered_as(ParameterToken token, const char* option) {
  return {kParameters[token].name, option, kParameters[token].unit, kParameters[token].bound};
}

// The command-line option of each parameter, row i for token i.
inline constexpr Parameter kParameterOptions[] = {
    offered_as(kTokenLowFreq, "--low-freq"),
    offered_as(kTokenLowGain, "--low-gain"),
    offered_as(kTokenHighFreq, "--high-freq"),
    offered_as(kTokenHighGain, "--high-gain"),
};
static_assert(std::size(kParameterOptions) == kParameterCount);

// Requested values, in the order of kParameterOptions; unset ones keep the module's defaults.
struct Settings {
  std::optional<float> values[kParameterCount];
};

// The four values an instance holds, in the order of kParameterOptions.
struct ParameterValues {
  float values[kParameterCount];
  float low_freq() const { return values[kTokenLowFreq]; }
  float low_gain() const { return values[kTokenLowGain]; }
  float high_freq() const { return values[kTokenHighFreq]; }
  float high_gain() const { return values[kTokenHighGain]; }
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
ParameterValues apply_settings(FilterInstance& instance, const Settings& settings,
                               std::vector<Clamp>* clamps);

// A stream of interleaved frames of any channel count through the module at one rate.
class Equaliser {
 public:
  Equaliser(const Module& module, int32_t rate_hz, int channels, size_t block_words);

  // Sets the parameters on every instance; returns what they hold and what was clamped.
  ParameterValues configure(const Settings& settings, std::vector<Clamp>* clamps);

  // Filters the next frames; out receives frames * channels mix words. The filter state carries
  // over from one call to the next. run_pcm16 takes 16-bit samples, run_words mix words.
  void run_pcm16(const int16_t* pcm, size_t frames, int32_t* out);
  void run_words(const int32_t* words, size_t frames, int32_t* out);

 private:
  struct Group {
    int first_channel;
    int width;  // 1 or 2
    std::unique_ptr<FilterInstance> instance;
  };
  template <typename Sample>
  void run(const Sample* samples, size_t frames, int32_t* out);
  // Mixes one group's frames through its instance in host-sized spans of out.
  void mix(Group& group, const int16_t* pcm, size_t frames, int32_t* out);
  void mix(Group& group, const int32_t* words, size_t frames, int32_t* out);
  template <typename Process>
  void mix_spans(const Group& group, size_t frames, int32_t* out, Process process);

  int channels_;
  size_t block_words_;
  Driver driver_;
  std::vector<Group> groups_;
  // One group's share of a multichannel stream, in and out.
  std::vector<int16_t> group_pcm_;
  std::vector<int32_t> group_words_;
  std::vector<int32_t> group_out_;
};

}  // namespace shelving_eq_tool
