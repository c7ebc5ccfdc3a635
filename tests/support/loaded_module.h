// The module loaded through the stand-in host, with its entries looked up by name as a host would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "provider/entry_types.h"
#include "standin_host/zax_host.h"
#include "support/test_values.h"

inline constexpr char kFilterInterface[] = "ZAX pipeline filter";
inline constexpr char kSampleInterface[] = "Pipeline filter sample services";

// The built module, unless SHELVING_EQ_MODULE names another.
inline std::string module_path() {
  const char* override_path = std::getenv("SHELVING_EQ_MODULE");
  return override_path != nullptr && *override_path ? override_path : SHELVING_EQ_MODULE;
}

struct ModuleEntries {
  ProviderQueryAttributeFn query_attribute;
  StartupFn startup;
  ErrorFn error;
  ShutdownFn shutdown;
  OpenDriverFn open_driver;
  CloseFn close_driver;
  MixHookFn premix;
  MixHookFn postmix;
  SetProviderPreferenceFn set_provider_preference;
  OpenSampleFn open_sample;
  CloseFn close_sample;
  SampleProcessFn sample_process;
  SampleAttributeFn sample_attribute;
  SetSamplePreferenceFn set_sample_preference;
};

template <typename Fn>
Fn find_function(HostWord provider, const char* interface_name, const char* name) {
  const InterfaceEntry* entry = zax_find_entry(provider, interface_name, name, kEntryFunction);
  return entry ? reinterpret_cast<Fn>(entry->token) : nullptr;
}

inline ModuleEntries find_entries(HostWord provider) {
  ModuleEntries e{};
  e.query_attribute = find_function<ProviderQueryAttributeFn>(provider, kFilterInterface,
                                                              "PROVIDER_query_attribute");
  e.startup = find_function<StartupFn>(provider, kFilterInterface, "FLT_startup");
  e.error = find_function<ErrorFn>(provider, kFilterInterface, "FLT_error");
  e.shutdown = find_function<ShutdownFn>(provider, kFilterInterface, "FLT_shutdown");
  e.open_driver = find_function<OpenDriverFn>(provider, kFilterInterface, "FLT_open_driver");
  e.close_driver = find_function<CloseFn>(provider, kFilterInterface, "FLT_close_driver");
  e.premix = find_function<MixHookFn>(provider, kFilterInterface, "FLT_premix_process");
  e.postmix = find_function<MixHookFn>(provider, kFilterInterface, "FLT_postmix_process");
  e.set_provider_preference = find_function<SetProviderPreferenceFn>(provider, kFilterInterface,
                                                                     "FLT_set_provider_preference");
  e.open_sample = find_function<OpenSampleFn>(provider, kSampleInterface, "FLTSMP_open_sample");
  e.close_sample = find_function<CloseFn>(provider, kSampleInterface, "FLTSMP_close_sample");
  e.sample_process =
      find_function<SampleProcessFn>(provider, kSampleInterface, "FLTSMP_sample_process");
  e.sample_attribute =
      find_function<SampleAttributeFn>(provider, kSampleInterface, "FLTSMP_sample_attribute");
  e.set_sample_preference = find_function<SetSamplePreferenceFn>(provider, kSampleInterface,
                                                                 "FLTSMP_set_sample_preference");
  return e;
}

// Each test gets a freshly loaded module, so its module-wide state starts at zero.
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
    zax_broker_refuse_registrations(false);
    zax_broker_clear_log();
    zax_alloc_clear_log();
    baseline_ = zax_alloc_stats();
    char message[512] = "";
    provider_ = zax_load_provider(module_path().c_str(), message, sizeof message);
    ASSERT_NE(provider_, 0u) << message;
    entries_ = find_entries(provider_);
    ASSERT_NE(entries_.sample_process, nullptr);
  }

  void TearDown() override {
    if (provider_ != 0) zax_unload_provider(provider_);
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
  }

  // Blocks still live beyond those live before the test (the scratch buffer is never released).
  int64_t live_blocks_since_start() const {
    return static_cast<int64_t>(zax_alloc_stats().live_blocks) -
           static_cast<int64_t>(baseline_.live_blocks);
  }

  DriverState* open_driver(HostWord output_driver, int32_t rate_hz) {
    zax_set_driver_rate(output_driver, rate_hz);
    return entries_.open_driver(output_driver, 0, 0);
  }

  HostWord provider_ = 0;
  ModuleEntries entries_{};
  ZaxAllocStats baseline_{};
};
