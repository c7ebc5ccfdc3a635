// Registration of the module's two interfaces with the host's broker.
#pragma once

#include <cstdint>

#include "host/contract.h"
#include "host/host_ops.h"

// [host, any time after load] the address of the provider's name for kTokenName,
// kProviderVersion for kTokenVersion, 0 for any other token.
uintptr_t ZAX_CALL PROVIDER_query_attribute(int32_t token);

// [the load hook, once] keeps the provider handle and registers both interfaces; a
// refused registration does not stop the load.
void attach_provider(void);
// [the unload hook, once, after attach] withdraws both interfaces in one request.
void detach_provider(void);
