#include "provider/registration.h"

#include "driver/driver_entries.h"
#include "processing/sample_process.h"
#include "shelving/sample_entries.h"

namespace {

HostWord g_provider_handle;

// The broker gets each table as a bare pointer, so these counts travel beside it; the
// static_asserts in attach_provider tie them to the rows.
constexpr int32_t kFilterEntryCount = 11;
constexpr int32_t kSampleServicesEntryCount = 13;

// An entry's address, once its arguments and result are shown to be 32-bit words in the host's
// calling convention.
template <typename R, typename... A>
uintptr_t address_of(R(ZAX_CALL* function)(A...)) {
  // A function parameter is no constant expression, so the check takes a null pointer of the same
  // type: the signature is tested, not the address.
  static_assert(crosses_as_words(decltype(function){}));
  return reinterpret_cast<uintptr_t>(function);
}

// Attribute and preference tokens travel sign-extended to pointer width.
constexpr uintptr_t sign_extended_token(int32_t token) {
  return static_cast<uintptr_t>(static_cast<intptr_t>(token));
}

// A parameter's attribute or preference row, named from the parameter table.
InterfaceEntry parameter_entry(EntryType type, ParameterToken token) {
  // The token is both the index into kParameters and the value the row carries, so the table's
  // order must match the token values.
  return {type, kParameters[token].name, token, kValueFloat};
}

}  // namespace

// The name is returned as an address cast to an integer; it points at a static array, so it stays
// valid while the module is loaded.
uintptr_t ZAX_CALL PROVIDER_query_attribute(int32_t token) {
  switch (token) {
    case kTokenName: return reinterpret_cast<uintptr_t>(kProviderName);
    case kTokenVersion: return kProviderVersion;
    default: return 0;
  }
}

void attach_provider(void) {
  g_provider_handle = HUX_provider_library_handle();

  // Built on the stack: the broker copies what it keeps.
  // clang-format off
  const InterfaceEntry filter[] = {
      {kEntryAttribute, kAttributeName,              sign_extended_token(kTokenName),           kValueText},
      {kEntryAttribute, kAttributeVersion,           sign_extended_token(kTokenVersion),        kValueInteger},
      {kEntryFunction,  kEntryQueryAttribute,        address_of(PROVIDER_query_attribute),      kValueNone},
      {kEntryFunction,  kEntryStartup,               address_of(FLT_startup),                   kValueNone},
      {kEntryFunction,  kEntryError,                 address_of(FLT_error),                     kValueNone},
      {kEntryFunction,  kEntryShutdown,              address_of(FLT_shutdown),                  kValueNone},
      {kEntryFunction,  kEntryOpenDriver,            address_of(FLT_open_driver),               kValueNone},
      {kEntryFunction,  kEntryCloseDriver,           address_of(close_record),                  kValueNone},
      {kEntryFunction,  kEntryPremix,                address_of(mix_hook),                      kValueNone},
      {kEntryFunction,  kEntryPostmix,               address_of(mix_hook),                      kValueNone},
      {kEntryFunction,  kEntrySetProviderPreference, address_of(FLT_set_provider_preference),   kValueNone},
  };
  static_assert(sizeof filter / sizeof filter[0] == kFilterEntryCount);

  const InterfaceEntry sample_services[] = {
      {kEntryFunction,  kEntryOpenSample,            address_of(FLTSMP_open_sample),            kValueNone},
      {kEntryFunction,  kEntryCloseSample,           address_of(close_record),                  kValueNone},  // same routine as FLT_close_driver
      {kEntryFunction,  kEntrySampleProcess,         address_of(FLTSMP_sample_process),         kValueNone},
      {kEntryFunction,  kEntrySampleAttribute,       address_of(FLTSMP_sample_attribute),       kValueNone},
      {kEntryFunction,  kEntrySetSamplePreference,   address_of(FLTSMP_set_sample_preference),  kValueNone},
      parameter_entry(kEntryAttribute,  kTokenLowFreq),
      parameter_entry(kEntryPreference, kTokenLowFreq),
      parameter_entry(kEntryAttribute,  kTokenLowGain),
      parameter_entry(kEntryPreference, kTokenLowGain),
      parameter_entry(kEntryAttribute,  kTokenHighFreq),
      parameter_entry(kEntryPreference, kTokenHighFreq),
      parameter_entry(kEntryAttribute,  kTokenHighGain),
      parameter_entry(kEntryPreference, kTokenHighGain),
  };
  // clang-format on
  static_assert(sizeof sample_services / sizeof sample_services[0] == kSampleServicesEntryCount);

  // Results are not looked at: a refused registration must not stop the load.
  HUX_register_interface(g_provider_handle, kFilterInterfaceName, kFilterEntryCount, filter);
  HUX_register_interface(g_provider_handle, kSampleServicesInterfaceName, kSampleServicesEntryCount,
                         sample_services);
}

void detach_provider(void) {
  // One call withdraws every interface of the provider.
  HUX_unregister_interface(g_provider_handle, nullptr, 0, nullptr);
}
