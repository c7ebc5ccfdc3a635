/*
 * Filters mono or stereo samples wider than 16 bits by splitting each one into a high and a low
 * 16-bit part. Each part has its own filter instance on a shared driver, and both instances add
 * their output into the same cleared build buffer, so the sum stands for the whole sample as far
 * as the filter is linear. That holds only while the two instances have equal settings and advance
 * by equal numbers of words, which configure and run see to.
 */
#include "tools/shelving-eq/equaliser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace shelving_eq_tool {

namespace {

std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// A negative number brings its own sign and zero gets none: 2 gives "+2", -10 gives "-10", 0 gives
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

Equaliser::Equaliser(const Module& module, int32_t rate_hz, int channels, size_t block_words)
    : channels_(channels),
      block_words_(block_words),
      driver_(module, rate_hz),
      high_part_(driver_),
      low_part_(driver_),
      build_(block_words) {
  if (channels != 1 && channels != 2) throw ToolError("only mono and stereo can be filtered");
  // A block must hold at least one whole frame, so stereo needs two words or more.
  if (block_words < static_cast<size_t>(channels) || block_words > kMaxBlockWords)
    throw ToolError("the block size must be between " + std::to_string(channels) + " and " +
                    std::to_string(kMaxBlockWords) + " words");
}

ParameterValues Equaliser::configure(const Settings& settings, std::vector<Clamp>* clamps) {
  // The low part gets the same settings without a clamp list; otherwise each clamp would be
  // reported twice.
  apply_settings(low_part_, settings, nullptr);
  return apply_settings(high_part_, settings, clamps);
}

void Equaliser::run(const int32_t* samples, size_t frames, int32_t* out) {
  const size_t words = frames * static_cast<size_t>(channels_);
  high_pcm_.resize(words);
  low_pcm_.resize(words);
  for (size_t i = 0; i < words; ++i) {
    // The narrowing of the shifted part to 16 bits relies on this clamp.
    const int32_t sample = std::clamp(samples[i], -kFullScale24, kFullScale24 - 1);
    high_pcm_[i] = static_cast<int16_t>(sample >> 8);  // arithmetic shift: floor
    // The low part is 0 to 255, never negative, which matches the floor of the shift: -1 splits
    // into -1 and 255, and -1 * 256 + 255 is -1 again.
    low_pcm_[i] = static_cast<int16_t>(sample & 0xFF);
  }
  const auto frame_count = static_cast<uint32_t>(frames);
  const auto channels = static_cast<uint32_t>(channels_);
  ZaxPcmSource high{high_pcm_.data(), frame_count, channels, 0, kHighPartVolume, kHighPartVolume};
  ZaxPcmSource low{low_pcm_.data(), frame_count, channels, 0, 1, 1};
  const bool stereo = channels_ == 2;

  size_t done = 0;
  while (high.position < frame_count) {
    std::fill(build_.begin(), build_.end(), 0);
    const size_t added = high_part_.process(high, build_.data(), build_.size(), stereo);
    const size_t added_low = low_part_.process(low, build_.data(), build_.size(), stereo);
    // Zero words would repeat this loop forever, and unequal counts would add the two parts of
    // different samples together.
    if (added == 0 || added != added_low)
      throw ToolError("the module's processing entry made no progress");
    std::copy_n(build_.begin(), added, out + done);
    done += added;
  }
}

}  // namespace shelving_eq_tool
