// The magnitude response of the module, measured from its impulse response through the
// processing entry, and the textbook design it should follow, for comparison.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/shelving-eq/analysis/response_db.h"
#include "tools/shelving-eq/runner/equaliser.h"
#include "tools/shelving-eq/runner/module_host.h"

namespace shelving_eq_tool {

// The impulse as the merge forms it: one PCM value of 1 at this volume. Large, so that the
// rounding of each output to a whole word lies some 130 dB below it; small enough that +40 dB
// of gain still fits a word.
inline constexpr int32_t kImpulseVolume = 1 << 22;

// The module's impulse response at a rate, normalised to a unit impulse. It runs until the
// output has been zero for a while (it decays to rounding noise, then to exactly 0); settled
// tells whether it got there within the length allowed.
std::vector<double> measure_impulse_response(const Module& module, int32_t rate_hz,
                                             const ParameterValues& values, size_t block_words,
                                             bool* settled = nullptr);

enum class Stage { kLow, kHigh, kBoth };
// The textbook shelving design (slope 1), evaluated in double precision.
double designed_db(const ParameterValues& values, Stage stage, double freq_hz, double rate_hz);

struct ResponseCurves {
  int32_t rate_hz = 0;
  ParameterValues values{};
  std::vector<double> freq_hz;  // log-spaced, ascending
  std::vector<double> both_db;  // the module as set
  std::vector<double> low_db;   // the module with HighGain at 0 dB
  std::vector<double> high_db;  // the module with LowGain at 0 dB
  std::vector<double> designed_db;
  std::vector<double> impulse;  // of both stages
  bool settled = true;          // false: an impulse response did not decay
};

// Corners that lie above half the rate, where a shelf no longer does what its name says.
std::vector<std::string> design_notes(const ParameterValues& values, int32_t rate_hz);

// Where the module's measured response departs most from the textbook shelf (designed_db), over
// the band a listener hears: 20 Hz to the lower of 20 kHz and 0.45 times the rate. Some stable
// designs are coarse because their coefficients are 32-bit floats: low corners at high rates.
inline constexpr double kDepartureWarningDb = 1.0;
struct Departure {
  bool checked = false;  // false: the band is empty (rates below about 44 Hz)
  double freq_hz = 0;
  double measured_db = 0;
  double textbook_db = 0;
  double db() const { return measured_db - textbook_db; }
  bool warns() const { return checked && !(std::fabs(db()) <= kDepartureWarningDb); }
};
// From an impulse response of both stages, as measure_impulse_response gives it.
Departure largest_departure(const std::vector<double>& impulse, const ParameterValues& values,
                            int32_t rate_hz);
// The warning line, or "" where the module keeps within kDepartureWarningDb of the textbook.
std::string departure_warning(const Departure& departure, const ParameterValues& values,
                              int32_t rate_hz);

// The values as the module applies them: a stage whose corner lies at or above half the rate
// is held at its limit, and says so ("high 22050 Hz: at or above half the rate, unity").
std::string describe_design(const ParameterValues& values, int32_t rate_hz);

// Log-spaced points from low_hz to half the rate.
std::vector<double> log_frequencies(double low_hz, double rate_hz, size_t points);

ResponseCurves measure_response(const Module& module, int32_t rate_hz,
                                const ParameterValues& values, size_t block_words,
                                size_t points = 400);

}  // namespace shelving_eq_tool
