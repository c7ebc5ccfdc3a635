// Design of the two shelf stages from the parameters.
#pragma once

#include "shelving/sample_state.h"

enum ShelfKind { kLowShelf, kHighShelf };

// One stage's six coefficients (a0 a1 a2 b0 b1 b2) from corner, gain and rate: the literal
// design where it is stable and the corner lies below half the rate, else the stage's limiting
// response. Runs in round-to-nearest with
// FTZ and DAZ off whatever the caller's floating-point environment, and gives it back.
void design_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                  float coeffs[kCoefficients]);

// The parts of design_shelf, for tests; they run in the caller's environment.
// The cookbook formulas alone, in their fixed order and roundings.
void design_literal_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                          float coeffs[kCoefficients]);
// Whether both poles lie strictly inside the unit circle, tested on a1/a0 and a2/a0 in double as
// the processing forms them, and on the floats themselves: (a0 + a1) + a2 and (a0 - a1) + a2, in
// double, share a0's sign. A non-finite or zero a0 is not stable.
bool shelf_stage_is_stable(const float coeffs[kCoefficients]);
// The limit of the stage as its corner leaves the band: flat at its gain (low shelf with a corner
// at a quarter of the rate or above, high shelf below) or unity (the other two).
void design_limit_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                        float coeffs[kCoefficients]);

// Redesigns both stages at the driver's rate; leaves everything else in the record alone.
// [open and every parameter set; never during a processing call on the instance]
void compute_shelf_coefficients(SampleState* state);
