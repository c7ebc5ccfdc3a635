#include "shelving/parameters.h"

const char kNameLowFreq[] = "ShelvingEQ LowFreq";
const char kNameLowGain[] = "ShelvingEQ LowGain";
const char kNameHighFreq[] = "ShelvingEQ HighFreq";
const char kNameHighGain[] = "ShelvingEQ HighGain";

// The upper test comes first; a NaN fails it and every other ordered test, so it lands on the
// lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz) {
  const bool is_freq = token == kTokenLowFreq || token == kTokenHighFreq;
  const float upper = is_freq ? static_cast<float>(rate_hz * 0.5f) : kMaxGainDb;
  const float lower = is_freq ? kMinFreqHz : kMinGainDb;
  if (value > upper) return upper;
  if (value < lower || value != value) return lower;
  return value;
}
