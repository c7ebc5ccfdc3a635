// Speed of the LV2 plug-in against the module's own processing of the same words, and what an
// instance of it holds in memory.
//
// Each batch runs the plug-in's run() over float blocks, then the module's processing entry
// (loaded through the stand-in host, with a merge that copies the words prepared beforehand) over
// as many words in calls of the same size. Timing both in turn keeps a shared machine's drift
// out of overhead_pct: the median over batches of plug-in time / module time - 1.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "shelving/parameters.h"
#include "shelving/word_conversions.h"
#include "standin_host/module_entries.h"
#include "standin_host/zax_host.h"

namespace {

constexpr size_t kBatchWords = 1 << 18;
constexpr int kBatches = 31;
constexpr HostWord kOutputDriver = 0x44;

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

struct Module {
  ModuleEntries entries{};
  DriverState* driver = nullptr;
};

const Module& module() {
  static const Module loaded = [] {
    char message[512] = "";
    const HostWord provider = zax_load_provider(SHELVING_EQ_MODULE, message, sizeof message);
    if (provider == 0) {
      std::fprintf(stderr, "bench: cannot load %s: %s\n", SHELVING_EQ_MODULE, message);
      std::exit(1);
    }
    Module m;
    m.entries = find_entries(provider);
    if (m.entries.missing_name != nullptr) {
      std::fprintf(stderr, "bench: the module has no %s\n", m.entries.missing_name);
      std::exit(1);
    }
    zax_set_driver_rate(kOutputDriver, 44100);
    m.entries.startup();
    m.driver = m.entries.open_driver(kOutputDriver, 0, 0);
    return m;
  }();
  return loaded;
}

// The words the module's merge hands over: the plug-in's input mapped as the plug-in maps it.
const std::vector<int32_t>* g_prepared = nullptr;

void ZAX_CALL copy_merge(HostWord, HostWord, HostWord, int32_t** cursor, void* end, HostWord,
                         HostWord, HostWord, HostWord, HostWord, uint32_t, uint32_t) {
  const size_t room =
      static_cast<size_t>(reinterpret_cast<char*>(end) - reinterpret_cast<char*>(*cursor)) / 4;
  const size_t count = std::min(room, g_prepared->size());
  std::memcpy(*cursor, g_prepared->data(), count * 4);
  *cursor += count;
}

float noise(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<float>(static_cast<int32_t>(state)) / kMixWordLimit * 0.5f;
}

using Clock = std::chrono::steady_clock;

void BM_Lv2Plugin(benchmark::State& state, bool stereo) {
  const auto block_frames = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = stereo ? 2 : 1;
  const size_t block_words = size_t{block_frames} * channels;
  const size_t blocks = std::max<size_t>(1, kBatchWords / block_words);

  // The plug-in, as a host sets it up, at the module's defaults.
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

  // The module, at its defaults, on the same words.
  const Module& m = module();
  SampleState* sample = m.entries.open_sample(m.driver, 1);
  std::vector<int32_t> words(block_words), build(block_words, 0);
  for (size_t i = 0; i < block_words; ++i) {
    words[i] = static_cast<int32_t>(std::nearbyint(in[i % channels][i / channels] * kMixWordScale));
  }
  g_prepared = &words;
  const MixerRecord mixer{0, &copy_merge};

  std::vector<double> ratios;
  double plugin_seconds = 0, module_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) descriptor->run(plugin, block_frames);
    const auto t1 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) {
      int32_t* cursor = build.data();
      m.entries.sample_process(sample, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0, 0, 0, 0,
                               0, &mixer, stereo ? 1 : 0);
      benchmark::DoNotOptimize(cursor);
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
    const double p = std::chrono::duration<double>(t1 - t0).count();
    const double q = std::chrono::duration<double>(t2 - t1).count();
    plugin_seconds += p;
    module_seconds += q;
    ratios.push_back(p / q);
  }
  m.entries.close_sample(sample);
  descriptor->cleanup(plugin);
  std::sort(ratios.begin(), ratios.end());
  const double frames = static_cast<double>(blocks * block_frames * ratios.size());
  state.counters["plugin_Mframes_s"] = frames / plugin_seconds / 1e6;
  state.counters["module_Mframes_s"] = frames / module_seconds / 1e6;
  state.counters["overhead_pct"] = (ratios[ratios.size() / 2] - 1.0) * 100.0;
}

// The process's resident bytes, from /proc/self/statm.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The bytes the C allocator has handed out and not taken back (the plug-in's included).
double allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// What one instance holds once it has run: kInstances of them made, each run over one block longer
// than any buffer an instance may keep, then the growth of the process divided among them. The
// host's own buffers are made and touched before the first reading.
constexpr int kInstances = 1000;
constexpr uint32_t kLongBlockFrames = 262144;

void BM_Lv2InstanceMemory(benchmark::State& state, bool stereo) {
  const uint32_t channels = stereo ? 2 : 1;
  const LV2_Descriptor* descriptor = find_plugin(stereo ? "http://shelving-eq.localhost/lv2/stereo"
                                                        : "http://shelving-eq.localhost/lv2/mono");
  float controls[4] = {kDefaultLowFreqHz, kDefaultLowGainDb, kDefaultHighFreqHz,
                       kDefaultHighGainDb};
  std::vector<std::vector<float>> in(channels, std::vector<float>(kLongBlockFrames));
  std::vector<std::vector<float>> out(channels, std::vector<float>(kLongBlockFrames, 0.0f));
  uint32_t seed = 7;
  for (auto& plane : in) {
    for (float& v : plane) v = noise(seed);
  }
  std::vector<LV2_Handle> handles;
  handles.reserve(kInstances);
  double resident = 0, allocated = 0;
  for (auto _ : state) {
    // What earlier benchmarks freed goes back first, so that it is not taken for theirs.
    malloc_trim(0);
    const double resident_before = resident_bytes();
    const double allocated_before = allocated_bytes();
    for (int i = 0; i < kInstances; ++i) {
      LV2_Handle plugin = descriptor->instantiate(descriptor, 48000.0, "", nullptr);
      if (plugin == nullptr) {
        state.SkipWithError("instantiate failed");
        break;
      }
      handles.push_back(plugin);
      for (uint32_t p = 0; p < 4; ++p) descriptor->connect_port(plugin, p, &controls[p]);
      for (uint32_t c = 0; c < channels; ++c) {
        descriptor->connect_port(plugin, 4 + c, in[c].data());
        descriptor->connect_port(plugin, 4 + channels + c, out[c].data());
      }
      descriptor->activate(plugin);
      descriptor->run(plugin, kLongBlockFrames);
    }
    resident = resident_bytes() - resident_before;
    allocated = allocated_bytes() - allocated_before;
    benchmark::DoNotOptimize(out[0].data());
    for (LV2_Handle plugin : handles) descriptor->cleanup(plugin);
    handles.clear();
  }
  state.counters["resident_KiB_per_instance"] = resident / kInstances / 1024.0;
  state.counters["allocated_KiB_per_instance"] = allocated / kInstances / 1024.0;
}

}  // namespace

// Block sizes: a host's typical period, a large one, and the module's whole 128000 words.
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

BENCHMARK_CAPTURE(BM_Lv2InstanceMemory, mono, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lv2InstanceMemory, stereo, true)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
