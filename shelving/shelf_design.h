// Design of the two shelf stages from the parameters.
#pragma once

#include "shelving/sample_state.h"

enum ShelfKind { kLowShelf, kHighShelf };

// One stage's six coefficients (a0 a1 a2 b0 b1 b2) from corner, gain and rate.
void design_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                  float coeffs[kCoefficients]);

// Redesigns both stages at the driver's rate; leaves everything else in the record alone.
// [open and every parameter set; never during a processing call on the instance]
void compute_shelf_coefficients(SampleState* state);
