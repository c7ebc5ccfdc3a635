// The per-sample filter record.
#pragma once

#include <cstdint>

#include "driver/driver_state.h"

enum Channel : int { kLeft = 0, kRight = 1, kChannels = 2 };
// Per channel and stage: the two previous inputs and outputs, most recent first.
enum History : int { kX1 = 0, kX2 = 1, kY1 = 2, kY2 = 3, kHistoryWords = 4 };
// Stored un-normalised; the processing divides by a0.
enum Coefficient : int { kA0 = 0, kA1, kA2, kB0, kB1, kB2, kCoefficients };

struct SampleState {
  HostWord sample;
  DriverState* driver;

  // Parameters
  float low_freq;   // hertz
  float low_gain;   // decibels
  float high_freq;  // hertz
  float high_gain;  // decibels

  // Low-shelf stage, run first
  float low_history[kChannels][kHistoryWords];
  float low_coeffs[kCoefficients];

  // High-shelf stage, fed by the low-shelf output
  float high_history[kChannels][kHistoryWords];
  float high_coeffs[kCoefficients];
};
