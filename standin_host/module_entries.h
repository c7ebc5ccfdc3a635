// A loaded provider's entries, looked up by name in its two interfaces as a host looks them up.
// Header-only, for programs that drive the module through the stand-in host.
#pragma once

#include "host/contract.h"
#include "standin_host/entry_types.h"
#include "standin_host/zax_host.h"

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
  find(&e.query_attribute, kFilterInterfaceName, kEntryQueryAttribute);
  find(&e.startup, kFilterInterfaceName, kEntryStartup);
  find(&e.error, kFilterInterfaceName, kEntryError);
  find(&e.shutdown, kFilterInterfaceName, kEntryShutdown);
  find(&e.open_driver, kFilterInterfaceName, kEntryOpenDriver);
  find(&e.close_driver, kFilterInterfaceName, kEntryCloseDriver);
  find(&e.premix, kFilterInterfaceName, kEntryPremix);
  find(&e.postmix, kFilterInterfaceName, kEntryPostmix);
  find(&e.set_provider_preference, kFilterInterfaceName, kEntrySetProviderPreference);
  find(&e.open_sample, kSampleServicesInterfaceName, kEntryOpenSample);
  find(&e.close_sample, kSampleServicesInterfaceName, kEntryCloseSample);
  find(&e.sample_process, kSampleServicesInterfaceName, kEntrySampleProcess);
  find(&e.sample_attribute, kSampleServicesInterfaceName, kEntrySampleAttribute);
  find(&e.set_sample_preference, kSampleServicesInterfaceName, kEntrySetSamplePreference);
  return e;
}
