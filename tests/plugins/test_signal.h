// Test audio: channels that differ (noise, tones, a sweep of levels), exact ties of the word
// mapping, and values on a chosen grid.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// Interleaved frames. Left: noise over a low tone; right: a high tone over other noise, so a
// channel mix-up or a shared history shows. Every 97th value is a tie of x * 2^23.
inline std::vector<float> test_signal(size_t frames, int channels, float amplitude,
                                      uint32_t seed = 1) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  };
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i);
    for (int c = 0; c < channels; ++c) {
      const double tone = c == 0 ? std::sin(t * 0.01) : std::sin(t * 2.1) * 0.8;
      float v = amplitude * static_cast<float>(0.6 * tone + 0.4 * noise());
      if (i % 97 == 13) v = static_cast<float>((static_cast<int>(i % 7) - 3) + 0.5) / 8388608.0f;
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
    }
  }
  return out;
}

// Each value moved onto the grid of multiples of step.
inline std::vector<float> on_grid(std::vector<float> samples, double step) {
  for (float& v : samples) v = static_cast<float>(std::nearbyint(v / step) * step);
  return samples;
}
