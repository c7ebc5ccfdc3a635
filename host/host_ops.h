// The host library's operations and records, as the module sees them.
#pragma once

#include <cstdint>

#include "host/interface_entry.h"
#include "platform/platform.h"

// Handles and pass-through words of the host are pointer-sized.
using HostWord = uintptr_t;

// The host's mixer routine: writes mix words from *cursor up to end and leaves *cursor just past
// the last word written.
using MergeRoutine = void(ZAX_CALL*)(HostWord source, HostWord arg2, HostWord arg3,
                                     int32_t** cursor, void* end, HostWord arg6, HostWord arg7,
                                     HostWord arg8, HostWord arg9, HostWord arg10,
                                     uint32_t operation, uint32_t features);

// On the host's 32-bit target every argument and result that crosses between host and module is
// one 32-bit word, and every such routine uses the host's calling convention (a routine of another
// convention does not convert to the parameter). Wider platforms widen handles and addresses.
template <typename T>
inline constexpr bool kIsWord = sizeof(T) == 4;
template <>
inline constexpr bool kIsWord<void> = true;

template <typename R, typename... A>
constexpr bool crosses_as_words(R(ZAX_CALL*)(A...)) {
  return sizeof(void*) != 4 || (kIsWord<R> && ... && kIsWord<A>);
}

static_assert(crosses_as_words(MergeRoutine{}));

// The module reads only the second pointer-sized member.
struct MixerRecord {
  HostWord host_word;
  MergeRoutine merge;
};

extern "C" {
ZAX_HOST_API HostWord ZAX_CALL HUX_provider_library_handle(void);
ZAX_HOST_API int32_t ZAX_CALL HUX_register_interface(HostWord provider, const char* name,
                                                     int32_t count, const InterfaceEntry* entries);
ZAX_HOST_API int32_t ZAX_CALL HUX_unregister_interface(HostWord provider, const char* name,
                                                       int32_t count,
                                                       const InterfaceEntry* entries);
ZAX_HOST_API void* ZAX_CALL QOR_mem_alloc_lock(uint32_t bytes);
ZAX_HOST_API void ZAX_CALL QOR_mem_free_lock(void* block);
ZAX_HOST_API void ZAX_CALL QOR_digital_configuration(HostWord driver, int32_t* rate,
                                                     int32_t* format, char* text);
ZAX_HOST_API uint32_t ZAX_CALL QOR_MMX_available(void);
}
