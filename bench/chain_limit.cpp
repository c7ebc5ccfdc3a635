/*
 * A serial recurrence: each step needs the previous step's rounded result, so its time measures
 * latency. With 4096 feed words, the mask 4095 wraps index 4096 to 0.
 */
#include "bench/chain_limit.h"

#include "processing/stage_step.h"

float run_feedback_chain(const double* feed, size_t feed_words, size_t steps, double a1,
                         double a2) {
  const size_t mask = feed_words - 1;
  float y1 = 0.0f;
  float y2 = 0.0f;
  for (size_t i = 0; i < steps; ++i) {
    double sum = feed[i & mask] - a1 * double{y1};
    sum = sum - a2 * double{y2};
    const float output = static_cast<float>(sum);
    y2 = y1;
    y1 = static_cast<float>(double{output} + double{kHistoryOffset});
  }
  return y1;
}
