#include "tools/shelving-eq/analysis/response.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

namespace shelving_eq_tool {

namespace {

// A long enough run of zero output words ends the measurement.
constexpr size_t kQuietWordsToStop = 8192;
// A 20 Hz corner at the highest rates takes far less than this to decay.
constexpr size_t kMaxImpulseWords = size_t{1} << 21;

struct Biquad {
  double b0, b1, b2, a0, a1, a2;
};

// Bristow-Johnson's shelves with slope 1: beta = 2 sqrt(A) alpha = sqrt(2A) sin w0.
Biquad shelf(bool high, double freq_hz, double gain_db, double rate_hz) {
  const double A = std::pow(10.0, gain_db / 40.0);
  const double w0 = 2.0 * std::numbers::pi * freq_hz / rate_hz;
  const double cw = std::cos(w0);
  const double beta = std::sqrt(2.0 * A) * std::sin(w0);
  if (!high)
    return {A * ((A + 1) - (A - 1) * cw + beta), 2 * A * ((A - 1) - (A + 1) * cw),
            A * ((A + 1) - (A - 1) * cw - beta), (A + 1) + (A - 1) * cw + beta,
            -2 * ((A - 1) + (A + 1) * cw),       (A + 1) + (A - 1) * cw - beta};
  return {A * ((A + 1) + (A - 1) * cw + beta), -2 * A * ((A - 1) + (A + 1) * cw),
          A * ((A + 1) + (A - 1) * cw - beta), (A + 1) - (A - 1) * cw + beta,
          2 * ((A - 1) - (A + 1) * cw),        (A + 1) - (A - 1) * cw - beta};
}

double biquad_db(const Biquad& q, double freq_hz, double rate_hz) {
  auto at = [&](double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate_hz);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((q.b0 + q.b1 * z1 + q.b2 * z2) / (q.a0 + q.a1 * z1 + q.a2 * z2));
  };
  double magnitude = at(freq_hz);
  // A corner at half the rate puts a double zero and a double pole at z = -1; they cancel, and
  // the response there is the limit from just below.
  if (!std::isfinite(magnitude)) magnitude = at(freq_hz * (1.0 - 1e-6));
  return 20.0 * std::log10(magnitude);
}

}  // namespace

std::vector<double> measure_impulse_response(const Module& module, int32_t rate_hz,
                                             const ParameterValues& values, size_t block_words,
                                             bool* settled) {
  Driver driver(module, rate_hz);
  FilterInstance instance(driver);
  Settings settings;
  for (size_t i = 0; i < kParameterCount; ++i) settings.values[i] = values.values[i];
  apply_settings(instance, settings, nullptr);

  // The impulse, then silence in chunks, as a host keeps mixing a sample that has gone quiet.
  constexpr size_t kChunkFrames = kQuietWordsToStop;
  std::vector<int16_t> pcm(kChunkFrames, 0);
  pcm[0] = 1;
  std::vector<int32_t> build(block_words);
  std::vector<double> response;
  size_t quiet = 0;
  bool overflowed = false;
  while (quiet < kQuietWordsToStop && response.size() < kMaxImpulseWords) {
    ZaxPcmSource source{pcm.data(), kChunkFrames, 1, 0, kImpulseVolume, kImpulseVolume};
    while (source.position < source.frame_count) {
      std::fill(build.begin(), build.end(), 0);
      const size_t added = instance.process(source, build.data(), build.size(), false);
      if (added == 0) throw ToolError("the module's processing entry made no progress");
      for (size_t i = 0; i < added; ++i) {
        response.push_back(static_cast<double>(build[i]) / kImpulseVolume);
        quiet = build[i] == 0 ? quiet + 1 : 0;
        // The module saturates what overflows a word, and adds 0 for a NaN: neither decays.
        overflowed |= build[i] == INT32_MAX || build[i] == INT32_MIN;
      }
    }
    pcm[0] = 0;
  }
  if (settled != nullptr) *settled = quiet >= kQuietWordsToStop && !overflowed;
  response.resize(response.size() - std::min(quiet, response.size() - 1));
  return response;
}

namespace {

// A corner at or past half the rate leaves no shelf in the band (its poles and zeros meet at
// z = -1, or alias): the module holds such a stage at its limit, flat at the low shelf's gain and
// at 0 dB for the high shelf, and so does the design it is compared with.
double stage_db(bool high, double corner_hz, double gain_db, double freq_hz, double rate_hz) {
  if (corner_hz >= rate_hz / 2) return high ? 0.0 : gain_db;
  return biquad_db(shelf(high, corner_hz, gain_db, rate_hz), freq_hz, rate_hz);
}

}  // namespace

double designed_db(const ParameterValues& v, Stage stage, double freq_hz, double rate_hz) {
  double db = 0.0;
  if (stage != Stage::kHigh) db += stage_db(false, v.low_freq(), v.low_gain(), freq_hz, rate_hz);
  if (stage != Stage::kLow) db += stage_db(true, v.high_freq(), v.high_gain(), freq_hz, rate_hz);
  return db;
}

std::vector<std::string> design_notes(const ParameterValues& values, int32_t rate_hz) {
  std::vector<std::string> notes;
  const float half_rate = static_cast<float>(rate_hz) * 0.5f;
  const struct {
    const Parameter& parameter;
    float hz;
  } corners[] = {{kParameterOptions[kTokenLowFreq], values.low_freq()},
                 {kParameterOptions[kTokenHighFreq], values.high_freq()}};
  for (const auto& corner : corners)
    if (corner.hz > half_rate) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%s is %g Hz, above half the rate (%g Hz): the module keeps a default there "
                    "until it is set (%s)",
                    corner.parameter.name, static_cast<double>(corner.hz),
                    static_cast<double>(half_rate), corner.parameter.option);
      notes.push_back(text);
    }
  return notes;
}

namespace {

// Points per decade of the band checked for a departure: a shelf's error changes slowly with
// frequency, and each point is a pass over the whole impulse response.
constexpr double kDeparturePointsPerDecade = 12;

bool at_limit(float corner_hz, int32_t rate_hz) {
  // The module's rule: the stored corner against the driver's float rate.
  return double{corner_hz} / double{static_cast<float>(rate_hz)} >= 0.5;
}

std::string format_number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// One decimal, without a -0.0.
std::string signed_db(double db) {
  return format_number("%+.1f dB", std::fabs(db) < 0.05 ? 0.0 : db);
}

}  // namespace

Departure largest_departure(const std::vector<double>& impulse, const ParameterValues& values,
                            int32_t rate_hz) {
  Departure worst;
  const double rate = rate_hz;
  const double low = 20.0, high = std::min(20000.0, 0.45 * rate);
  if (!(high >= low)) return worst;
  worst.checked = true;
  std::vector<double> freqs;
  const auto steps =
      static_cast<size_t>(std::ceil(std::log10(high / low) * kDeparturePointsPerDecade));
  for (size_t i = 0; i <= steps; ++i)
    freqs.push_back(steps == 0 ? low
                               : low * std::pow(high / low, static_cast<double>(i) /
                                                                static_cast<double>(steps)));
  // The corners themselves, where a shelf's error is often largest.
  for (float corner : {values.low_freq(), values.high_freq()})
    if (corner >= low && corner <= high) freqs.push_back(corner);
  bool first = true;
  for (double f : freqs) {
    const double measured = response_db(impulse, f, rate);
    const double textbook = designed_db(values, Stage::kBoth, f, rate);
    if (first || std::fabs(measured - textbook) > std::fabs(worst.db())) {
      worst.freq_hz = f;
      worst.measured_db = measured;
      worst.textbook_db = textbook;
      first = false;
    }
  }
  return worst;
}

std::string departure_warning(const Departure& d, const ParameterValues& values, int32_t rate_hz) {
  if (!d.warns()) return "";
  // The corner nearest the departure (on a log scale) among the stages that shape the band.
  float corner = 0;
  double nearest = INFINITY;
  for (const auto& [hz, gain] : {std::pair{values.low_freq(), values.low_gain()},
                                 std::pair{values.high_freq(), values.high_gain()}}) {
    if (gain == 0.0f || at_limit(hz, rate_hz)) continue;
    const double distance = std::fabs(std::log(double{hz} / d.freq_hz));
    if (distance < nearest) nearest = distance, corner = hz;
  }
  std::string text = "at " + format_number("%g", d.freq_hz) + " Hz the filter gives " +
                     signed_db(d.measured_db) + " where the textbook shelf gives " +
                     signed_db(d.textbook_db) + " (" + format_number("%.1f", std::fabs(d.db())) +
                     " dB apart): its coefficients are 32-bit floats, too coarse at " +
                     std::to_string(rate_hz) + " Hz";
  if (corner > 0) text += " for a " + format_number("%g", corner) + " Hz corner";
  return text;
}

std::string describe_design(const ParameterValues& v, int32_t rate_hz) {
  const auto stage = [&](const char* name, float hz, float gain, bool high) {
    std::string text = std::string(name) + " " + format_number("%g", hz) + " Hz";
    if (!at_limit(hz, rate_hz))
      return text + " " + (gain > 0 ? "+" : "") + format_number("%g", gain) + " dB";
    text += ": at or above half the rate, ";
    if (high || gain == 0.0f) return text + "unity";
    return text + "flat at " + (gain > 0 ? "+" : "") + format_number("%g", gain) + " dB";
  };
  return stage("low", v.low_freq(), v.low_gain(), false) + ", " +
         stage("high", v.high_freq(), v.high_gain(), true);
}

std::vector<double> log_frequencies(double low_hz, double rate_hz, size_t points) {
  std::vector<double> freqs(points);
  const double high_hz = rate_hz / 2.0;
  for (size_t i = 0; i < points; ++i)
    freqs[i] = low_hz *
               std::pow(high_hz / low_hz, static_cast<double>(i) / static_cast<double>(points - 1));
  freqs.back() = high_hz;
  return freqs;
}

ResponseCurves measure_response(const Module& module, int32_t rate_hz,
                                const ParameterValues& values, size_t block_words, size_t points) {
  ResponseCurves curves;
  curves.rate_hz = rate_hz;
  curves.values = values;
  // From a decade below the lowest corner (at most 10 Hz, on a power of ten), so that a low
  // corner's plateau shows.
  const double lowest = std::max(1.0, std::min<double>(values.low_freq(), values.high_freq()) / 10);
  curves.freq_hz = log_frequencies(std::min(10.0, std::pow(10.0, std::floor(std::log10(lowest)))),
                                   rate_hz, points);

  ParameterValues low_only = values;
  low_only.values[kTokenHighGain] = 0.0f;  // a stage at 0 dB passes its input unchanged
  ParameterValues high_only = values;
  high_only.values[kTokenLowGain] = 0.0f;
  bool settled[3] = {};
  curves.impulse = measure_impulse_response(module, rate_hz, values, block_words, &settled[0]);
  const std::vector<double> low =
      measure_impulse_response(module, rate_hz, low_only, block_words, &settled[1]);
  const std::vector<double> high =
      measure_impulse_response(module, rate_hz, high_only, block_words, &settled[2]);
  curves.settled = settled[0] && settled[1] && settled[2];

  const double rate = rate_hz;
  for (double f : curves.freq_hz) {
    curves.both_db.push_back(response_db(curves.impulse, f, rate));
    curves.low_db.push_back(response_db(low, f, rate));
    curves.high_db.push_back(response_db(high, f, rate));
    curves.designed_db.push_back(designed_db(values, Stage::kBoth, f, rate));
  }
  return curves;
}

}  // namespace shelving_eq_tool
