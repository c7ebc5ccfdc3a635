/*
 * Opens a filter instance and lets the host read and set its parameters as raw float bits; open
 * and set both end in a redesign, so the coefficients follow the parameters.
 */
#include "shelving/sample_entries.h"

#include <cstring>

#include "driver/driver_entries.h"
#include "shelving/float_bits.h"
#include "shelving/shelf_design.h"

SampleState* ZAX_CALL FLTSMP_open_sample(DriverState* driver, HostWord sample) {
  auto* state = static_cast<SampleState*>(allocate_or_report(sizeof(SampleState), true));
  if (state == nullptr) return nullptr;
  state->driver = driver;
  state->sample = sample;
  store_default_parameters(state);
  // Reads the rate through state->driver and the four parameters, so it must follow those stores.
  compute_shelf_coefficients(state);
  return state;
}

uint32_t ZAX_CALL FLTSMP_sample_attribute(SampleState* state, uint32_t token) {
  const float* slot = parameter_slot(state, token);
  // A default LowFreq of 500 reads as 0x43FA0000.
  return slot == nullptr ? kNoSuchToken : bits_of(*slot);
}

uint32_t ZAX_CALL FLTSMP_set_sample_preference(SampleState* state, uint32_t token,
                                               const void* value) {
  uint32_t previous = kNoSuchToken;
  if (float* slot = parameter_slot(state, token)) {
    previous = bits_of(*slot);
    float wanted;
    // Copied bytewise, so value needs no float alignment.
    std::memcpy(&wanted, value, sizeof wanted);
    *slot = clamp_parameter(token, wanted, state->driver->output_rate);
  }
  // Redesign whatever the token: the host may rely on a set refreshing both stages.
  compute_shelf_coefficients(state);
  return previous;
}
