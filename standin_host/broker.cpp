// The interface broker and the provider loader.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "standin_host/zax_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

struct Interface {
  std::string name;
  std::vector<InterfaceEntry> entries;
};

struct Provider {
  void* library = nullptr;
  std::vector<Interface> interfaces;
};

struct Broker {
  std::map<HostWord, Provider> providers;
  HostWord next_handle = 0x5A580001;
  HostWord loading = 0;  // handle answered while a provider attaches
  bool refuse_registrations = false;
  std::vector<ZaxBrokerCall> log;
};

Broker& broker() {
  static Broker instance;
  return instance;
}

void log_call(uint32_t kind, HostWord provider, const char* name, int32_t count,
              const InterfaceEntry* entries) {
  ZaxBrokerCall call{};
  call.kind = kind;
  call.provider = provider;
  if (name != nullptr) std::snprintf(call.name, sizeof call.name, "%s", name);
  call.count = count;
  call.has_entries = entries != nullptr;
  broker().log.push_back(call);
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
  log_call(kZaxCallLibraryHandle, broker().loading, nullptr, 0, nullptr);
  return broker().loading;
}

int32_t ZAX_CALL HUX_register_interface(HostWord provider, const char* name, int32_t count,
                                        const InterfaceEntry* entries) {
  log_call(kZaxCallRegister, provider, name, count, entries);
  auto found = broker().providers.find(provider);
  if (broker().refuse_registrations || found == broker().providers.end() || name == nullptr ||
      count < 0 || (count > 0 && entries == nullptr))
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
  log_call(kZaxCallUnregister, provider, name, count, entries);
  auto found = broker().providers.find(provider);
  if (found == broker().providers.end()) return 1;
  found->second.interfaces.clear();
  return 0;
}

HostWord zax_load_provider(const char* path, char* error, size_t error_size) {
  Broker& b = broker();
  const HostWord handle = b.next_handle++;
  b.providers[handle] = Provider{};
  b.loading = handle;
  std::string message;
  void* library = open_library(path, &message);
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
  auto found = broker().providers.find(provider);
  if (found == broker().providers.end()) return false;
  close_library(found->second.library);
  broker().providers.erase(provider);
  return true;
}

const InterfaceEntry* zax_find_interface(HostWord provider, const char* interface_name,
                                         int32_t* count) {
  const Interface* found = find(provider, interface_name);
  if (count != nullptr) *count = found ? static_cast<int32_t>(found->entries.size()) : 0;
  return found ? found->entries.data() : nullptr;
}

const InterfaceEntry* zax_find_entry(HostWord provider, const char* interface_name,
                                     const char* entry_name, uint32_t type) {
  const Interface* found = find(provider, interface_name);
  if (found == nullptr || entry_name == nullptr) return nullptr;
  for (const InterfaceEntry& entry : found->entries)
    if (entry.type == type && entry.name != nullptr && std::strcmp(entry.name, entry_name) == 0)
      return &entry;
  return nullptr;
}

const char* zax_interface_name(HostWord provider, int32_t index) {
  auto found = broker().providers.find(provider);
  if (found == broker().providers.end() || index < 0 ||
      static_cast<size_t>(index) >= found->second.interfaces.size())
    return nullptr;
  return found->second.interfaces[static_cast<size_t>(index)].name.c_str();
}

size_t zax_broker_call_count(void) { return broker().log.size(); }

bool zax_broker_call(size_t index, ZaxBrokerCall* call) {
  if (index >= broker().log.size() || call == nullptr) return false;
  *call = broker().log[index];
  return true;
}

void zax_broker_clear_log(void) { broker().log.clear(); }

void zax_broker_refuse_registrations(bool refuse) { broker().refuse_registrations = refuse; }
}
