// The types of the module's entries, as a host calls them through the registered tables. The
// module's tests hold each type to the entry's own prototype (tests/entry_types_test.cpp).
#pragma once

#include <cstdint>

#include "host/host_ops.h"

// Gives a host typed function pointers for entry tokens that find_function casts with
// reinterpret_cast, so a signature that drifts from the module's still compiles here and goes
// wrong only at the call. A DriverState from OpenDriverFn is passed to OpenSampleFn, and the
// SampleState that returns goes to the process, attribute and preference calls. CloseFn takes
// void* and serves both kinds, so the compiler cannot catch a sample handed to the driver's close.
struct DriverState;
// Left incomplete like DriverState, so code that sees just this header can pass the pointer along
// but not read, copy or delete the state.
struct SampleState;

using ProviderQueryAttributeFn = uintptr_t(ZAX_CALL*)(int32_t token);
using StartupFn = int32_t(ZAX_CALL*)(void);
using ShutdownFn = int32_t(ZAX_CALL*)(void);
using ErrorFn = const char*(ZAX_CALL*)(void);
using OpenDriverFn = DriverState*(ZAX_CALL*)(HostWord output_driver, HostWord arg2, HostWord arg3);
using CloseFn = int32_t(ZAX_CALL*)(void* record);
using MixHookFn = void(ZAX_CALL*)(HostWord ignored);
using SetProviderPreferenceFn = int32_t(ZAX_CALL*)(int32_t token, const void* value);
using OpenSampleFn = SampleState*(ZAX_CALL*)(DriverState* driver, HostWord sample);
using SampleAttributeFn = uint32_t(ZAX_CALL*)(SampleState* state, uint32_t token);
using SetSamplePreferenceFn = uint32_t(ZAX_CALL*)(SampleState* state, uint32_t token,
                                                  const void* value);
using SampleProcessFn = int32_t(ZAX_CALL*)(SampleState* state, HostWord arg2, HostWord arg3,
                                           HostWord arg4, int32_t** build_cursor, void* build_end,
                                           HostWord arg7, HostWord arg8, HostWord arg9,
                                           HostWord arg10, HostWord arg11, HostWord ignored,
                                           const MixerRecord* mixer, uint32_t operation);
