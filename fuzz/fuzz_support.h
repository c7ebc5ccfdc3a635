// Shared by the fuzz targets: the entries are called directly on the core objects, with the
// stand-in host's allocator in guard mode underneath.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver_entries.h"
#include "fuzz_check.h"
#include "standin_host/zax_host.h"
#include "support/module_state.h"
#include "support/test_values.h"

// A driver rate: mostly the usual ones, sometimes any word at all (zero and negatives included).
inline int32_t fuzzed_rate(FuzzedDataProvider& in) {
  static constexpr int32_t kRates[] = {8000,  11025,  22050, 44100, 48000,
                                       96000, 192000, 1,     7999,  16777217};
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 200) return kRates[choice % std::size(kRates)];
  return in.ConsumeIntegral<int32_t>();
}

// A parameter token: mostly one of the four, sometimes any word.
inline uint32_t fuzzed_token(FuzzedDataProvider& in) {
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  return choice < 224 ? choice % 4u : in.ConsumeIntegral<uint32_t>();
}

// A parameter value: any bit pattern, with the interesting ones made likely.
inline float fuzzed_value(FuzzedDataProvider& in) {
  static constexpr uint32_t kSpecial[] = {0x7FC00000u, 0xFFC00000u, 0x7F800000u, 0xFF800000u,
                                          0x00000000u, 0x80000000u, 0x00000001u, 0x7F7FFFFFu,
                                          0x41A00000u, 0xC1A00000u, 0x46AC4400u, 0x7FA00001u};
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 48) return float_of(kSpecial[choice % std::size(kSpecial)]);
  if (choice < 128) return static_cast<float>(in.ConsumeIntegralInRange<int32_t>(-30, 200000));
  return float_of(in.ConsumeIntegral<uint32_t>());
}

// The clamping rules, restated: the upper test first, NaN to the lower bound.
inline float expected_clamp(uint32_t token, float value, float rate) {
  const bool freq = token == 0 || token == 2;
  const float upper = freq ? static_cast<float>(rate * 0.5f) : 20.0f;
  const float lower = freq ? 20.0f : -20.0f;
  if (value > upper) return upper;
  if (value < lower || value != value) return lower;
  return value;
}

// Guard mode for every block, made once per process.
inline void use_guard_pages() {
  static const bool done = [] {
    zax_alloc_set_guard_pages(true);
    return true;
  }();
  (void)done;
}
