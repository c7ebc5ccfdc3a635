/*
 * Resolves a token by plain indexing into two parallel tables, the contract's rows and the member
 * pointers below, so both must keep the same order or a value lands in the wrong field.
 */
#include "shelving/parameters.h"

float SampleState::*const kParameterFields[kParameterCount] = {
    &SampleState::low_freq,
    &SampleState::low_gain,
    &SampleState::high_freq,
    &SampleState::high_gain,
};

const ParameterRow* find_parameter(uint32_t token) {
  return token < kParameterCount ? &kParameters[token] : nullptr;
}

float* parameter_slot(SampleState* state, uint32_t token) {
  // Points into the record itself: a write through it leaves the coefficients stale until
  // compute_shelf_coefficients runs.
  return token < kParameterCount ? &(state->*kParameterFields[token]) : nullptr;
}

void store_default_parameters(SampleState* state) {
  for (uint32_t token = 0; token < kParameterCount; ++token)
    state->*kParameterFields[token] = kParameters[token].default_value;
}

// The upper test comes first; a NaN fails it and every other ordered test, so it lands on the
// lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz) {
  const ParameterRow* row = find_parameter(token);
  const bool is_freq = row != nullptr && row->bound == kBoundFrequency;
  // Half the rate caps a frequency: at 48000 Hz, 30000 is stored as 24000.
  const float upper = is_freq ? static_cast<float>(rate_hz * 0.5f) : kMaxGainDb;
  const float lower = is_freq ? kMinFreqHz : kMinGainDb;
  if (value > upper) return upper;
  if (value < lower || value != value) return lower;
  return value;
}
