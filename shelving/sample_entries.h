// Sample-level entries of "Pipeline filter sample services", other than the processing.
#pragma once

#include <cstdint>

#include "shelving/sample_state.h"

// Wire values: the host names a parameter by this number.
enum ParameterToken : uint32_t {
  kTokenLowFreq = 0,
  kTokenLowGain = 1,
  kTokenHighFreq = 2,
  kTokenHighGain = 3,
  kParameterCount = 4,
};

constexpr uint32_t kNoSuchToken = 0xFFFFFFFFu;

constexpr float kDefaultLowFreqHz = 500.0f;
constexpr float kDefaultLowGainDb = -10.0f;
constexpr float kDefaultHighFreqHz = 4000.0f;
constexpr float kDefaultHighGainDb = 2.0f;
constexpr float kMinFreqHz = 20.0f;
constexpr float kMinGainDb = -20.0f;
constexpr float kMaxGainDb = 20.0f;

extern const char kNameLowFreq[];
extern const char kNameLowGain[];
extern const char kNameHighFreq[];
extern const char kNameHighGain[];

SampleState* ZAX_CALL FLTSMP_open_sample(DriverState* driver, HostWord sample);
uint32_t ZAX_CALL FLTSMP_sample_attribute(SampleState* state, uint32_t token);
uint32_t ZAX_CALL FLTSMP_set_sample_preference(SampleState* state, uint32_t token,
                                               const void* value);
