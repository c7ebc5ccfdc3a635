// A loaded provider's entries, looked up by name in its two interfaces as a host looks them up.
// Header-only, for programs that drive the module through the stand-in host.
#pragma once

#include "standin_host/entry_types.h"
#include "standin_host/zax_host.h"

inline constexpr char kFilterInterface[] = "ZAX pipeline filter";
inline constexpr char kSampleInterface[] = "Pipeline filter sample services";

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
  // The first function that was not found, and its interface; null when every one was.
  const char* missing_name;
  const char* missing_interface;
};

// The function entry of that name in the interface, or null.
template <typename Fn>
Fn find_function(HostWord provider, const char* interface_name, const char* name) {
  const InterfaceEntry* entry = zax_find_entry(provider, interface_name, name, kEntryFunction);
  return entry ? reinterpret_cast<Fn>(entry->token) : nullptr;
}

inline ModuleEntries find_entries(HostWord provider) {
  ModuleEntries e{};
  const auto find = [&]<typename Fn>(Fn* slot, const char* interface_name, const char* name) {
    *slot = find_function<Fn>(provider, interface_name, name);
    if (*slot == nullptr && e.missing_name == nullptr) {
      e.missing_name = name;
      e.missing_interface = interface_name;
    }
  };
  find(&e.query_attribute, kFilterInterface, "PROVIDER_query_attribute");
  find(&e.startup, kFilterInterface, "FLT_startup");
  find(&e.error, kFilterInterface, "FLT_error");
  find(&e.shutdown, kFilterInterface, "FLT_shutdown");
  find(&e.open_driver, kFilterInterface, "FLT_open_driver");
  find(&e.close_driver, kFilterInterface, "FLT_close_driver");
  find(&e.premix, kFilterInterface, "FLT_premix_process");
  find(&e.postmix, kFilterInterface, "FLT_postmix_process");
  find(&e.set_provider_preference, kFilterInterface, "FLT_set_provider_preference");
  find(&e.open_sample, kSampleInterface, "FLTSMP_open_sample");
  find(&e.close_sample, kSampleInterface, "FLTSMP_close_sample");
  find(&e.sample_process, kSampleInterface, "FLTSMP_sample_process");
  find(&e.sample_attribute, kSampleInterface, "FLTSMP_sample_attribute");
  find(&e.set_sample_preference, kSampleInterface, "FLTSMP_set_sample_preference");
  return e;
}
