// |H| in dB at one frequency, from an impulse response: the one measurement behind the tool's
// response command and the Python package's Equaliser.response, so that both give the same
// figures. Header-only and on the standard library alone, so that the Python extension takes it
// without the rest of the tool.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace shelving_eq_tool {

// The DFT at freq_hz with a rotating phasor, renormalised now and then so that its rounding does
// not build up. A response below -240 dB reads as -240 dB.
inline double response_db(const std::vector<double>& impulse, double freq_hz, double rate_hz) {
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * freq_hz / rate_hz);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  for (size_t n = 0; n < impulse.size(); ++n) {
    sum += impulse[n] * phasor;
    phasor *= step;
    if ((n & 1023) == 1023) phasor /= std::abs(phasor);
  }
  return 20.0 * std::log10(std::max(std::abs(sum), 1e-12));
}

}  // namespace shelving_eq_tool
