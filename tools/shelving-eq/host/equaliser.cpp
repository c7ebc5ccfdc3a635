/*
 * Feeds PCM to the module in blocks and collects the mix words it adds up. The resolution given at
 * construction fixes how many instances there are and which run call is accepted; the other one
 * throws logic_error. Both instances sit on one driver and get the same settings from configure,
 * so their outputs can be summed. Each run call builds its sources afresh and leaves the looping
 * to mix.
 */
#include "tools/shelving-eq/host/equaliser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/shelving-eq/audio/sample_convert.h"

namespace shelving_eq_tool {

namespace {

std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Only values above zero need the plus; a negative one brings its own sign, and zero prints as
// "0".
std::string signed_number(float value) { return (value > 0 ? "+" : "") + number(value); }

}  // namespace

std::string describe_clamp(const Clamp& clamp) {
  return std::string(clamp.parameter->option) + " " + number(clamp.requested) + " clamped to " +
         number(clamp.stored) + " " + clamp.parameter->unit;
}

std::string describe_values(const ParameterValues& v) {
  return "low " + number(v.low_freq()) + " Hz " + signed_number(v.low_gain()) + " dB, high " +
         number(v.high_freq()) + " Hz " + signed_number(v.high_gain()) + " dB";
}

// clamps may be null when the caller has no use for them. Values not in settings are read back
// from the instance, so the result is complete either way.
ParameterValues apply_settings(Instance& instance, const Settings& settings,
                               std::vector<Clamp>* clamps) {
  ParameterValues held{};
  for (size_t i = 0; i < kParameterCount; ++i) {
    const Parameter& parameter = kParameters[i];
    if (settings.values[i]) {
      const float requested = *settings.values[i];
      held.values[i] = instance.set(parameter.name, requested);
      // Compare bit patterns so that a NaN the module replaced counts as clamped.
      if (clamps != nullptr && std::memcmp(&held.values[i], &requested, sizeof requested) != 0)
        clamps->push_back({&parameter, requested, held.values[i]});
    } else {
      held.values[i] = instance.get(parameter.name);
    }
  }
  return held;
}

Equaliser::Equaliser(const Module& module, int32_t rate_hz, int channels, size_t block_words,
                     Resolution resolution)
    : channels_(channels),
      block_words_(block_words),
      resolution_(resolution),
      driver_(module, rate_hz),
      high_part_(driver_) {
  // These checks run after the driver and the first instance have been made. The lower limit
  // leaves room for one whole frame in a block: 1 word for mono, 2 for stereo.
  if (channels != 1 && channels != 2) throw ToolError("only mono and stereo can be filtered");
  if (block_words < static_cast<size_t>(channels) || block_words > kMaxBlockWords)
    throw ToolError("the block size must be between " + std::to_string(channels) + " and " +
                    std::to_string(kMaxBlockWords) + " words");
  if (resolution == Resolution::k24Bit) low_part_.emplace(driver_);
}

ParameterValues Equaliser::configure(const Settings& settings, std::vector<Clamp>* clamps) {
  // Both instances get the same request, so only the high part's clamps are collected; otherwise
  // each would be listed twice.
  if (low_part_) apply_settings(*low_part_, settings, nullptr);
  return apply_settings(high_part_, settings, clamps);
}

void Equaliser::run(const int32_t* samples, size_t frames, int32_t* out) {
  if (resolution_ != Resolution::k24Bit)
    throw std::logic_error("24-bit samples given to a 16-bit equaliser");
  const size_t words = frames * static_cast<size_t>(channels_);
  high_pcm_.resize(words);
  low_pcm_.resize(words);
  // For example 1000 becomes high 3 and low 232 (3 * 256 + 232), and -1 becomes high -1 and low
  // 255.
  split_24_bit(samples, words, high_pcm_.data(), low_pcm_.data());
  const auto frame_count = static_cast<uint32_t>(frames);
  const auto channels = static_cast<uint32_t>(channels_);
  ZaxPcmSource high{high_pcm_.data(), frame_count, channels, 0, kHighPartVolume, kHighPartVolume};
  ZaxPcmSource low{low_pcm_.data(), frame_count, channels, 0, 1, 1};
  mix(high, &low, out);
}

void Equaliser::run_pcm16(const int16_t* pcm, size_t frames, int32_t* out) {
  if (resolution_ != Resolution::k16Bit)
    throw std::logic_error("16-bit samples given to a 24-bit equaliser");
  const auto frame_count = static_cast<uint32_t>(frames);
  const auto channels = static_cast<uint32_t>(channels_);
  ZaxPcmSource source{pcm, frame_count, channels, 0, kHighPartVolume, kHighPartVolume};
  mix(source, nullptr, out);
}

void Equaliser::mix(ZaxPcmSource& high, ZaxPcmSource* low, int32_t* out) {
  // out is the host's build buffer: the module adds its words to what is there.
  const size_t words = size_t{high.frame_count} * static_cast<size_t>(channels_);
  std::fill_n(out, words, 0);
  const bool stereo = channels_ == 2;
  size_t done = 0;
  while (high.position < high.frame_count) {
    // The last span is cut to what is left: 2000 words in blocks of 512 go as 512, 512, 512 and
    // 464 if each span is filled.
    const size_t span = std::min(block_words_, words - done);
    const size_t added = high_part_.process(high, out + done, span, stereo);
    // No words added would repeat this loop for ever, and different counts would put the two parts
    // of a sample at different places in out.
    if (added == 0 ||
        (low != nullptr && low_part_->process(*low, out + done, span, stereo) != added))
      throw ToolError("the module's processing entry made no progress");
    done += added;
  }
}

}  // namespace shelving_eq_tool
