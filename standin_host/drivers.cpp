// Output-driver configuration and the processor-feature answer. The rates sit behind a lock; the
// answer and the counts are atomics, as a module asks for them on every call.
#include <atomic>
#include <map>
#include <mutex>

#include "standin_host/zax_host.h"

namespace {

struct Drivers {
  std::mutex lock;  // the rates
  std::map<HostWord, int32_t> rates;
  std::atomic<uint32_t> mmx_available{1};
  std::atomic<uint64_t> configuration_queries{0};
  std::atomic<uint64_t> mmx_queries{0};
};

Drivers& drivers() {
  static Drivers instance;
  return instance;
}

}  // namespace

extern "C" {

void ZAX_CALL QOR_digital_configuration(HostWord driver, int32_t* rate, int32_t* format,
                                        char* text) {
  Drivers& d = drivers();
  d.configuration_queries.fetch_add(1, std::memory_order_relaxed);
  {
    const std::lock_guard hold(d.lock);
    auto found = d.rates.find(driver);
    if (found != d.rates.end() && rate != nullptr) *rate = found->second;
  }
  // The stand-in's drivers are all 16-bit stereo.
  if (format != nullptr) *format = 2;
  if (text != nullptr) text[0] = '\0';
}

uint32_t ZAX_CALL QOR_MMX_available(void) {
  Drivers& d = drivers();
  d.mmx_queries.fetch_add(1, std::memory_order_relaxed);
  return d.mmx_available.load(std::memory_order_relaxed);
}

void zax_set_driver_rate(HostWord output_driver, int32_t rate_hz) {
  Drivers& d = drivers();
  const std::lock_guard hold(d.lock);
  d.rates[output_driver] = rate_hz;
}

void zax_forget_driver(HostWord output_driver) {
  Drivers& d = drivers();
  const std::lock_guard hold(d.lock);
  d.rates.erase(output_driver);
}

void zax_set_mmx_available(uint32_t answer) {
  drivers().mmx_available.store(answer, std::memory_order_relaxed);
}

ZaxQueryCounts zax_query_counts(void) {
  const Drivers& d = drivers();
  return {d.configuration_queries.load(std::memory_order_relaxed),
          d.mmx_queries.load(std::memory_order_relaxed)};
}
}
