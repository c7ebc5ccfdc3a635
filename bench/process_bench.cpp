// Speed of the processing entry, measured through the loaded module, against the chain limit.
//
// ratio_to_chain = (time per processed word) / (time per step of the feedback chain alone),
// both measured in this run: 1.0 means a word costs one step of the chain, 0.5 two words per
// step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/chain_limit.h"
#include "shelving/parameters.h"
#include "shelving/shelf_design.h"
#include "standin_host/module_entries.h"
#include "standin_host/zax_host.h"

namespace {

constexpr uint32_t kMono = 0;
constexpr uint32_t kStereo = 1;
constexpr size_t kFeedWords = 4096;

struct Module {
  HostWord provider = 0;
  ModuleEntries entries{};
  DriverState* driver = nullptr;
};

Module g_loaded;

void load_module() {
  const char* path = std::getenv("SHELVING_EQ_MODULE");
  if (path == nullptr || *path == '\0') path = SHELVING_EQ_MODULE;
  char message[512] = "";
  g_loaded.provider = zax_load_provider(path, message, sizeof message);
  if (g_loaded.provider == 0) {
    std::fprintf(stderr, "bench: cannot load %s: %s\n", path, message);
    std::exit(1);
  }
  g_loaded.entries = find_entries(g_loaded.provider);
  if (g_loaded.entries.missing_name != nullptr) {
    std::fprintf(stderr, "bench: the module has no %s\n", g_loaded.entries.missing_name);
    std::exit(1);
  }
  zax_set_driver_rate(0x44, 44100);
  g_loaded.driver = g_loaded.entries.open_driver(0x44, 0, 0);
}

// The merge of these benchmarks only copies words prepared beforehand.
struct PreparedWords {
  const int32_t* words = nullptr;
  size_t count = 0;
};
PreparedWords g_prepared;

void ZAX_CALL copy_merge(HostWord, HostWord, HostWord, int32_t** cursor, void* end, HostWord,
                         HostWord, HostWord, HostWord, HostWord, uint32_t, uint32_t) {
  const size_t room =
      static_cast<size_t>(reinterpret_cast<char*>(end) - reinterpret_cast<char*>(*cursor)) / 4;
  const size_t count = std::min(room, g_prepared.count);
  std::memcpy(*cursor, g_prepared.words, count * 4);
  *cursor += count;
}

// 16-bit noise, as a host's merge of 16-bit PCM at unit volume produces it.
std::vector<int32_t> noise_words(size_t count) {
  std::vector<int32_t> words(count);
  uint64_t state = 0x243F6A8885A308D3ull;
  for (int32_t& w : words) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    w = static_cast<int32_t>(state >> 48) - 32768;
  }
  return words;
}

double measure_chain_seconds_per_step(size_t steps, int runs);
std::vector<double> chain_feed();
void chain_quotients(double* a1, double* a2);

// The yardstick timed in turn with the work it is compared to. Clocks drift on a shared machine
// (frequency, neighbours on the same core), so each timed batch of processing is followed by as
// many chain steps as it processed words, and the figure is the median of the batches' ratios:
// a burst of noise spoils one batch, not the figure.
class InterleavedChain {
 public:
  InterleavedChain() : feed_(chain_feed()) { chain_quotients(&a1_, &a2_); }

  // Seconds taken by that many steps of the chain.
  double time(size_t steps) const {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_feedback_chain(feed_.data(), feed_.size(), steps, a1_, a2_));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
  }

  // Times the chain for as many steps as the batch just timed, and keeps their ratio.
  void follow(double batch_seconds, size_t steps) {
    ratios_.push_back(batch_seconds / time(steps));
  }

  double median_ratio() {
    if (ratios_.empty()) return 0.0;
    const auto middle = ratios_.begin() + static_cast<std::ptrdiff_t>(ratios_.size() / 2);
    std::nth_element(ratios_.begin(), middle, ratios_.end());
    return *middle;
  }

 private:
  std::vector<double> feed_;
  double a1_ = 0.0, a2_ = 0.0;
  std::vector<double> ratios_;
};

// Plain values, not rates: the chain's turns are outside the timed part of each iteration.
void set_counters(benchmark::State& state, double words, double seconds, double ratio) {
  state.counters["words/s"] = words / seconds;
  state.counters["ratio_to_chain"] = ratio;
}

// Calls timed together, so that the clock's own cost stays small beside short calls.
size_t calls_per_batch(size_t words_per_call) {
  return std::max<size_t>(1, 16384 / words_per_call);
}

void process_benchmark(benchmark::State& state, uint32_t operation, size_t words_per_call,
                       int rounding) {
  const std::vector<int32_t> input = noise_words(words_per_call);
  std::vector<int32_t> build(words_per_call, 0);
  g_prepared = {input.data(), input.size()};
  const MixerRecord mixer{0, &copy_merge};
  SampleState* sample = g_loaded.entries.open_sample(g_loaded.driver, 1);
  InterleavedChain chain;
  const size_t batch = calls_per_batch(words_per_call);
  double seconds = 0.0;
  const int saved = std::fegetround();
  std::fesetround(rounding);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t call = 0; call < batch; ++call) {
      int32_t* cursor = build.data();
      g_loaded.entries.sample_process(sample, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0,
                                      0, 0, 0, 0, &mixer, operation);
      benchmark::DoNotOptimize(cursor);
      benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();
    chain.follow(elapsed.count(), batch * words_per_call);
  }
  std::fesetround(saved);
  g_loaded.entries.close_sample(sample);
  set_counters(state, static_cast<double>(state.iterations() * batch * words_per_call), seconds,
               chain.median_ratio());
}

std::vector<double> chain_feed() {
  std::vector<double> feed(kFeedWords);
  const std::vector<int32_t> words = noise_words(kFeedWords);
  for (size_t i = 0; i < kFeedWords; ++i) feed[i] = 0.9 * static_cast<double>(words[i]);
  return feed;
}

// The feedback quotients of the default low shelf at 44100 Hz: a chain that stays bounded.
void chain_quotients(double* a1, double* a2) {
  float c[kCoefficients];
  design_shelf(kLowShelf, kDefaultLowFreqHz, kDefaultLowGainDb, 44100.0f, c);
  *a1 = double{c[kA1]} / double{c[kA0]};
  *a2 = double{c[kA2]} / double{c[kA0]};
}

// The best of several timed runs of the chain alone: the absolute figure printed at the start.
double measure_chain_seconds_per_step(size_t steps, int runs) {
  static const std::vector<double> feed = chain_feed();
  double a1, a2;
  chain_quotients(&a1, &a2);
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_feedback_chain(feed.data(), feed.size(), steps, a1, a2));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / static_cast<double>(steps));
  }
  return best;
}

// The yardstick against itself, the same way: a check of the method, near 1.0.
void BM_FeedbackChain(benchmark::State& state) {
  const auto steps = static_cast<size_t>(state.range(0));
  InterleavedChain chain;
  double seconds = 0.0;
  for (auto _ : state) {
    const double elapsed = chain.time(steps);
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    chain.follow(elapsed, steps);
  }
  set_counters(state, static_cast<double>(state.iterations() * steps), seconds,
               chain.median_ratio());
}
BENCHMARK(BM_FeedbackChain)->Arg(128000)->UseManualTime();

void BM_DesignShelf(benchmark::State& state) {
  float c[kCoefficients];
  float gain = kDefaultLowGainDb;
  for (auto _ : state) {
    design_shelf(kLowShelf, kDefaultLowFreqHz, gain, 44100.0f, c);
    benchmark::DoNotOptimize(c);
    gain = -gain;
  }
}
BENCHMARK(BM_DesignShelf);

// A host's parameter set: clamp, then redesign both stages.
void BM_SetParameter(benchmark::State& state) {
  SampleState* sample = g_loaded.entries.open_sample(g_loaded.driver, 1);
  float gain = kDefaultHighGainDb;
  for (auto _ : state) {
    g_loaded.entries.set_sample_preference(sample, kTokenHighGain, &gain);
    gain = -gain;
  }
  g_loaded.entries.close_sample(sample);
}
BENCHMARK(BM_SetParameter);

void register_process_benchmarks() {
  struct Mode {
    const char* name;
    int rounding;
  };
  // Round to nearest takes the offset shortcut (64-bit); any other mode runs the general path.
  const Mode modes[] = {{"nearest", FE_TONEAREST}, {"upward", FE_UPWARD}};
  for (const auto& [layout, operation] : {std::pair{"mono", kMono}, std::pair{"stereo", kStereo}})
    for (size_t words : {size_t{128000}, size_t{2048}, size_t{256}})
      for (const Mode& mode : modes) {
        const std::string name =
            std::string("BM_Process/") + layout + "/" + std::to_string(words) + "/" + mode.name;
        benchmark::RegisterBenchmark(name.c_str(), process_benchmark, operation, words,
                                     mode.rounding)
            ->UseManualTime();
      }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  load_module();
  const double chain = measure_chain_seconds_per_step(20'000'000, 5);
  std::printf("chain limit at start: %.3f ns per step (%.1f M steps/s)\n", chain * 1e9,
              1e-6 / chain);
  register_process_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zax_unload_provider(g_loaded.provider);
  return 0;
}
