// Loads a provider module through the stand-in host and prints what it registered.
#include <cstdio>

#include "standin_host/zax_host.h"

// Keeps the provider loaded while its names and entries are printed, as both are looked up through
// its handle, and unloads it last; a load that returns 0 prints the error text and exits with 1.
int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : SHELVING_EQ_DEFAULT_MODULE;
  char error[512];
  const HostWord provider = zax_load_provider(path, error, sizeof error);
  if (provider == 0) {
    std::fprintf(stderr, "zax-list: %s\n", error);
    return 1;
  }
  // The first null name ends the walk, so no interface count is needed.
  for (int32_t i = 0; const char* name = zax_interface_name(provider, i); ++i) {
    int32_t count = 0;
    const InterfaceEntry* entries = zax_find_interface(provider, name, &count);
    std::printf("%s (%d entries)\n", name, count);
    for (int32_t e = 0; e < count; ++e)
      std::printf("  type %u  %-32s subtype %u\n", entries[e].type, entries[e].name,
                  entries[e].subtype);
  }
  zax_unload_provider(provider);
  return 0;
}
