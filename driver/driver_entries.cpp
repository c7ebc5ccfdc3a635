#include "driver/driver_entries.h"

#include <climits>
#include <cstring>

ModuleState g_module;

namespace {
constexpr char kAlreadyStarted[] = "Already started";
constexpr char kNotInitialized[] = "Not initialized";
constexpr char kInvalidOutputRate[] = "Invalid output rate";
}  // namespace

float nearest_float(int32_t value) {
  // In integers, so that neither the thread's rounding mode nor FTZ/DAZ can reach the result.
  const bool negative = value < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int dropped = 0;
  while ((magnitude >> dropped) >= (1u << 24)) ++dropped;
  if (dropped > 0) {
    const uint32_t rest = magnitude & ((1u << dropped) - 1u);
    const uint32_t half = 1u << (dropped - 1);
    magnitude >>= dropped;
    if (rest > half || (rest == half && (magnitude & 1u) != 0)) ++magnitude;  // ties to even
  }
  // Both steps are exact: the magnitude fits 24 bits (or is 2^24), the scale is a power of two.
  float result = static_cast<float>(magnitude);
  for (int i = 0; i < dropped; ++i) result *= 2.0f;
  return negative ? -result : result;
}

void set_error_text(const char* message) {
  size_t length = std::strlen(message);
  if (length >= kErrorTextBytes) length = kErrorTextBytes - 1;
  std::memcpy(g_module.error_text, message, length);
  g_module.error_text[length] = '\0';
}

void* allocate_or_report(uint32_t bytes, bool cleared) {
  void* block = QOR_mem_alloc_lock(bytes);
  if (block == nullptr) {
    set_error_text(kOutOfMemoryText);
    return nullptr;
  }
  if (cleared) std::memset(block, 0, bytes);
  return block;
}

int32_t ZAX_CALL FLT_startup(void) {
  // The count rises on every call, a refused one too: each start needs its own shutdown. It
  // holds at its maximum rather than wrap back to "not started".
  const int32_t previous = g_module.start_count;
  if (previous != INT32_MAX) g_module.start_count = previous + 1;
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
    // Not cleared: each processing call clears the span it uses.
    g_module.scratch = static_cast<int32_t*>(allocate_or_report(kScratchBytes, false));
    if (g_module.scratch == nullptr) return nullptr;
  }
  auto* driver = static_cast<DriverState*>(allocate_or_report(sizeof(DriverState), true));
  if (driver == nullptr) return nullptr;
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
  driver->output_rate = nearest_float(rate);
  return driver;
}

int32_t ZAX_CALL close_record(void* record) {
  QOR_mem_free_lock(record);
  return 0;
}

void ZAX_CALL mix_hook(HostWord) {}

int32_t ZAX_CALL FLT_set_provider_preference(int32_t, const void*) { return -1; }
