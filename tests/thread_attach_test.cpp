// Threads that start and end while the module is loaded reach its module entry with the thread
// reasons, which must leave the broker alone.
#include <thread>

#include "support/loaded_module.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(_WIN32)
DWORD WINAPI idle_thread(LPVOID) { return 0; }
#endif

class ThreadAttachTest : public LoadedModule {};

TEST_F(ThreadAttachTest, StartingAndEndingThreadsMakesNoBrokerCall) {
  const size_t calls_before = zax_broker_call_count();
  for (int i = 0; i < 4; ++i) {
    std::thread worker([] {});
    worker.join();
  }
#if defined(_WIN32)
  // And a plain operating-system thread, which does not go through the C++ runtime.
  HANDLE thread = CreateThread(nullptr, 0, idle_thread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#endif
  EXPECT_EQ(zax_broker_call_count(), calls_before);
}

#if defined(_WIN32)
// The loader's entry point of the module, which passes every reason on to DllMain.
using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

EntryPoint module_entry_point(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return reinterpret_cast<EntryPoint>(
      const_cast<unsigned char*>(base + nt->OptionalHeader.AddressOfEntryPoint));
}

TEST_F(ThreadAttachTest, ThreadReasonsAndUnknownReasonsAnswerTrueAndDoNothing) {
  HMODULE module = GetModuleHandleA("shelving_eq.dll");
  ASSERT_NE(module, nullptr);
  const EntryPoint entry = module_entry_point(module);
  const size_t calls_before = zax_broker_call_count();
  for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}, DWORD{4}, DWORD{99}}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(entry(module, reason, nullptr), TRUE);
  }
  EXPECT_EQ(zax_broker_call_count(), calls_before);
}
#endif

}  // namespace
