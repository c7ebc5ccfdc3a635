/*
 * Builds a mono test signal and measures how strong one frequency is in a stretch of samples. The
 * signal is laid end to end in one buffer: sweep, silence, then tones over noise. With it go the
 * tone frequencies and the sample range where they hold steady, which are what the measurement
 * needs as its arguments.
 */
#include "tools/shelving-eq/analysis/signals.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace shelving_eq_tool {

namespace {

constexpr double kSweepSeconds = 3.0;
constexpr double kGapSeconds = 0.25;
constexpr double kToneSeconds = 3.0;
constexpr double kToneSettleSeconds = 0.25;  // the filter's transient dies out well within this
constexpr double kSweepStartHz = 20.0;
constexpr double kSweepEndHz = 20000.0;
constexpr double kSweepAmplitude = 0.5;
constexpr double kToneAmplitude = 0.04;
constexpr double kNoiseAmplitude = 0.02;
constexpr double kFadeSeconds = 0.02;
constexpr double kToneHz[] = {50, 100, 200, 500, 1000, 2000, 4000, 8000, 16000};

// Linear ramp up from 0 and down again, the lower of the two winning. n must stay below length,
// since the subtraction is unsigned.
double fade(size_t n, size_t length, size_t fade_length) {
  const double in = std::min(1.0, static_cast<double>(n) / static_cast<double>(fade_length));
  const double out =
      std::min(1.0, static_cast<double>(length - n) / static_cast<double>(fade_length));
  return std::min(in, out);
}

}  // namespace

DemoSignal make_demo_signal(int rate_hz) {
  const double rate = rate_hz;
  const auto sweep_length = static_cast<size_t>(kSweepSeconds * rate);
  const auto gap_length = static_cast<size_t>(kGapSeconds * rate);
  const auto tone_length = static_cast<size_t>(kToneSeconds * rate);
  const auto fade_length = static_cast<size_t>(kFadeSeconds * rate);
  DemoSignal signal;
  // The zero fill is what makes the gap silent; nothing writes there later.
  signal.samples.assign(sweep_length + gap_length + tone_length, 0.0);

  // Exponential sweep: the phase grows so that the frequency doubles at an even pace.
  const double ratio = std::log(kSweepEndHz / kSweepStartHz);
  for (size_t n = 0; n < sweep_length; ++n) {
    const double t = static_cast<double>(n) / rate;
    // The slope of this phase gives 20 Hz at t = 0, about 632 Hz at 1.5 s and 20 kHz at 3 s.
    const double phase = 2 * std::numbers::pi * kSweepStartHz * kSweepSeconds / ratio *
                         (std::exp(t / kSweepSeconds * ratio) - 1.0);
    signal.samples[n] = kSweepAmplitude * fade(n, sweep_length, fade_length) * std::sin(phase);
  }

  // Fixed seed: the demo writes the same files every time.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  std::uniform_real_distribution<double> start_phase(0.0, 2 * std::numbers::pi);
  // Tones at or above half the rate would alias, so 22050 Hz drops the 16000 Hz tone.
  for (double hz : kToneHz)
    if (hz < rate / 2) signal.tone_hz.push_back(hz);
  std::vector<double> phases;
  // Drawn from the same generator before the noise, so the number of tones also shifts the noise
  // sequence.
  for (size_t i = 0; i < signal.tone_hz.size(); ++i) phases.push_back(start_phase(random));
  // Paul Kellet's economy pink filter: -3 dB per octave, within a dB or so.
  double b0 = 0, b1 = 0, b2 = 0;
  const size_t offset = sweep_length + gap_length;
  for (size_t n = 0; n < tone_length; ++n) {
    const double w = white(random);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    double value = kNoiseAmplitude * (b0 + b1 + b2 + w * 0.1848) / 3.0;
    const double t = static_cast<double>(n) / rate;
    for (size_t i = 0; i < signal.tone_hz.size(); ++i)
      value += kToneAmplitude * std::sin(2 * std::numbers::pi * signal.tone_hz[i] * t + phases[i]);
    signal.samples[offset + n] = value * fade(n, tone_length, fade_length);
  }
  // At 48000 Hz the tones start at sample 156000 and the range is 168000 to 299040, clear of both
  // fades.
  signal.tones_begin = offset + static_cast<size_t>(kToneSettleSeconds * rate);
  signal.tones_end = offset + tone_length - fade_length;
  return signal;
}

double tone_amplitude(const std::vector<double>& samples, size_t begin, size_t end, double freq_hz,
                      double rate_hz) {
  const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * freq_hz / rate_hz);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  double window_sum = 0.0;
  const double length = static_cast<double>(end - begin);
  for (size_t n = begin; n < end; ++n) {
    // Tapers to zero at the edges, so neighbouring tones leak little into the sum.
    const double window =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n - begin) / length);
    sum += window * samples[n] * phasor;
    window_sum += window;
    phasor *= step;
    if (((n - begin) & 1023) == 1023) phasor /= std::abs(phasor);
  }
  // A sine of amplitude 0.04 sums to about 0.02 times window_sum, hence the doubling. An empty
  // range would divide by zero.
  return 2.0 * std::abs(sum) / window_sum;
}

}  // namespace shelving_eq_tool
