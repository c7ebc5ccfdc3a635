// Registration of the module's two interfaces with the host's broker.
#pragma once

#include <cstdint>

#include "host/host_ops.h"

constexpr int32_t kTokenName = -100;
constexpr int32_t kTokenVersion = -101;
constexpr uintptr_t kProviderVersion = 0x100;

extern const char kProviderName[];
extern const char kFilterInterfaceName[];
extern const char kSampleServicesInterfaceName[];

// [host, any time after load] the address of the provider's name for kTokenName,
// kProviderVersion for kTokenVersion, 0 for any other token.
uintptr_t ZAX_CALL PROVIDER_query_attribute(int32_t token);

// [the load hook, once] keeps the provider handle and registers both interfaces; a
// refused registration does not stop the load.
void attach_provider(void);
// [the unload hook, once, after attach] withdraws both interfaces in one request.
void detach_provider(void);
