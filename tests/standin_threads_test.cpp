// The stand-in host from several threads at once: two separately loaded copies of the module, each
// driven by a thread of its own as the module's contract allows, while a third copy is loaded and
// unloaded again and again; and many threads at the allocator and the processor query together.
// Each processing call is checked against the reference filter, and the two copies, run on the
// same seed, must give the same checksum.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "shelving/parameters.h"
#include "shelving/sample_state.h"
#include "support/loaded_module.h"
#include "support/reference_filter.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

// A temporary directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("standin-threads-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) path_ = candidate;
    }
  }
  ~ScratchDir() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The system loader hands back the copy it already has for a file it has loaded, so each copy of
// the module is a file of its own.
HostWord load_copy(const ScratchDir& dir, const std::string& name, std::string* failure) {
  fs::path source = module_path();
#if defined(_WIN32)
  // Windows names the module bare, to be found beside the program.
  if (!source.has_parent_path()) {
    char program[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    source = fs::path(program).parent_path() / source;
  }
#endif
  const fs::path copy = dir.path() / (name + source.extension().string());
  std::error_code error;
  if (!fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error)) {
    *failure = "cannot copy " + source.string() + ": " + error.message();
    return 0;
  }
  char message[512] = "";
  const HostWord provider = zax_load_provider(copy.string().c_str(), message, sizeof message);
  if (provider == 0) *failure = message;
  return provider;
}

uint64_t next(uint64_t& state) { return splitmix(state); }
uint64_t below(uint64_t& state, uint64_t n) { return splitmix(state) % n; }

// Words for the merge to add, reached through the merge's first argument; the module may ask
// for them over several calls when the span is longer than its scratch buffer.
struct WordSource {
  const int32_t* words;
  size_t count;
  size_t position;
};

void ZAX_CALL source_merge(HostWord source, HostWord, HostWord, int32_t** cursor, void* end,
                           HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                           uint32_t) {
  auto& s = *reinterpret_cast<WordSource*>(source);
  const size_t frame = (operation & 1) ? 2 : 1;
  const size_t room =
      static_cast<size_t>(reinterpret_cast<char*>(end) - reinterpret_cast<char*>(*cursor)) / 4;
  const size_t count = std::min(room, s.count - s.position) / frame * frame;
  std::memcpy(*cursor, s.words + s.position, count * 4);
  s.position += count;
  *cursor += count;
}

const MixerRecord kMixer{0, source_merge};

constexpr int32_t kRates[] = {8000, 22050, 44100, 48000, 96000, 192000};
constexpr int kInstances = 3;

// What one thread's run of one copy came to.
struct DriveResult {
  uint64_t checksum = kFnvOffset;
  uint64_t words = 0;
  uint64_t driver_opens = 0;
  uint64_t process_calls = 0;
  std::string failure;  // empty when every call matched the reference
};

// Rounds of: look the entries up, open a driver and instances, set parameters, process spans of
// every length (some past the scratch buffer), close. The driver handle is the thread's own.
DriveResult drive(HostWord provider, HostWord output_driver, uint64_t seed, int rounds) {
  DriveResult result;
  uint64_t rng = seed;
  std::vector<int32_t> words, build, expected;
  for (int round = 0; round < rounds && result.failure.empty(); ++round) {
    const ModuleEntries e = find_entries(provider);
    if (e.missing_name != nullptr) {
      result.failure = std::string("entry not found: ") + e.missing_name;
      break;
    }
    const int32_t rate = kRates[below(rng, std::size(kRates))];
    zax_set_driver_rate(output_driver, rate);
    DriverState* driver = e.open_driver(output_driver, 0, 0);
    ++result.driver_opens;
    if (driver == nullptr || driver->output_rate != static_cast<float>(rate)) {
      result.failure = "driver open refused or at the wrong rate";
      break;
    }
    SampleState* instances[kInstances];
    ReferenceFilter references[kInstances];
    for (int i = 0; i < kInstances; ++i) {
      instances[i] = e.open_sample(driver, static_cast<HostWord>(i + 1));
      if (instances[i] == nullptr) {
        result.failure = "instance open refused";
        return result;
      }
      for (uint32_t token = 0; token < kParameterCount; ++token) {
        const bool freq = token == kTokenLowFreq || token == kTokenHighFreq;
        const float value = freq ? static_cast<float>(20 + below(rng, static_cast<uint64_t>(rate)))
                                 : static_cast<float>(below(rng, 41)) - 20.0f;
        e.set_sample_preference(instances[i], token, &value);
      }
      references[i] = ReferenceFilter::from(*instances[i]);
    }
    for (int call = 0; call < 4 * kInstances && result.failure.empty(); ++call) {
      const int i = static_cast<int>(below(rng, kInstances));
      const bool stereo = below(rng, 2) != 0;
      // Every few rounds a call longer than the scratch buffer, so that the host loops.
      const bool long_span = call == 0 && round % 8 == 0;
      size_t span = static_cast<size_t>(long_span ? kScratchWords + 2 + below(rng, 4000)
                                                  : below(rng, below(rng, 2) ? 4097 : 65));
      if (stereo) span &= ~size_t{1};
      words.resize(span);
      for (int32_t& w : words) w = static_cast<int32_t>(next(rng) >> 32) >> 4;
      const auto fill = static_cast<int32_t>(next(rng));
      build.assign(span, fill);
      WordSource source{words.data(), span, 0};
      int32_t* cursor = build.data();
      int32_t* const end = build.data() + span;
      for (int guard = 0; (cursor != end || guard == 0) && guard < 8;
           ++guard, ++result.process_calls)
        e.sample_process(instances[i], reinterpret_cast<HostWord>(&source), 0, 0, &cursor, end, 0,
                         0, 0, 0, 0, 0, &kMixer, stereo ? 1u : 0u);
      if (cursor != end) {
        result.failure = "processing stopped short of the span";
        break;
      }
      expected.assign(span, fill);
      references[i].run(words.data(), expected.data(), static_cast<uint32_t>(span), stereo);
      if (build != expected) {
        result.failure = "output differs from the reference filter, round " +
                         std::to_string(round) + ", " + std::to_string(span) + " words";
        break;
      }
      result.checksum = fnv1a(result.checksum, build.data(), span * 4);
      result.words += span;
    }
    for (SampleState* s : instances) e.close_sample(s);
    e.close_driver(driver);
  }
  zax_forget_driver(output_driver);
  return result;
}

class StandinThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
    zax_broker_refuse_registrations(false);
    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
  }
  ScratchDir dir_;
};

TEST_F(StandinThreads, TwoCopiesOnTwoThreadsWhileAThirdIsLoadedAndUnloaded) {
  const ZaxAllocStats before = zax_alloc_stats();
  std::string failure;
  const HostWord first = load_copy(dir_, "copy-a", &failure);
  ASSERT_NE(first, 0u) << failure;
  const HostWord second = load_copy(dir_, "copy-b", &failure);
  ASSERT_NE(second, 0u) << failure;
  ASSERT_NE(find_entries(first).sample_process, find_entries(second).sample_process)
      << "the two files gave one copy";

  constexpr int kRounds = 300;
  constexpr int kLoadCycles = 100;  // 400 broker calls: more than the log keeps
  zax_broker_clear_log();
  const ZaxQueryCounts queries_before = zax_query_counts();
  DriveResult results[2];
  std::string cycling_failure;
  std::thread drivers[] = {
      std::thread([&] { results[0] = drive(first, 0x7100, 42, kRounds); }),
      std::thread([&] { results[1] = drive(second, 0x7200, 42, kRounds); }),
  };
  std::thread cycling([&] {
    for (int cycle = 0; cycle < kLoadCycles && cycling_failure.empty(); ++cycle) {
      std::string why;
      const HostWord third = load_copy(dir_, "copy-c", &why);
      if (third == 0) {
        cycling_failure = why;
        break;
      }
      const ModuleEntries e = find_entries(third);
      if (e.missing_name != nullptr) cycling_failure = "third copy lacks an entry";
      if (zax_interface_name(third, 1) == nullptr) cycling_failure = "third copy lacks a table";
      zax_unload_provider(third);
    }
  });
  for (std::thread& t : drivers) t.join();
  cycling.join();

  ASSERT_EQ(cycling_failure, "");
  for (const DriveResult& r : results) ASSERT_EQ(r.failure, "");
  EXPECT_GT(results[0].words, uint64_t{kRounds} / 8 * kScratchWords);
  EXPECT_EQ(results[0].checksum, results[1].checksum) << "the same seed on the two copies";
  // One configuration query per driver open and one processor query per processing call: a count
  // short of them lost an increment to the other thread.
  const ZaxQueryCounts queries_after = zax_query_counts();
  EXPECT_EQ(queries_after.configuration - queries_before.configuration,
            results[0].driver_opens + results[1].driver_opens);
  EXPECT_EQ(queries_after.mmx - queries_before.mmx,
            results[0].process_calls + results[1].process_calls);

  // Only the cycling thread called the broker: each cycle is the handle, two registrations and
  // the withdrawal, in that order. The log keeps the latest of them.
  const size_t logged = zax_broker_call_count();
  EXPECT_EQ(logged, size_t{4} * kLoadCycles);
  ZaxBrokerCall call{};
  EXPECT_FALSE(zax_broker_call(0, &call)) << "the oldest calls are dropped";
  const uint32_t pattern[] = {kZaxCallLibraryHandle, kZaxCallRegister, kZaxCallRegister,
                              kZaxCallUnregister};
  size_t kept = 0;
  for (size_t i = 0; i < logged; ++i) {
    if (!zax_broker_call(i, &call)) {
      EXPECT_EQ(kept, 0u) << "a gap in the kept calls at " << i;
      continue;
    }
    ++kept;
    EXPECT_EQ(call.kind, pattern[i % 4]) << "call " << i;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, logged);

  ASSERT_TRUE(zax_unload_provider(first));
  ASSERT_TRUE(zax_unload_provider(second));
  const ZaxAllocStats after = zax_alloc_stats();
  // Each copy that opened a driver keeps its scratch buffer for as long as the process runs.
  EXPECT_EQ(after.live_blocks, before.live_blocks + 2);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
}

// Many threads allocating, filling, checking and freeing blocks, and asking the processor and
// driver queries, with the guard-page and fresh-fill settings fixed or switched under them.
struct AllocCase {
  const char* what;
  bool guard_pages;
  bool switch_modes;  // a further thread flips both settings while the others run
};

void PrintTo(const AllocCase& c, std::ostream* out) { *out << c.what; }

class StandinAllocThreads : public ::testing::TestWithParam<AllocCase> {
 protected:
  void SetUp() override {
    saved_guard_ = zax_alloc_guard_pages();
    zax_alloc_fail_nth(0);
    zax_alloc_fail_size(0);
  }
  void TearDown() override {
    zax_alloc_set_guard_pages(saved_guard_);
    zax_alloc_set_fresh_fill(true);
  }
  bool saved_guard_ = false;
};

TEST_P(StandinAllocThreads, CountsBlocksAndQueriesExactly) {
  const AllocCase& c = GetParam();
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 1500;
  constexpr int kKeptBlocks = 24;  // live at once per thread
  zax_alloc_set_guard_pages(c.guard_pages);
  zax_alloc_set_fresh_fill(true);
  zax_alloc_clear_log();
  const ZaxAllocStats before = zax_alloc_stats();
  const ZaxQueryCounts queries_before = zax_query_counts();

  std::atomic<bool> done{false};
  std::thread switcher;
  if (c.switch_modes)
    switcher = std::thread([&] {
      for (bool on = true; !done.load(); on = !on) {
        zax_alloc_set_guard_pages(on);
        zax_alloc_set_fresh_fill(!on);
        std::this_thread::yield();
      }
    });

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint64_t rng = 1000 + static_cast<uint64_t>(t);
      const auto mark = static_cast<unsigned char>(0x10 + t);
      const HostWord driver = 0x7300 + static_cast<HostWord>(t);
      zax_set_driver_rate(driver, 1000 * (t + 1));
      struct Block {
        unsigned char* data;
        uint32_t bytes;
      };
      std::vector<Block> kept;
      for (int i = 0; i < kBlocksPerThread && failures[t].empty(); ++i) {
        const auto bytes =
            static_cast<uint32_t>(below(rng, 3) == 0 ? below(rng, 70000) : below(rng, 300));
        auto* data = static_cast<unsigned char*>(QOR_mem_alloc_lock(bytes));
        if (data == nullptr) {
          failures[t] = "request refused";
          break;
        }
        if (!c.switch_modes && bytes > 0 && (data[0] != 0xCD || data[bytes - 1] != 0xCD))
          failures[t] = "block not freshly filled";
        std::memset(data, mark, bytes);
        kept.push_back({data, bytes});
        if (kept.size() > kKeptBlocks) {
          const size_t victim = static_cast<size_t>(below(rng, kept.size()));
          const Block b = kept[victim];
          // Another thread's block landing on this one would show here.
          if (b.bytes > 0 && (b.data[0] != mark || b.data[b.bytes - 1] != mark))
            failures[t] = "a live block was written by someone else";
          QOR_mem_free_lock(b.data);
          kept.erase(kept.begin() + static_cast<ptrdiff_t>(victim));
        }
        int32_t rate = 0;
        QOR_digital_configuration(driver, &rate, nullptr, nullptr);
        if (rate != 1000 * (t + 1)) failures[t] = "another driver's rate";
        if (QOR_MMX_available() != 1) failures[t] = "processor answer changed";
      }
      for (const Block& b : kept) QOR_mem_free_lock(b.data);
      zax_forget_driver(driver);
    });
  for (std::thread& t : threads) t.join();
  done = true;
  if (switcher.joinable()) switcher.join();

  for (const std::string& f : failures) EXPECT_EQ(f, "");
  const ZaxAllocStats after = zax_alloc_stats();
  const uint64_t total = uint64_t{kThreads} * kBlocksPerThread;
  EXPECT_EQ(after.requests - before.requests, total);
  EXPECT_EQ(after.refused, before.refused);
  EXPECT_EQ(after.live_blocks, before.live_blocks);
  EXPECT_EQ(after.live_bytes, before.live_bytes);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
  const ZaxQueryCounts queries_after = zax_query_counts();
  EXPECT_EQ(queries_after.configuration - queries_before.configuration, total);
  EXPECT_EQ(queries_after.mmx - queries_before.mmx, total);
  // The request log counts every request and keeps the latest ones.
  EXPECT_EQ(zax_alloc_request_count(), total);
  EXPECT_EQ(zax_alloc_request_bytes(0), 0u) << "the oldest sizes are dropped";
  EXPECT_EQ(zax_alloc_request_bytes(total - 1), after.last_request_bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, StandinAllocThreads,
                         ::testing::Values(AllocCase{"plain", false, false},
                                           AllocCase{"guard_pages", true, false},
                                           AllocCase{"switched", false, true}),
                         [](const ::testing::TestParamInfo<AllocCase>& each) {
                           return std::string(each.param.what);
                         });

}  // namespace
