// Provider- and driver-level entries of "ZAX pipeline filter".
#pragma once

#include <cstdint>

#include "driver/driver_state.h"

enum ResultCode : int32_t {
  kResultOk = 0,
  kResultAlreadyStarted = 2,
  kResultNotInitialized = 8,
};

// The integer converted to the nearest float, ties to even, in any floating-point environment.
float nearest_float(int32_t value);

int32_t ZAX_CALL FLT_startup(void);
int32_t ZAX_CALL FLT_shutdown(void);
const char* ZAX_CALL FLT_error(void);
DriverState* ZAX_CALL FLT_open_driver(HostWord output_driver, HostWord open_argument_2,
                                      HostWord open_argument_3);
// Serves FLT_close_driver and FLTSMP_close_sample: gives any record back to the host.
int32_t ZAX_CALL close_record(void* record);
// Serves FLT_premix_process and FLT_postmix_process: all work happens per sample.
void ZAX_CALL mix_hook(HostWord ignored);
int32_t ZAX_CALL FLT_set_provider_preference(int32_t token, const void* value);
