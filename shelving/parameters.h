// The four parameters in one table (token, name, field, default, bound rule), and the clamp every
// set goes through. The token lookup, the clamp, the defaults at open and the registration rows'
// names all read the table.
#pragma once

#include <cstdint>

#include "shelving/sample_state.h"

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

enum BoundRule : uint32_t {
  kBoundFrequency,  // kMinFreqHz to half the driver's rate
  kBoundGain,       // kMinGainDb to kMaxGainDb
};

struct ParameterRow {
  ParameterToken token;
  const char* name;  // of both its attribute and its preference row
  float SampleState::*field;
  float default_value;  // stored at open as it is, not clamped
  BoundRule bound;
};

// One row per parameter, row i for token i.
extern const ParameterRow kParameters[kParameterCount];

// The row of a token, or null for any token but 0 to 3.
const ParameterRow* find_parameter(uint32_t token);

// The field of state that token names, or null for any token but 0 to 3.
float* parameter_slot(SampleState* state, uint32_t token);

// Every parameter of state at its default, stored as it is (not clamped: a low rate keeps its
// HighFreq above half the rate).
void store_default_parameters(SampleState* state);

// The value a set of token (0 to 3) stores: within the row's bounds, a NaN on the lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz);
