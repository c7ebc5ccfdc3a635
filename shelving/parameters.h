// The four parameters as the module stores them: the contract's rows (host/contract.h: token,
// name, unit, default, bound rule) joined to the field of SampleState each one sets, and the clamp
// every set goes through. The token lookup, the clamp, the defaults at open and the registration
// rows' names all read the contract's table.
#pragma once

#include <cstdint>

#include "host/contract.h"
#include "shelving/sample_state.h"

// The field each token sets, entry i for token i.
extern float SampleState::*const kParameterFields[kParameterCount];

// The row of a token, or null for any token but 0 to 3.
const ParameterRow* find_parameter(uint32_t token);

// The field of state that token names, or null for any token but 0 to 3.
float* parameter_slot(SampleState* state, uint32_t token);

// Every parameter of state at its default, stored as it is (not clamped: a low rate keeps its
// HighFreq above half the rate).
void store_default_parameters(SampleState* state);

// The value a set of token (0 to 3) stores: within the row's bounds, a NaN on the lower bound.
float clamp_parameter(uint32_t token, float value, float rate_hz);
