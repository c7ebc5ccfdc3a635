// Output-driver configuration and the processor-feature answer.
#include <map>

#include "standin_host/zax_host.h"

namespace {

struct Drivers {
  std::map<HostWord, int32_t> rates;
  uint32_t mmx_available = 1;
  ZaxQueryCounts queries{};
};

Drivers& drivers() {
  static Drivers instance;
  return instance;
}

}  // namespace

extern "C" {

void ZAX_CALL QOR_digital_configuration(HostWord driver, int32_t* rate, int32_t* format,
                                        char* text) {
  ++drivers().queries.configuration;
  auto found = drivers().rates.find(driver);
  if (found != drivers().rates.end() && rate != nullptr) *rate = found->second;
  // The stand-in's drivers are all 16-bit stereo.
  if (format != nullptr) *format = 2;
  if (text != nullptr) text[0] = '\0';
}

uint32_t ZAX_CALL QOR_MMX_available(void) {
  ++drivers().queries.mmx;
  return drivers().mmx_available;
}

void zax_set_driver_rate(HostWord output_driver, int32_t rate_hz) {
  drivers().rates[output_driver] = rate_hz;
}

void zax_forget_driver(HostWord output_driver) { drivers().rates.erase(output_driver); }

void zax_set_mmx_available(uint32_t answer) { drivers().mmx_available = answer; }

ZaxQueryCounts zax_query_counts(void) { return drivers().queries; }
}
