// Module-wide state and the per-output-driver record.
#pragma once

#include <cstdint>

#include "host/contract.h"
#include "host/host_ops.h"
constexpr uint32_t kErrorTextBytes = 256;

constexpr char kOutOfMemoryText[] = "Out of memory";

struct DriverState {
  HostWord output_driver;
  HostWord open_argument_2;  // kept, never read
  HostWord open_argument_3;  // kept, never read
  float output_rate;         // hertz
};

// Shared by every driver and instance; zero at load, never reset.
struct ModuleState {
  int32_t start_count;
  char error_text[kErrorTextBytes];
  // kScratchWords mix words, made by the first driver open before it looks at the rate: an open
  // refused for its rate or its record leaves it made.
  int32_t* scratch;
};

extern ModuleState g_module;

// Replaces the error text whole.
void set_error_text(const char* message);

// bytes from the host's allocator, zeroed when cleared asks for it; null with "Out of memory" as
// the error text when the host has none to give.
void* allocate_or_report(uint32_t bytes, bool cleared);
