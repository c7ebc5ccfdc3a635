// The operating system's load and unload hooks, kept beside the registration they run.
#include "host/host_ops.h"
#include "provider/registration.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: attach_provider(); break;
    case DLL_PROCESS_DETACH: detach_provider(); break;
    default: break;  // thread attach and detach need nothing
  }
  return TRUE;  // never refuse a load
}
static_assert(crosses_as_words(&DllMain));
#else
__attribute__((constructor)) static void on_load(void) { attach_provider(); }
__attribute__((destructor)) static void on_unload(void) { detach_provider(); }
#endif
