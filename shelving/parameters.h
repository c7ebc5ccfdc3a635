// The four parameters: tokens, names, defaults and bounds, and the clamp every set goes through.
#pragma once

#include <cstdint>

// Wire values: the host names a parameter by this number.
enum ParameterToken : uint32_t {
  kTokenLowFreq = 0,
  kTokenLowGain = 1,
  kTokenHighFreq = 2,
  kTokenHighGain = 3,
  kParameterCount = 4,
};

constexpr uint32_t kNoSuchToken = 0xFFFFFFFFu;

constexpr float kDefaultLowFreqHz = 500.0f;
constexpr float kDefaultLowGainDb = -10.0f;
constexpr float kDefaultHighFreqHz = 4000.0f;
constexpr float kDefaultHighGainDb = 2.0f;
constexpr float kMinFreqHz = 20.0f;
constexpr float kMinGainDb = -20.0f;
constexpr float kMaxGainDb = 20.0f;

extern const char kNameLowFreq[];
extern const char kNameLowGain[];
extern const char kNameHighFreq[];
extern const char kNameHighGain[];

// The value a set of token (0 to 3) stores: frequencies within 20 Hz and half of rate_hz, gains
// within +-20 dB, a NaN on the lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz);
