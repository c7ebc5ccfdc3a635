// One shelf stage on one channel, for one word: the arithmetic every build must reproduce.
#pragma once

#include <cstdint>

#include "shelving/sample_state.h"

// Keeps the feedback out of the denormal range.
constexpr float kHistoryOffset = 1e-10f;

// The stage's coefficients divided by a0. Each quotient depends only on stored floats, so forming
// them once per call gives the same doubles as forming them at every word.
struct StageQuotients {
  double b0, b1, b2, a1, a2;
};

inline StageQuotients stage_quotients(const float coeffs[kCoefficients]) {
  const double a0 = coeffs[kA0];
  return {coeffs[kB0] / a0, coeffs[kB1] / a0, coeffs[kB2] / a0, coeffs[kA1] / a0, coeffs[kA2] / a0};
}

// Feed-forward products summed left to right, then the two feedback products subtracted.
// input_float is the input as a float, kept as x1: the word rounded, or the low stage's output
// itself. Narrowing the widened input instead would lose a denormal output under DAZ.
inline float stage_step(const StageQuotients& q, float history[kHistoryWords], double input,
                        float input_float) {
  double sum = q.b0 * input + q.b1 * double{history[kX1]} + q.b2 * double{history[kX2]};
  sum = sum - q.a1 * double{history[kY1]};
  sum = sum - q.a2 * double{history[kY2]};
  const float output = static_cast<float>(sum);
  history[kX2] = history[kX1];
  history[kY2] = history[kY1];
  history[kX1] = input_float;
  history[kY1] = static_cast<float>(double{output} + double{kHistoryOffset});
  return output;
}

inline float low_stage_step(const StageQuotients& q, float history[kHistoryWords], int32_t word) {
  return stage_step(q, history, static_cast<double>(word), static_cast<float>(word));
}

inline float high_stage_step(const StageQuotients& q, float history[kHistoryWords], float low) {
  return stage_step(q, history, double{low}, low);
}
