// Shelving biquads after Robert Bristow-Johnson's "Cookbook formulae for audio EQ biquad filter
// coefficients" (shelf slope S = 1), evaluated in double in a fixed order with fixed roundings to
// 32-bit float, so that every build stores the same bits.
//
// Local names against the cookbook's; a name not said to be rounded stays a double:
//   A        A = 10^(gain/40), as sqrt(10^(gain * 0.05))
//   w        w0 = 2 pi f0 / Fs, as (f0 / Fs) * kTwoPi
//   cw       cos(w0), unrounded
//   sw       sin(w0), rounded to float
//   beta     sqrt((A^2 + 1) - (A - 1)^2), so that beta * sin(w0) = 2 sqrt(A) alpha at slope 1
//   Am1 Ap1  A - 1 and A + 1, rounded to float
//   C1 C2    Am1 * cw and Ap1 * cw, rounded to float: the factored cosine terms
//   Bs       beta * sw rounded to float: the 2 sqrt(A) alpha term
//   D        Ap1 - C1 rounded to float, shared by the low shelf's b0 and b2
//   E        the same unrounded, shared by the high shelf's a0 and a2
// The evaluation order, every rounding to float and the unrounded beta * sw in the low shelf's b0
// are the contract: they decide the stored bits. The design grid's checksum
// (BitIdentityTest.DesignGrid) pins them; the few golden bit patterns of the shelving tests do
// not catch every change (Bs for beta * sw in b0 keeps them).
#include "shelving/shelf_design.h"

#include <cmath>

#include "platform/fpu_environment.h"
#include "shelving/design_math.h"

namespace {
constexpr float kDbToExponent = 0.05f;  // g / 20, as the float 0.05
// The float nearest 2 pi (6.28318548...), widened: the design takes 2 pi as this float, not as
// the double nearest it, and the stored bits follow from that.
constexpr float kTwoPi = 6.2831855f;

float to_float(double value) { return static_cast<float>(value); }
}  // namespace

void design_literal_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                          float coeffs[kCoefficients]) {
  // pow(10, g * 0.05), sin and cos from the module's own routines: the same bits on every platform.
  const double A = std::sqrt(power_of_ten(double{gain_db} * double{kDbToExponent}));
  const double w = (double{freq_hz} / double{rate_hz}) * double{kTwoPi};
  double sine;
  double cw;
  sine_cosine(w, &sine, &cw);
  const float sw = to_float(sine);
  const float Am1 = to_float(A - 1.0);
  const float Ap1 = to_float(A + 1.0);
  const double beta = std::sqrt((A * A + 1.0) - (A - 1.0) * (A - 1.0));
  const float C1 = to_float(double{Am1} * cw);
  const float C2 = to_float(double{Ap1} * cw);
  const float Bs = to_float(beta * double{sw});

  if (kind == kLowShelf) {
    const float D = to_float(double{Ap1} - double{C1});
    coeffs[kB0] = to_float((beta * double{sw} + double{D}) * A);
    coeffs[kB1] = to_float(((double{Am1} - double{C2}) * A) * 2.0);
    coeffs[kB2] = to_float((double{D} - double{Bs}) * A);
    coeffs[kA0] = to_float((double{Bs} + double{C1}) + double{Ap1});
    coeffs[kA1] = to_float((double{C2} + double{Am1}) * -2.0);
    coeffs[kA2] = to_float((double{C1} + double{Ap1}) - double{Bs});
  } else {
    const double E = double{Ap1} - double{C1};
    coeffs[kB0] = to_float(((double{Bs} + double{C1}) + double{Ap1}) * A);
    coeffs[kB1] = to_float(((double{C2} + double{Am1}) * A) * -2.0);
    coeffs[kB2] = to_float(((double{C1} + double{Ap1}) - double{Bs}) * A);
    coeffs[kA0] = to_float(double{Bs} + E);
    coeffs[kA1] = to_float((double{Am1} - double{C2}) * 2.0);
    coeffs[kA2] = to_float(E - double{Bs});
  }
}

bool shelf_stage_is_stable(const float coeffs[kCoefficients]) {
  const double a0 = coeffs[kA0];
  if (!std::isfinite(a0) || a0 == 0.0) return false;
  const double p1 = coeffs[kA1] / a0;
  const double p2 = coeffs[kA2] / a0;
  if (!std::isfinite(p1) || !std::isfinite(p2)) return false;
  // The stability triangle of z^2 + p1 z + p2, strict: a pole on the unit circle never decays.
  if (!(std::fabs(p2) < 1.0 && std::fabs(p1) < 1.0 + p2)) return false;
  // The quotients are rounded, and near z = 1 or z = -1 they can land just inside the triangle
  // while the stored floats themselves hold a pole on or outside the circle. The denominator at
  // z = 1 and z = -1, summed from the floats in this order, must keep a0's sign.
  const double a1 = coeffs[kA1];
  const double a2 = coeffs[kA2];
  const double at_dc = (a0 + a1) + a2;
  const double at_half_rate = (a0 - a1) + a2;
  return a0 > 0.0 ? at_dc > 0.0 && at_half_rate > 0.0 : at_dc < 0.0 && at_half_rate < 0.0;
}

void design_limit_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                        float coeffs[kCoefficients]) {
  // A corner in the upper half of the band puts all of it below the corner, and the reverse.
  const bool upper = double{freq_hz} / double{rate_hz} >= 0.25;
  const bool flat_at_gain = (kind == kLowShelf) == upper;
  const double power = power_of_ten(double{gain_db} * double{kDbToExponent});
  coeffs[kA0] = 1.0f;
  coeffs[kA1] = 0.0f;
  coeffs[kA2] = 0.0f;
  coeffs[kB0] = flat_at_gain ? to_float(power) : 1.0f;
  coeffs[kB1] = 0.0f;
  coeffs[kB2] = 0.0f;
}

namespace {
// Out of line, so that none of the design's arithmetic can move outside the caller's guard.
__attribute__((noinline)) void design_in_nearest(ShelfKind kind, float freq_hz, float gain_db,
                                                 float rate_hz, float coeffs[kCoefficients]) {
  // A corner at or above half the rate leaves no shelf in the band, and the literal design
  // aliases it back into the band (a default HighFreq above half a slow driver's rate).
  if (double{freq_hz} / double{rate_hz} >= 0.5) {
    design_limit_shelf(kind, freq_hz, gain_db, rate_hz, coeffs);
    return;
  }
  design_literal_shelf(kind, freq_hz, gain_db, rate_hz, coeffs);
  if (!shelf_stage_is_stable(coeffs)) design_limit_shelf(kind, freq_hz, gain_db, rate_hz, coeffs);
}
}  // namespace

void design_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                  float coeffs[kCoefficients]) {
  [[maybe_unused]] FpuEnvironmentGuard environment;
  design_in_nearest(kind, freq_hz, gain_db, rate_hz, coeffs);
}

void compute_shelf_coefficients(SampleState* state) {
  const float rate_hz = state->driver->output_rate;
  design_shelf(kLowShelf, state->low_freq, state->low_gain, rate_hz, state->low_coeffs);
  design_shelf(kHighShelf, state->high_freq, state->high_gain, rate_hz, state->high_coeffs);
}
