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

uintptr_t ZAX_CALL PROVIDER_query_attribute(int32_t token);

// What the platform's load and unload hooks do.
void attach_provider(void);
void detach_provider(void);
