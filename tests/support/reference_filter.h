// A plain restatement of the per-word filter rules, used as the oracle for the module's
// optimised processing: quotients formed at every word, one channel at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "shelving/sample_state.h"

struct ReferenceFilter {
  float low_history[kChannels][kHistoryWords]{};
  float high_history[kChannels][kHistoryWords]{};
  float low_coeffs[kCoefficients]{};
  float high_coeffs[kCoefficients]{};

  static ReferenceFilter from(const SampleState& s) {
    ReferenceFilter r;
    std::memcpy(r.low_history, s.low_history, sizeof r.low_history);
    std::memcpy(r.high_history, s.high_history, sizeof r.high_history);
    std::memcpy(r.low_coeffs, s.low_coeffs, sizeof r.low_coeffs);
    std::memcpy(r.high_coeffs, s.high_coeffs, sizeof r.high_coeffs);
    return r;
  }

  // x1 keeps the input's float form (the word rounded, or the low output itself).
  static float stage(const float* c, float* h, double v, float v_float) {
    const double a0 = c[kA0];
    double s = (c[kB0] / a0) * v;
    s = s + (c[kB1] / a0) * double{h[kX1]};
    s = s + (c[kB2] / a0) * double{h[kX2]};
    s = s - (c[kA1] / a0) * double{h[kY1]};
    s = s - (c[kA2] / a0) * double{h[kY2]};
    const float o = static_cast<float>(s);
    h[kX2] = h[kX1];
    h[kY2] = h[kY1];
    h[kX1] = v_float;
    h[kY1] = static_cast<float>(double{o} + double{1e-10f});
    return o;
  }

  // The filtered value of one word, before conversion to an integer.
  float filter(int channel, int32_t word) {
    const float low = stage(low_coeffs, low_history[channel], static_cast<double>(word),
                            static_cast<float>(word));
    return stage(high_coeffs, high_history[channel], double{low}, low);
  }

  // The word added to the build buffer, in round-to-nearest.
  static int32_t to_word(float value) {
    if (value != value) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(__builtin_lrintf(value));
  }

  // Whether the last run ended with a history that was not finite (and so cleared them all).
  bool recovered = false;

  void run(const int32_t* words, int32_t* dest, uint32_t count, bool stereo) {
    for (uint32_t i = 0; i < count; ++i) {
      const int channel = stereo && i % 2 == 1 ? kRight : kLeft;
      dest[i] = static_cast<int32_t>(static_cast<uint32_t>(dest[i]) +
                                     static_cast<uint32_t>(to_word(filter(channel, words[i]))));
    }
    // At the end of every call a history that is not finite restarts the instance from silence.
    recovered = false;
    for (const auto* h : {&low_history[0][0], &high_history[0][0]})
      for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k)
        recovered |= !std::isfinite(h[k]);
    if (recovered) {
      std::memset(low_history, 0, sizeof low_history);
      std::memset(high_history, 0, sizeof high_history);
    }
  }
};
