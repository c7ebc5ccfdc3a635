// Sample-level entries of the sample-services interface (kSampleServicesInterfaceName), other
// than the processing.
#pragma once

#include <cstdint>

#include "shelving/parameters.h"
#include "shelving/sample_state.h"

// [host, between open and close of the driver] a new instance at the defaults, designed at the
// driver's rate; null with "Out of memory".
SampleState* ZAX_CALL FLTSMP_open_sample(DriverState* driver, HostWord sample);
// [host, between open and close of this instance] the parameter's float bit pattern; kNoSuchToken
// for a token other than 0 to 3. Changes nothing.
uint32_t ZAX_CALL FLTSMP_sample_attribute(SampleState* state, uint32_t token);
// [host, between open and close of this instance; never during a processing call on it] stores
// *value clamped and returns the previous pattern; kNoSuchToken, nothing stored, for any other
// token. Redesigns both stages either way.
uint32_t ZAX_CALL FLTSMP_set_sample_preference(SampleState* state, uint32_t token,
                                               const void* value);
