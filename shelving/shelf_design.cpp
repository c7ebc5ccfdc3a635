// Shelving biquads after the well-known audio-EQ cookbook formulas (shelf slope 1), evaluated in a
// fixed order with fixed roundings to 32-bit float, so that every build stores the same bits.
#include "shelving/shelf_design.h"

#include <cmath>

#include "platform/fpu_precision.h"
#include "shelving/design_math.h"

namespace {
constexpr float kDbToExponent = 0.05f;  // g / 20, as the float 0.05
constexpr float kTwoPi = 6.2831855f;

float to_float(double value) { return static_cast<float>(value); }
}  // namespace

void design_shelf(ShelfKind kind, float freq_hz, float gain_db, float rate_hz,
                  float coeffs[kCoefficients]) {
  [[maybe_unused]] FpuPrecisionGuard precision;  // any x87 arithmetic at double precision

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

void compute_shelf_coefficients(SampleState* state) {
  const float rate_hz = state->driver->output_rate;
  design_shelf(kLowShelf, state->low_freq, state->low_gain, rate_hz, state->low_coeffs);
  design_shelf(kHighShelf, state->high_freq, state->high_gain, rate_hz, state->high_coeffs);
}
