// The demo's test signal, and the level of a tone in a signal.
#pragma once

#include <cstddef>
#include <vector>

namespace shelving_eq_tool {

struct DemoSignal {
  std::vector<double> samples;  // mono, full scale 1.0
  // Where the steady tones lie, past their onset, for measuring.
  size_t tones_begin = 0;
  size_t tones_end = 0;
  std::vector<double> tone_hz;
};

// A log sweep from 20 Hz to 20 kHz, then steady tones over quiet pink-ish noise.
DemoSignal make_demo_signal(int rate_hz);

// The amplitude of a sine at freq_hz in samples[begin, end), from a Hann-windowed DFT.
double tone_amplitude(const std::vector<double>& samples, size_t begin, size_t end, double freq_hz,
                      double rate_hz);

}  // namespace shelving_eq_tool
