// The host side's entry types against the module's own prototypes: a changed signature on either
// side stops the build instead of a call through the wrong type.
#include "standin_host/entry_types.h"

#include <type_traits>

#include "driver/driver_entries.h"
#include "processing/sample_process.h"
#include "provider/registration.h"
#include "shelving/sample_entries.h"

static_assert(std::is_same_v<ProviderQueryAttributeFn, decltype(&PROVIDER_query_attribute)>);
static_assert(std::is_same_v<StartupFn, decltype(&FLT_startup)>);
static_assert(std::is_same_v<ShutdownFn, decltype(&FLT_shutdown)>);
static_assert(std::is_same_v<ErrorFn, decltype(&FLT_error)>);
static_assert(std::is_same_v<OpenDriverFn, decltype(&FLT_open_driver)>);
static_assert(std::is_same_v<CloseFn, decltype(&close_record)>);
static_assert(std::is_same_v<MixHookFn, decltype(&mix_hook)>);
static_assert(std::is_same_v<SetProviderPreferenceFn, decltype(&FLT_set_provider_preference)>);
static_assert(std::is_same_v<OpenSampleFn, decltype(&FLTSMP_open_sample)>);
static_assert(std::is_same_v<SampleAttributeFn, decltype(&FLTSMP_sample_attribute)>);
static_assert(std::is_same_v<SetSamplePreferenceFn, decltype(&FLTSMP_set_sample_preference)>);
static_assert(std::is_same_v<SampleProcessFn, decltype(&FLTSMP_sample_process)>);
