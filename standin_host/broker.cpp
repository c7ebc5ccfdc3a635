// The interface broker and the provider loader. One lock guards the tables and the log; loads and
// unloads take a second one for their whole length, because a provider's attach and detach call
// back into the broker while the library is being opened or closed.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin_host/zax_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The call log keeps the latest calls only: a host that loads and unloads a provider again and
// again would otherwise grow it by four calls per cycle.
constexpr size_t kLogCapacity = 256;

struct Interface {
  std::string name;
  std::vector<InterfaceEntry> entries;
};

struct Provider {
  void* library = nullptr;
  std::vector<Interface> interfaces;
};

struct Broker {
  std::mutex loader;  // one load or unload at a time, held across the open or close
  std::mutex lock;    // everything below
  std::map<HostWord, Provider> providers;
  HostWord next_handle = 0x5A580001;
  HostWord loading = 0;  // handle answered while a provider attaches
  bool refuse_registrations = false;
  std::vector<ZaxBrokerCall> log = std::vector<ZaxBrokerCall>(kLogCapacity);  // call n at n % size
  size_t logged = 0;  // calls since the last clear, the dropped ones included
};

// Never destroyed: a provider still loaded when the process exits detaches after static
// destructors have run, and its withdrawal must still find the broker.
Broker& broker() {
  static Broker& instance = *new Broker;
  return instance;
}

// The callers of these two hold the broker's lock.
void log_call(uint32_t kind, HostWord provider, const char* name, int32_t count,
              const InterfaceEntry* entries) {
  ZaxBrokerCall call{};
  call.kind = kind;
  call.provider = provider;
  if (name != nullptr) std::snprintf(call.name, sizeof call.name, "%s", name);
  call.count = count;
  call.has_entries = entries != nullptr;
  Broker& b = broker();
  b.log[b.logged++ % kLogCapacity] = call;
}

Interface* find(HostWord provider, const char* name) {
  auto found = broker().providers.find(provider);
  if (found == broker().providers.end() || name == nullptr) return nullptr;
  for (Interface& candidate : found->second.interfaces)
    if (candidate.name == name) return &candidate;
  return nullptr;
}

void write_error(char* error, size_t size, const std::string& message) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", message.c_str());
}

void* open_library(const char* path, std::string* message) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr)
    *message =
        "cannot load " + std::string(path) + " (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(library);
#else
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *message = dlerror();
  return library;
#endif
}

void close_library(void* library) {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(library));
#else
  dlclose(library);
#endif
}

}  // namespace

extern "C" {

HostWord ZAX_CALL HUX_provider_library_handle(void) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  log_call(kZaxCallLibraryHandle, b.loading, nullptr, 0, nullptr);
  return b.loading;
}

int32_t ZAX_CALL HUX_register_interface(HostWord provider, const char* name, int32_t count,
                                        const InterfaceEntry* entries) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  log_call(kZaxCallRegister, provider, name, count, entries);
  auto found = b.providers.find(provider);
  if (b.refuse_registrations || found == b.providers.end() || name == nullptr || count < 0 ||
      (count > 0 && entries == nullptr))
    return 1;
  Interface copy{name, std::vector<InterfaceEntry>(entries, entries + count)};
  if (Interface* existing = find(provider, name))
    *existing = std::move(copy);
  else
    found->second.interfaces.push_back(std::move(copy));
  return 0;
}

int32_t ZAX_CALL HUX_unregister_interface(HostWord provider, const char* name, int32_t count,
                                          const InterfaceEntry* entries) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  log_call(kZaxCallUnregister, provider, name, count, entries);
  auto found = b.providers.find(provider);
  if (found == b.providers.end()) return 1;
  found->second.interfaces.clear();
  return 0;
}

HostWord zax_load_provider(const char* path, char* error, size_t error_size) {
  Broker& b = broker();
  const std::lock_guard load(b.loader);
  HostWord handle;
  {
    const std::lock_guard hold(b.lock);
    handle = b.next_handle++;
    b.providers[handle] = Provider{};
    b.loading = handle;
  }
  std::string message;
  void* library = open_library(path, &message);
  const std::lock_guard hold(b.lock);
  b.loading = 0;
  if (library == nullptr) {
    b.providers.erase(handle);
    write_error(error, error_size, message);
    return 0;
  }
  b.providers[handle].library = library;
  return handle;
}

bool zax_unload_provider(HostWord provider) {
  Broker& b = broker();
  const std::lock_guard load(b.loader);
  void* library;
  {
    const std::lock_guard hold(b.lock);
    auto found = b.providers.find(provider);
    if (found == b.providers.end()) return false;
    library = found->second.library;
  }
  close_library(library);
  const std::lock_guard hold(b.lock);
  b.providers.erase(provider);
  return true;
}

const InterfaceEntry* zax_find_interface(HostWord provider, const char* interface_name,
                                         int32_t* count) {
  const std::lock_guard hold(broker().lock);
  const Interface* found = find(provider, interface_name);
  if (count != nullptr) *count = found ? static_cast<int32_t>(found->entries.size()) : 0;
  return found ? found->entries.data() : nullptr;
}

const InterfaceEntry* zax_find_entry(HostWord provider, const char* interface_name,
                                     const char* entry_name, uint32_t type) {
  const std::lock_guard hold(broker().lock);
  const Interface* found = find(provider, interface_name);
  if (found == nullptr || entry_name == nullptr) return nullptr;
  for (const InterfaceEntry& entry : found->entries)
    if (entry.type == type && entry.name != nullptr && std::strcmp(entry.name, entry_name) == 0)
      return &entry;
  return nullptr;
}

const char* zax_interface_name(HostWord provider, int32_t index) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  auto found = b.providers.find(provider);
  if (found == b.providers.end() || index < 0 ||
      static_cast<size_t>(index) >= found->second.interfaces.size())
    return nullptr;
  return found->second.interfaces[static_cast<size_t>(index)].name.c_str();
}

size_t zax_broker_call_count(void) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  return b.logged;
}

bool zax_broker_call(size_t index, ZaxBrokerCall* call) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  if (index >= b.logged || b.logged - index > kLogCapacity || call == nullptr) return false;
  *call = b.log[index % kLogCapacity];
  return true;
}

void zax_broker_clear_log(void) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  b.logged = 0;
}

void zax_broker_refuse_registrations(bool refuse) {
  Broker& b = broker();
  const std::lock_guard hold(b.lock);
  b.refuse_registrations = refuse;
}
}
