// Speed of the LV2 plug-in against the module's own processing on the same words.
//
// Each batch runs the plug-in's run() over float blocks, then the module's per-call work over the
// same number of words: the words written into a buffer (as the host's merge writes them), the
// destination cleared, filter_span. Timing both in turn keeps a shared machine's drift out of
// overhead_pct, the median over batches of plug-in time / module time - 1.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "processing/filter_span.h"
#include "shelving/parameters.h"
#include "shelving/shelf_design.h"

namespace {

constexpr size_t kBatchWords = 1 << 18;
constexpr int kBatches = 31;

const LV2_Descriptor* find_plugin(const char* uri) {
  static void* library = dlopen(SHELVING_EQ_LV2_SO, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "bench: cannot load %s: %s\n", SHELVING_EQ_LV2_SO, dlerror());
    std::exit(1);
  }
  auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
  for (uint32_t i = 0; entry != nullptr && entry(i) != nullptr; ++i) {
    if (std::strcmp(entry(i)->URI, uri) == 0) return entry(i);
  }
  std::fprintf(stderr, "bench: no plug-in %s\n", uri);
  std::exit(1);
}

float noise(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f * 0.5f;
}

using Clock = std::chrono::steady_clock;

void BM_Lv2Plugin(benchmark::State& state, bool stereo) {
  const auto block_frames = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = stereo ? 2 : 1;
  const size_t block_words = size_t{block_frames} * channels;
  const size_t blocks = std::max<size_t>(1, kBatchWords / block_words);

  // The plug-in, as a host sets it up.
  const LV2_Descriptor* descriptor = find_plugin(stereo ? "http://shelving-eq.localhost/lv2/stereo"
                                                        : "http://shelving-eq.localhost/lv2/mono");
  LV2_Handle plugin = descriptor->instantiate(descriptor, 44100.0, "", nullptr);
  float controls[4] = {kDefaultLowFreqHz, kDefaultLowGainDb, kDefaultHighFreqHz,
                       kDefaultHighGainDb};
  for (uint32_t i = 0; i < 4; ++i) descriptor->connect_port(plugin, i, &controls[i]);
  std::vector<std::vector<float>> in(channels, std::vector<float>(block_frames));
  std::vector<std::vector<float>> out(channels, std::vector<float>(block_frames));
  uint32_t seed = 1;
  for (auto& plane : in) {
    for (float& v : plane) v = noise(seed);
  }
  for (uint32_t c = 0; c < channels; ++c) {
    descriptor->connect_port(plugin, 4 + c, in[c].data());
    descriptor->connect_port(plugin, 4 + channels + c, out[c].data());
  }
  descriptor->activate(plugin);

  // The module on the same words.
  DriverState driver{};
  driver.output_rate = 44100.0f;
  SampleState filter{};
  filter.driver = &driver;
  filter.low_freq = kDefaultLowFreqHz;
  filter.low_gain = kDefaultLowGainDb;
  filter.high_freq = kDefaultHighFreqHz;
  filter.high_gain = kDefaultHighGainDb;
  compute_shelf_coefficients(&filter);
  std::vector<int32_t> source(block_words), words(block_words), dest(block_words);
  for (size_t i = 0; i < block_words; ++i) {
    source[i] = static_cast<int32_t>(in[i % channels][i / channels] * 8388608.0f);
  }

  std::vector<double> ratios;
  double plugin_seconds = 0, module_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) descriptor->run(plugin, block_frames);
    const auto t1 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(words.data(), source.data(), block_words * sizeof(int32_t));
      std::memset(dest.data(), 0, block_words * sizeof(int32_t));
      filter_span(&filter, words.data(), dest.data(), static_cast<uint32_t>(block_words), stereo);
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out[0].data());
    benchmark::DoNotOptimize(dest.data());
    const double p = std::chrono::duration<double>(t1 - t0).count();
    const double m = std::chrono::duration<double>(t2 - t1).count();
    plugin_seconds += p;
    module_seconds += m;
    ratios.push_back(p / m);
  }
  descriptor->cleanup(plugin);
  std::sort(ratios.begin(), ratios.end());
  const double words_done =
      static_cast<double>(blocks * block_words) * static_cast<double>(ratios.size());
  state.counters["plugin_Mframes_s"] = words_done / channels / plugin_seconds / 1e6;
  state.counters["module_Mframes_s"] = words_done / channels / module_seconds / 1e6;
  state.counters["overhead_pct"] = (ratios[ratios.size() / 2] - 1.0) * 100.0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Lv2Plugin, mono, false)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(128000)
    ->Iterations(kBatches)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lv2Plugin, stereo, true)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(64000)
    ->Iterations(kBatches)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
