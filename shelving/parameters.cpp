/*
 * Keeps the parameter table and answers every token question from it. A token picks a row, the
 * row's member pointer picks the field inside the given record, and its bound rule picks the
 * limits of the clamp.
 */
#include "shelving/parameters.h"

const char kNameLowFreq[] = "ShelvingEQ LowFreq";
const char kNameLowGain[] = "ShelvingEQ LowGain";
const char kNameHighFreq[] = "ShelvingEQ HighFreq";
const char kNameHighGain[] = "ShelvingEQ HighGain";

// clang-format off
constexpr ParameterRow kParameters[kParameterCount] = {
    {kTokenLowFreq,  kNameLowFreq,  &SampleState::low_freq,  kDefaultLowFreqHz,  kBoundFrequency},
    {kTokenLowGain,  kNameLowGain,  &SampleState::low_gain,  kDefaultLowGainDb,  kBoundGain},
    {kTokenHighFreq, kNameHighFreq, &SampleState::high_freq, kDefaultHighFreqHz, kBoundFrequency},
    {kTokenHighGain, kNameHighGain, &SampleState::high_gain, kDefaultHighGainDb, kBoundGain},
};
// clang-format on

static_assert(
    [] {
      for (uint32_t i = 0; i < kParameterCount; ++i)
        if (kParameters[i].token != i) return false;
      return true;
    }(),
    "row i holds token i: the lookup indexes by token");

const ParameterRow* find_parameter(uint32_t token) {
  // The token is unsigned, so this one comparison turns away every value without a row,
  // kNoSuchToken included.
  return token < kParameterCount ? &kParameters[token] : nullptr;
}

float* parameter_slot(SampleState* state, uint32_t token) {
  const ParameterRow* row = find_parameter(token);
  // Points into the caller's record: a write through it takes effect there directly, without
  // passing the clamp.
  return row == nullptr ? nullptr : &(state->*row->field);
}

void store_default_parameters(SampleState* state) {
  for (const ParameterRow& row : kParameters) state->*row.field = row.default_value;
}

// The upper test comes first; a NaN fails it and every other ordered test, so it lands on the
// lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz) {
  const ParameterRow* row = find_parameter(token);
  const bool is_freq = row != nullptr && row->bound == kBoundFrequency;
  // At 48000 Hz a corner of 30000 comes back as 24000; a gain of 30 comes back as 20 whatever the
  // rate. A token without a row gets the gain bounds.
  const float upper = is_freq ? static_cast<float>(rate_hz * 0.5f) : kMaxGainDb;
  const float lower = is_freq ? kMinFreqHz : kMinGainDb;
  if (value > upper) return upper;
  if (value < lower || value != value) return lower;
  return value;
}
