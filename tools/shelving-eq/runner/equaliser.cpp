/*
 * Runs interleaved audio through the module's filter and describes the parameter values in text.
 * The constructor opens one driver and splits the channels into groups of two or one, each with
 * its own filter instance; configure applies the same settings to all of them. Each run call then
 * takes one group at a time out of the frames, mixes it in spans of at most block_words_ and puts
 * the result back in place. The filter state lives in the instances, so consecutive calls continue
 * one stream, while the group buffers are only scratch space reused between calls.
 */
#include "tools/shelving-eq/runner/equaliser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/runner/word_merge.h"

namespace shelving_eq_tool {

namespace {

std::string float_text(float value) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros, so 500.0 prints as "500", and two
  // values that differ only beyond the sixth digit print alike.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Appended rather than prefixed: GCC 12 at -O3 takes a prefix to a string for an overlapping copy.
std::string signed_float_text(float value) {
  // Only values above zero need a sign added: a negative one brings its minus from %g, and zero
  // stays bare.
  std::string text = value > 0 ? "+" : "";
  text += float_text(value);
  return text;
}

}  // namespace

std::string describe_clamp(const Clamp& clamp) {
  return std::string(clamp.parameter->option) + " " + float_text(clamp.requested) + " clamped to " +
         float_text(clamp.stored) + " " + clamp.parameter->unit;
}

std::string describe_values(const ParameterValues& v) {
  std::string text;
  for (uint32_t token = 0; token < kParameterCount; ++token) {
    const ParameterRow& row = kParameters[token];
    // The wording relies on the token order: the low pair first, then the high pair starting at
    // kTokenHighFreq. Only gains are printed with a plus sign.
    text += token == 0 ? "low " : token == kTokenHighFreq ? ", high " : " ";
    const float value = v.values[token];
    text += row.bound == kBoundGain ? signed_float_text(value) : float_text(value);
    text += std::string(" ") + row.unit;
  }
  return text;
}

ParameterValues apply_settings(FilterInstance& instance, const Settings& settings,
                               std::vector<Clamp>* clamps) {
  ParameterValues held{};
  for (size_t i = 0; i < kParameterCount; ++i) {
    const Parameter& parameter = kParameterOptions[i];
    if (settings.values[i]) {
      const float requested = *settings.values[i];
      // What set returns is read back from the module, so held ends up with the stored value and
      // not the requested one.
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
    : channels_(channels), block_words_(block_words), driver_(module, rate_hz) {
  // By now driver_ is already open; throwing from here on still closes it, since it is a fully
  // constructed member.
  if (channels < 1) throw ToolError("a stream without channels cannot be filtered");
  // A stereo instance needs room for at least one whole frame, which is two words.
  const size_t widest = channels == 1 ? 1 : 2;
  if (block_words < widest || block_words > kMaxBlockWords)
    throw ToolError(std::string("the block size must be between ") + std::to_string(widest) +
                    " and " + std::to_string(kMaxBlockWords) + " words");
  // Five channels give groups starting at 0, 2 and 4, with widths 2, 2 and 1.
  for (int first = 0; first < channels; first += 2)
    groups_.push_back(
        {first, std::min(2, channels - first), std::make_unique<FilterInstance>(driver_)});
}

ParameterValues Equaliser::configure(const Settings& settings, std::vector<Clamp>* clamps) {
  // The other groups get the same settings with no clamp list, so that a clamped value is reported
  // once and not once per group.
  for (size_t i = 1; i < groups_.size(); ++i)
    apply_settings(*groups_[i].instance, settings, nullptr);
  return apply_settings(*groups_[0].instance, settings, clamps);
}

void Equaliser::run_pcm16(const int16_t* pcm, size_t frames, int32_t* out) {
  run(pcm, frames, out);
}

void Equaliser::run_words(const int32_t* words, size_t frames, int32_t* out) {
  run(words, frames, out);
}

template <typename Sample>
void Equaliser::run(const Sample* samples, size_t frames, int32_t* out) {
  // With one or two channels the interleaved input already has the group's layout, so it is mixed
  // straight into out without the copies.
  if (groups_.size() == 1) {
    mix(groups_[0], samples, frames, out);
    return;
  }
  // Each pair (or the lone last channel) out of the interleaved frames, and back.
  std::vector<Sample>& in = [this]() -> std::vector<Sample>& {
    // The two branches return different vector types, so the choice has to be made at compile
    // time.
    if constexpr (sizeof(Sample) == 2)
      return group_pcm_;
    else
      return group_words_;
  }();
  const auto stride = static_cast<size_t>(channels_);
  for (Group& group : groups_) {
    const auto width = static_cast<size_t>(group.width);
    const auto first = static_cast<size_t>(group.first_channel);
    in.resize(frames * width);
    group_out_.resize(frames * width);
    // In a five-channel stream, the group starting at channel 2 takes its second sample of frame 1
    // from samples[1 * 5 + 2 + 1], index 8, and stores it at in[3].
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < width; ++c) in[f * width + c] = samples[f * stride + first + c];
    mix(group, in.data(), frames, group_out_.data());
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < width; ++c) out[f * stride + first + c] = group_out_[f * width + c];
  }
}

template <typename Process>
void Equaliser::mix_spans(const Group& group, size_t frames, int32_t* out, Process process) {
  // out is the host's build buffer: the module adds its words to what is there.
  // Each span is cleared just before it is mixed, while it is in the cache.
  const size_t words = frames * static_cast<size_t>(group.width);
  // 5000 words in blocks of 2048 go as 2048, 2048 and 904 when the module fills each span. If it
  // adds fewer, the next span starts where it stopped.
  for (size_t done = 0; done < words;) {
    const size_t span = std::min(block_words_, words - done);
    std::fill_n(out + done, span, 0);
    const size_t added = process(out + done, span);
    // Without this check a call that adds nothing would repeat the same span forever.
    if (added == 0) throw ToolError("the module's processing entry made no progress");
    done += added;
  }
}

void Equaliser::mix(Group& group, const int16_t* pcm, size_t frames, int32_t* out) {
  const auto width = static_cast<uint32_t>(group.width);
  // One source serves all spans of the call, captured by reference so that each span continues
  // where the last one ended. The frame count has to fit 32 bits.
  ZaxPcmSource source{pcm, static_cast<uint32_t>(frames), width, 0, kPcm16Volume, kPcm16Volume};
  mix_spans(group, frames, out, [&](int32_t* build, size_t span) {
    return group.instance->process(source, build, span, width == 2);
  });
}

void Equaliser::mix(Group& group, const int32_t* words, size_t frames, int32_t* out) {
  const auto width = static_cast<uint32_t>(group.width);
  WordSource source{words, static_cast<uint32_t>(frames), width, 0};
  mix_spans(group, frames, out, [&](int32_t* build, size_t span) {
    return group.instance->process(reinterpret_cast<HostWord>(&source), word_mixer_record(), build,
                                   span, width == 2);
  });
}

}  // namespace shelving_eq_tool
