// The module loaded through the stand-in host, with its entries looked up by name as a host would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver_entries.h"  // the result codes, by name
#include "standin_host/module_entries.h"
#include "standin_host/zax_host.h"
#include "support/test_values.h"

// The built module, unless SHELVING_EQ_MODULE names another.
inline std::string module_path() {
  const char* override_path = std::getenv("SHELVING_EQ_MODULE");
  return override_path != nullptr && *override_path ? override_path : SHELVING_EQ_MODULE;
}

// Each test gets a freshly loaded module, so its module-wide state starts at zero.
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
    zax_broker_refuse_registrations(false);
    zax_broker_clear_log();
    zax_alloc_clear_log();
    baseline_ = zax_alloc_stats();
    char message[512] = "";
    provider_ = zax_load_provider(module_path().c_str(), message, sizeof message);
    ASSERT_NE(provider_, 0u) << message;
    entries_ = find_entries(provider_);
    ASSERT_NE(entries_.sample_process, nullptr);
  }

  void TearDown() override {
    if (provider_ != 0) zax_unload_provider(provider_);
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
  }

  // Blocks still live beyond those live before the test (the scratch buffer is never released).
  int64_t live_blocks_since_start() const {
    return static_cast<int64_t>(zax_alloc_stats().live_blocks) -
           static_cast<int64_t>(baseline_.live_blocks);
  }

  DriverState* open_driver(HostWord output_driver, int32_t rate_hz) {
    zax_set_driver_rate(output_driver, rate_hz);
    return entries_.open_driver(output_driver, 0, 0);
  }

  HostWord provider_ = 0;
  ModuleEntries entries_{};
  ZaxAllocStats baseline_{};
};
