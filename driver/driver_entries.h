// Provider- and driver-level entries of the filter interface (kFilterInterfaceName).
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

// Each entry's contract in one line: [who calls it, when] what it answers, misuse included. Every
// entry runs one call at a time: none may overlap another entry of the module.

// [host, any time after load] kResultOk; a start while started still counts and answers
// kResultAlreadyStarted, "Already started"; the count holds at its maximum rather than wrap.
int32_t ZAX_CALL FLT_startup(void);
// [host, once per start] kResultOk; with no start left, kResultNotInitialized, "Not initialized".
int32_t ZAX_CALL FLT_shutdown(void);
// [host, any time after load] the module's error text, or null while it is empty.
const char* ZAX_CALL FLT_error(void);
// [host, once per output driver, before its instances] the new record, or null with
// "Out of memory" or "Invalid output rate" (a rate the host reports as 0 or less, or not at all).
DriverState* ZAX_CALL FLT_open_driver(HostWord output_driver, HostWord open_argument_2,
                                      HostWord open_argument_3);
// [host, once per record, a driver's instances before the driver; never during a processing
// call on it] serves FLT_close_driver and FLTSMP_close_sample: gives the record back, kResultOk.
int32_t ZAX_CALL close_record(void* record);
// [host, around each mix] serves FLT_premix_process and FLT_postmix_process: all work happens per
// sample, so it does nothing.
void ZAX_CALL mix_hook(HostWord ignored);
// [host, any time after load] -1 for every token: the provider has no preferences.
int32_t ZAX_CALL FLT_set_provider_preference(int32_t token, const void* value);
