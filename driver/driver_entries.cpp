#include "driver/driver_entries.h"

#include <cstring>

ModuleState g_module;

namespace {
constexpr char kAlreadyStarted[] = "Already started";
constexpr char kNotInitialized[] = "Not initialized";
constexpr char kInvalidOutputRate[] = "Invalid output rate";
}  // namespace

void set_error_text(const char* message) {
  size_t length = std::strlen(message);
  if (length >= kErrorTextBytes) length = kErrorTextBytes - 1;
  std::memcpy(g_module.error_text, message, length);
  g_module.error_text[length] = '\0';
}

int32_t ZAX_CALL FLT_startup(void) {
  // The count rises on every call, a refused one too: each start needs its own shutdown.
  int32_t previous = g_module.start_count++;
  if (previous != 0) {
    set_error_text(kAlreadyStarted);
    return kResultAlreadyStarted;
  }
  g_module.error_text[0] = '\0';
  return kResultOk;
}

int32_t ZAX_CALL FLT_shutdown(void) {
  if (g_module.start_count == 0) {
    set_error_text(kNotInitialized);
    return kResultNotInitialized;
  }
  --g_module.start_count;
  return kResultOk;
}

const char* ZAX_CALL FLT_error(void) {
  return g_module.error_text[0] == '\0' ? nullptr : g_module.error_text;
}

DriverState* ZAX_CALL FLT_open_driver(HostWord output_driver, HostWord open_argument_2,
                                      HostWord open_argument_3) {
  if (g_module.scratch == nullptr) {
    g_module.scratch = static_cast<int32_t*>(QOR_mem_alloc_lock(kScratchBytes));
    if (g_module.scratch == nullptr) {
      set_error_text(kOutOfMemoryText);
      return nullptr;
    }
  }
  auto* driver = static_cast<DriverState*>(QOR_mem_alloc_lock(sizeof(DriverState)));
  if (driver == nullptr) {
    set_error_text(kOutOfMemoryText);
    return nullptr;
  }
  std::memset(driver, 0, sizeof *driver);
  driver->output_driver = output_driver;
  driver->open_argument_2 = open_argument_2;
  driver->open_argument_3 = open_argument_3;

  // Preset so that a host that writes nothing reads as "no rate" rather than garbage.
  int32_t rate = 0;
  QOR_digital_configuration(output_driver, &rate, nullptr, nullptr);
  // Every design divides by the rate: refuse a driver that has none.
  if (rate <= 0) {
    QOR_mem_free_lock(driver);
    set_error_text(kInvalidOutputRate);
    return nullptr;
  }
  driver->output_rate = static_cast<float>(rate);
  return driver;
}

int32_t ZAX_CALL close_record(void* record) {
  QOR_mem_free_lock(record);
  return 0;
}

void ZAX_CALL mix_hook(HostWord) {}

int32_t ZAX_CALL FLT_set_provider_preference(int32_t, const void*) { return -1; }
