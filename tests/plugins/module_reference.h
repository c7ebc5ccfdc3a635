// What the plug-ins must give, computed by driving the module's own design and filter_span
// directly on the same words, with the float <-> word mapping restated plainly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver_state.h"
#include "processing/filter_span.h"
#include "shelving/parameters.h"
#include "shelving/sample_state.h"
#include "shelving/shelf_design.h"

struct Controls {
  float low_freq = kDefaultLowFreqHz;
  float low_gain = kDefaultLowGainDb;
  float high_freq = kDefaultHighFreqHz;
  float high_gain = kDefaultHighGainDb;
};

// x * 2^23 to nearest, ties to even, saturated; NaN 0. Exact in double.
inline int32_t reference_word(float x) {
  if (std::isnan(x)) return 0;
  const double v = static_cast<double>(x) * 8388608.0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  // floor and the difference are exact, so the caller's rounding mode plays no part.
  const double low = std::floor(v);
  const double above = v - low;
  const bool low_is_odd = std::fmod(low, 2.0) != 0.0;
  return static_cast<int32_t>(above > 0.5 || (above == 0.5 && low_is_odd) ? low + 1.0 : low);
}

inline float reference_float(int32_t word) { return static_cast<float>(word) / 8388608.0f; }

// One module filter instance at a rate, set as a host sets it: each value clamped, both stages
// redesigned.
struct ModuleFilter {
  DriverState driver{};
  SampleState state{};

  ModuleFilter(float rate, const Controls& c) {
    driver.output_rate = rate;
    state.driver = &driver;
    set(c);
  }

  void set(const Controls& c) {
    state.low_freq = clamp_parameter(kTokenLowFreq, c.low_freq, driver.output_rate);
    state.low_gain = clamp_parameter(kTokenLowGain, c.low_gain, driver.output_rate);
    state.high_freq = clamp_parameter(kTokenHighFreq, c.high_freq, driver.output_rate);
    state.high_gain = clamp_parameter(kTokenHighGain, c.high_gain, driver.output_rate);
    compute_shelf_coefficients(&state);
  }

  // Interleaved frames of 1 or 2 channels, filtered in one span.
  std::vector<float> run(const std::vector<float>& samples, int channels) {
    std::vector<int32_t> words(samples.size());
    std::vector<int32_t> dest(samples.size(), 0);
    for (size_t i = 0; i < samples.size(); ++i) words[i] = reference_word(samples[i]);
    filter_span(&state, words.data(), dest.data(), static_cast<uint32_t>(words.size()),
                channels == 2);
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = reference_float(dest[i]);
    return out;
  }
};

inline std::vector<float> module_output(const std::vector<float>& samples, int channels, float rate,
                                        const Controls& c) {
  ModuleFilter filter(rate, c);
  return filter.run(samples, channels);
}

// Index of the first sample whose bits differ, or -1 (sizes must match first).
inline long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}
