// The yardstick: the one dependency chain that every processed word waits on, run alone.
#pragma once

#include <cstddef>

// Runs `steps` steps of one stage's feedback chain on y1 (widen, multiply by a1, subtract from
// the feed-forward sum, subtract the a2 product, round to float, add the offset and round again)
// and returns the last y1, so the loop cannot be dropped. feed holds feed_words sums, a power of
// two.
float run_feedback_chain(const double* feed, size_t feed_words, size_t steps, double a1, double a2);
