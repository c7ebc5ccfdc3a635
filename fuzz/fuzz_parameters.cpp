// Fuzzes the instance and parameter entries: a driver at any rate, then opens, closes, reads and
// sets with any token and any value bits, and refused allocations. Every set must return the
// previous bits, store the clamped value and leave both stages designed from what is stored;
// reads change nothing; a refused open reports "Out of memory" and leaks nothing.
#include <cmath>

#include "fuzz_support.h"
#include "shelving/sample_entries.h"
#include "shelving/shelf_design.h"

namespace {

constexpr int kSlots = 3;

float parameter(const SampleState& s, uint32_t token) {
  const float values[] = {s.low_freq, s.low_gain, s.high_freq, s.high_gain};
  return values[token];
}

void check_design(const SampleState& s) {
  float low[kCoefficients], high[kCoefficients];
  design_shelf(kLowShelf, s.low_freq, s.low_gain, s.driver->output_rate, low);
  design_shelf(kHighShelf, s.high_freq, s.high_gain, s.driver->output_rate, high);
  FUZZ_CHECK(std::memcmp(low, s.low_coeffs, sizeof low) == 0);
  FUZZ_CHECK(std::memcmp(high, s.high_coeffs, sizeof high) == 0);
  // A shelf's a0 is (A + 1) + (A - 1) cos w + sqrt(2A) sin w, which stays above zero for every
  // gain in range: the processing may always divide by it.
  for (const float* c : {s.low_coeffs, s.high_coeffs}) {
    for (int i = 0; i < kCoefficients; ++i) FUZZ_CHECK(std::isfinite(c[i]));
    FUZZ_CHECK(c[kA0] > 0.0f);
    // Whatever the rate and the values set, the stored stage is stable: by its quotients and by
    // its own floats, whose denominator at z = 1 and z = -1 stays above zero.
    FUZZ_CHECK(shelf_stage_is_stable(c));
    const double a0 = c[kA0], a1 = c[kA1], a2 = c[kA2];
    FUZZ_CHECK((a0 + a1) + a2 > 0.0 && (a0 - a1) + a2 > 0.0);
  }
  // A corner at or above half the rate holds the upper limit: low shelf flat, high shelf unity.
  const double rate = s.driver->output_rate;
  const float flat_low[kCoefficients] = {1, 0, 0, low[kB0], 0, 0};
  const float unity[kCoefficients] = {1, 0, 0, 1, 0, 0};
  if (s.low_freq / rate >= 0.5) FUZZ_CHECK(std::memcmp(s.low_coeffs, flat_low, sizeof low) == 0);
  if (s.high_freq / rate >= 0.5) FUZZ_CHECK(std::memcmp(s.high_coeffs, unity, sizeof high) == 0);
}

void check_unchanged_but_parameters(const SampleState& before, const SampleState& after) {
  FUZZ_CHECK(before.sample == after.sample && before.driver == after.driver);
  FUZZ_CHECK(std::memcmp(before.low_history, after.low_history, sizeof before.low_history) == 0);
  FUZZ_CHECK(std::memcmp(before.high_history, after.high_history, sizeof before.high_history) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_guard_pages();
  FuzzedDataProvider in(data, size);
  const uint64_t live_before = zax_alloc_stats().live_blocks;
  const bool had_scratch = module_scratch() != nullptr;
  const uint64_t scratch_block = had_scratch ? 0 : 1;

  const int32_t rate = fuzzed_rate(in);
  zax_set_driver_rate(0x52, rate);
  DriverState* driver = FLT_open_driver(0x52, 0, 0);
  if (rate <= 0) {
    FUZZ_CHECK(driver == nullptr);
    FUZZ_CHECK(std::strcmp(FLT_error(), "Invalid output rate") == 0);
    FUZZ_CHECK(zax_alloc_stats().live_blocks == live_before + scratch_block);
    return 0;
  }
  FUZZ_CHECK(driver != nullptr);
  FUZZ_CHECK(driver->output_rate == static_cast<float>(rate));

  SampleState* slots[kSlots] = {};
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    SampleState*& slot = slots[op % kSlots];
    if (slot == nullptr || op >= 240) {
      if (slot != nullptr) {
        FUZZ_CHECK(close_record(slot) == kResultOk);
        slot = nullptr;
      }
      const bool refuse = in.ConsumeIntegral<uint8_t>() < 32;
      if (refuse) zax_alloc_fail_nth(1);
      slot = FLTSMP_open_sample(driver, op);
      zax_alloc_fail_nth(0);
      if (refuse) {
        FUZZ_CHECK(slot == nullptr);
        FUZZ_CHECK(std::strcmp(FLT_error(), "Out of memory") == 0);
        continue;
      }
      FUZZ_CHECK(slot != nullptr);
      const uint32_t defaults[] = {0x43FA0000u, 0xC1200000u, 0x457A0000u, 0x40000000u};
      for (uint32_t t = 0; t < kParameterCount; ++t)
        FUZZ_CHECK(FLTSMP_sample_attribute(slot, t) == defaults[t]);
      check_design(*slot);
      continue;
    }
    const uint32_t token = fuzzed_token(in);
    const SampleState before = *slot;
    if (op < 96) {
      const uint32_t answer = FLTSMP_sample_attribute(slot, token);
      FUZZ_CHECK(answer ==
                 (token < kParameterCount ? bits_of(parameter(before, token)) : kNoSuchToken));
      FUZZ_CHECK(std::memcmp(&before, slot, sizeof before) == 0);
      continue;
    }
    const float value = fuzzed_value(in);
    const uint32_t previous = FLTSMP_set_sample_preference(slot, token, &value);
    check_unchanged_but_parameters(before, *slot);
    for (uint32_t t = 0; t < kParameterCount; ++t) {
      const float want =
          t == token ? expected_clamp(t, value, driver->output_rate) : parameter(before, t);
      FUZZ_CHECK(bits_of(parameter(*slot, t)) == bits_of(want));
    }
    FUZZ_CHECK(previous ==
               (token < kParameterCount ? bits_of(parameter(before, token)) : kNoSuchToken));
    check_design(*slot);
  }

  for (SampleState* s : slots)
    if (s != nullptr) FUZZ_CHECK(close_record(s) == kResultOk);
  FUZZ_CHECK(close_record(driver) == kResultOk);
  FUZZ_CHECK(zax_alloc_stats().live_blocks == live_before + scratch_block);
  FUZZ_CHECK(zax_alloc_stats().bad_frees == 0);
  return 0;
}
