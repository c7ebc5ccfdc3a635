// The stand-in host library: the operations a module calls, and the host side that loads
// providers, finds their interfaces and drives them, for tests, tools and integrators.
//
// Threads: every function here may be called from several threads at once. A module contract
// allows one call at a time per loaded copy, and separately loaded copies each driven by a thread
// of their own; the host operations those copies share (allocator, broker, driver queries) take
// a lock or are atomic. Loads and unloads run one at a time. The settings (refusals, guard pages,
// fresh fill, driver rates, the processor answer) apply to the calls that start after the change;
// a test that sets them while other threads allocate or query cannot tell which calls saw it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_ops.h"
#include "host/interface_entry.h"

extern "C" {

// --- Providers -----------------------------------------------------------------------------

// Loads a provider module; its attach registers its interfaces under the returned handle. A second
// copy of a module needs a second file: loading the same file again answers a fresh handle with
// no interfaces, since the system loader hands back the copy already loaded.
// Returns 0 and writes a message into error (if given) when the module cannot be loaded.
ZAX_HOST_API HostWord zax_load_provider(const char* path, char* error, size_t error_size);
// Unloads it again; its detach withdraws its interfaces. Returns false for an unknown handle.
ZAX_HOST_API bool zax_unload_provider(HostWord provider);

// The entries of a registered interface, or null (count 0) when the provider has none by that name.
// What these three return stays valid until the provider registers that interface again, withdraws
// it or is unloaded.
ZAX_HOST_API const InterfaceEntry* zax_find_interface(HostWord provider, const char* interface_name,
                                                      int32_t* count);
// The first entry of that name and type in the interface, or null.
ZAX_HOST_API const InterfaceEntry* zax_find_entry(HostWord provider, const char* interface_name,
                                                  const char* entry_name, uint32_t type);
// Names of the provider's registered interfaces, in registration order; null past the last.
ZAX_HOST_API const char* zax_interface_name(HostWord provider, int32_t index);

// --- Broker call log and refusals ------------------------------------------------------------

enum ZaxBrokerCallKind : uint32_t {
  kZaxCallLibraryHandle = 0,
  kZaxCallRegister = 1,
  kZaxCallUnregister = 2,
};

struct ZaxBrokerCall {
  uint32_t kind;
  HostWord provider;
  char name[64];  // empty when the call passed no name
  int32_t count;
  bool has_entries;
};

// The log keeps the latest 256 calls. The count is of every call since the last clear; a call
// older than the latest 256 reads as false.
ZAX_HOST_API size_t zax_broker_call_count(void);
ZAX_HOST_API bool zax_broker_call(size_t index, ZaxBrokerCall* call);
ZAX_HOST_API void zax_broker_clear_log(void);
// While set, every registration is refused with a non-zero result and nothing is kept.
ZAX_HOST_API void zax_broker_refuse_registrations(bool refuse);

// --- Allocator -------------------------------------------------------------------------------

struct ZaxAllocStats {
  uint64_t requests;  // every call of QOR_mem_alloc_lock, refused ones included
  uint64_t refused;
  uint64_t live_blocks;
  uint64_t live_bytes;
  uint64_t bad_frees;  // frees of blocks this allocator did not hand out
  uint32_t last_request_bytes;
};

ZAX_HOST_API ZaxAllocStats zax_alloc_stats(void);
// Refuses the nth request from now (1 = the next one); 0 turns it off.
ZAX_HOST_API void zax_alloc_fail_nth(uint64_t nth);
// Refuses every request of exactly this many bytes; 0 turns it off.
ZAX_HOST_API void zax_alloc_fail_size(uint32_t bytes);
// Size of the nth request (0-based) since the last zax_alloc_clear_log, and the number of them.
// The latest 4096 sizes are kept; an older one reads as 0.
ZAX_HOST_API size_t zax_alloc_request_count(void);
ZAX_HOST_API uint32_t zax_alloc_request_bytes(size_t index);
ZAX_HOST_API void zax_alloc_clear_log(void);
// Guard mode: every new block ends against an inaccessible page and starts after one, the few
// bytes between are poisoned and checked at free, and freed blocks stay inaccessible for a while.
// Blocks made in either mode are freed correctly in the other. ZAX_ALLOC_GUARD=1 in the
// environment turns it on when the host starts.
ZAX_HOST_API void zax_alloc_set_guard_pages(bool enabled);
ZAX_HOST_API bool zax_alloc_guard_pages(void);
// Fresh fill (on at start): every new block is filled with 0xCD, so that a module relying on
// zeroed memory shows it. A host that only runs modules turns it off: the fill touches every
// page of a block the module may use a few of.
ZAX_HOST_API void zax_alloc_set_fresh_fill(bool enabled);

// --- Output drivers and processor features ----------------------------------------------------

// The rate QOR_digital_configuration reports for this output driver.
ZAX_HOST_API void zax_set_driver_rate(HostWord output_driver, int32_t rate_hz);
// Makes QOR_digital_configuration write nothing for this driver (the default for unknown ones).
ZAX_HOST_API void zax_forget_driver(HostWord output_driver);
ZAX_HOST_API void zax_set_mmx_available(uint32_t answer);

// Calls of the two queries since the host started.
struct ZaxQueryCounts {
  uint64_t configuration;  // QOR_digital_configuration
  uint64_t mmx;            // QOR_MMX_available
};
ZAX_HOST_API ZaxQueryCounts zax_query_counts(void);

// --- The mixer -------------------------------------------------------------------------------

// 16-bit PCM that the stand-in's merge mixes into 32-bit words. The merge takes its address as
// its first argument and advances position.
struct ZaxPcmSource {
  const int16_t* frames;  // interleaved left/right when channels is 2
  uint32_t frame_count;
  uint32_t channels;    // 1 or 2
  uint32_t position;    // next frame to mix
  int32_t left_volume;  // integer factor: 1 mixes the PCM value itself
  int32_t right_volume;
};

// Adds the source's frames to the words from *cursor up to end, mono or (operation bit 0)
// interleaved stereo, whole frames only, and leaves *cursor past the last word written.
ZAX_HOST_API void ZAX_CALL zax_merge_pcm16(HostWord source, HostWord, HostWord, int32_t** cursor,
                                           void* end, HostWord, HostWord, HostWord, HostWord,
                                           HostWord, uint32_t operation, uint32_t features);
// A mixer record whose merge is zax_merge_pcm16.
ZAX_HOST_API const MixerRecord* zax_mixer_record(void);
}
