// Sample-level entries of "Pipeline filter sample services", other than the processing.
#pragma once

#include <cstdint>

#include "shelving/parameters.h"
#include "shelving/sample_state.h"

SampleState* ZAX_CALL FLTSMP_open_sample(DriverState* driver, HostWord sample);
uint32_t ZAX_CALL FLTSMP_sample_attribute(SampleState* state, uint32_t token);
uint32_t ZAX_CALL FLTSMP_set_sample_preference(SampleState* state, uint32_t token,
                                               const void* value);
