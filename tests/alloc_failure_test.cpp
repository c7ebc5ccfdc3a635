// Every allocation the entries make is refused in turn, alone and followed by a second refusal
// later on: the entry answers null with "Out of memory", nothing leaks, and the next call works.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "support/loaded_module.h"

namespace {

enum OpKind { kOpenDriver, kOpenSample, kCloseSample, kCloseDriver, kProcess };

// One entry call of a scenario; slots name drivers and samples so scenarios can reuse them.
struct Op {
  OpKind kind;
  int slot;    // driver slot for driver ops, sample slot for sample ops
  int driver;  // driver slot a sample is opened on
};

struct Scenario {
  const char* what;
  std::vector<Op> ops;
};

// Which allocation of which call attempt is refused: attempt index -> 1-based allocation.
using Schedule = std::map<size_t, uint64_t>;

struct Trace {
  std::vector<uint64_t> allocations;  // per call attempt that can allocate
  uint64_t refused = 0;
};

constexpr int kSlots = 4;
constexpr int kMaxAttempts = 4;  // a call is tried again after each refusal

std::string describe(const Schedule& schedule) {
  std::string text;
  for (const auto& [attempt, nth] : schedule)
    text += "attempt " + std::to_string(attempt) + " allocation " + std::to_string(nth) + "; ";
  return text;
}

}  // namespace

class AllocationFailureTest : public LoadedModule {
 protected:
  void reload() {
    zax_unload_provider(provider_);
    provider_ = zax_load_provider(module_path().c_str(), nullptr, 0);
    ASSERT_NE(provider_, 0u);
    entries_ = find_entries(provider_);
  }

  std::string error_text() {
    const char* text = entries_.error();
    return text ? text : "<null>";
  }

  void process(SampleState* sample) {
    std::vector<int16_t> pcm(512);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 97 % 20000 - 10000);
    ZaxPcmSource source{pcm.data(), 256, 2, 0, 1, 1};
    std::vector<int32_t> build(512, 0);
    int32_t* cursor = build.data();
    EXPECT_EQ(entries_.sample_process(sample, reinterpret_cast<HostWord>(&source), 0, 0, &cursor,
                                      build.data() + build.size(), 0, 0, 0, 0, 0, 0,
                                      zax_mixer_record(), 1),
              kResultOk);
    EXPECT_EQ(cursor, build.data() + build.size());
  }

  // Runs the scenario on a freshly loaded module, refusing what the schedule names.
  Trace run(const Scenario& scenario, const Schedule& schedule) {
    Trace trace;
    reload();
    if (HasFatalFailure()) return trace;
    const ZaxAllocStats start = zax_alloc_stats();
    DriverState* drivers[kSlots] = {};
    SampleState* samples[kSlots] = {};
    for (int d = 0; d < kSlots; ++d) zax_set_driver_rate(0x900 + static_cast<HostWord>(d), 44100);

    for (size_t step = 0; step < scenario.ops.size(); ++step) {
      const Op& op = scenario.ops[step];
      SCOPED_TRACE("step " + std::to_string(step));
      if (op.kind == kCloseSample) {
        EXPECT_EQ(entries_.close_sample(samples[op.slot]), kResultOk);
        samples[op.slot] = nullptr;
        continue;
      }
      if (op.kind == kCloseDriver) {
        EXPECT_EQ(entries_.close_driver(drivers[op.slot]), kResultOk);
        drivers[op.slot] = nullptr;
        continue;
      }
      if (op.kind == kProcess) {
        process(samples[op.slot]);
        continue;
      }
      for (int attempt = 0;; ++attempt) {
        const size_t index = trace.allocations.size();
        const auto planned = schedule.find(index);
        zax_alloc_fail_nth(planned == schedule.end() ? 0 : planned->second);
        const uint64_t requests_before = zax_alloc_stats().requests;
        const uint64_t live_before = zax_alloc_stats().live_blocks;
        const uint64_t refused_before = zax_alloc_stats().refused;
        void* made = op.kind == kOpenDriver
                         ? static_cast<void*>(entries_.open_driver(0x900 + op.slot, 7, 9))
                         : static_cast<void*>(entries_.open_sample(drivers[op.driver], 0x5A));
        zax_alloc_fail_nth(0);
        const ZaxAllocStats after = zax_alloc_stats();
        trace.allocations.push_back(after.requests - requests_before);
        const bool refused = after.refused != refused_before;
        trace.refused += after.refused - refused_before;
        if (!refused) {
          EXPECT_NE(made, nullptr) << "a call that gets its memory succeeds";
          if (op.kind == kOpenDriver)
            drivers[op.slot] = static_cast<DriverState*>(made);
          else
            samples[op.slot] = static_cast<SampleState*>(made);
          break;
        }
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(error_text(), "Out of memory");
        // Only a scratch buffer made by the failed open may stay behind.
        const bool scratch_made = op.kind == kOpenDriver && planned->second == 2;
        EXPECT_EQ(after.live_blocks, live_before + (scratch_made ? 1 : 0));
        if (attempt + 1 >= kMaxAttempts) {
          ADD_FAILURE() << "still refused after " << kMaxAttempts << " attempts";
          break;
        }
      }
    }
    for (SampleState*& s : samples)
      if (s != nullptr) entries_.close_sample(s), s = nullptr;
    for (DriverState*& d : drivers)
      if (d != nullptr) entries_.close_driver(d), d = nullptr;
    const ZaxAllocStats end = zax_alloc_stats();
    EXPECT_EQ(end.live_blocks, start.live_blocks + 1) << "only the scratch buffer stays";
    EXPECT_EQ(end.bad_frees, start.bad_frees);
    EXPECT_EQ(end.refused - start.refused, schedule.size()) << "every planned refusal was reached";
    return trace;
  }
};

TEST_F(AllocationFailureTest, EveryAllocationFailsInEveryReachableOrder) {
  const Scenario scenarios[] = {
      {"one driver, two samples",
       {{kOpenDriver, 0, 0},
        {kOpenSample, 0, 0},
        {kOpenSample, 1, 0},
        {kProcess, 0, 0},
        {kProcess, 1, 0},
        {kCloseSample, 0, 0},
        {kCloseSample, 1, 0},
        {kCloseDriver, 0, 0}}},
      {"two drivers, samples opened in between, reopen after close",
       {{kOpenDriver, 0, 0},
        {kOpenSample, 0, 0},
        {kOpenDriver, 1, 0},
        {kOpenSample, 1, 1},
        {kProcess, 1, 0},
        {kCloseSample, 0, 0},
        {kCloseDriver, 0, 0},
        {kOpenSample, 2, 1},
        {kProcess, 2, 0},
        {kCloseSample, 1, 0},
        {kCloseSample, 2, 0},
        {kCloseDriver, 1, 0},
        {kOpenDriver, 2, 0},
        {kOpenSample, 3, 2},
        {kProcess, 3, 0}}},
      {"samples before the second driver",
       {{kOpenDriver, 0, 0},
        {kOpenSample, 0, 0},
        {kOpenSample, 1, 0},
        {kOpenDriver, 1, 0},
        {kOpenSample, 2, 1},
        {kProcess, 2, 0},
        {kProcess, 0, 0}}},
  };
  size_t points = 0, schedules = 0;
  uint64_t refusals = 0;
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    const Trace clean = run(scenario, {});
    ASSERT_FALSE(HasFailure());
    // One refusal at every allocation of the clean run, then a second at every allocation that
    // the run with the first refusal reaches after it (its retry included).
    for (size_t a = 0; a < clean.allocations.size(); ++a)
      for (uint64_t k = 1; k <= clean.allocations[a]; ++k) {
        ++points;
        const Schedule first{{a, k}};
        SCOPED_TRACE(describe(first));
        const Trace once = run(scenario, first);
        ++schedules;
        refusals += once.refused;
        ASSERT_FALSE(HasFailure());
        for (size_t b = a + 1; b < once.allocations.size(); ++b)
          for (uint64_t j = 1; j <= once.allocations[b]; ++j) {
            const Schedule twice{{a, k}, {b, j}};
            SCOPED_TRACE(describe(twice));
            refusals += run(scenario, twice).refused;
            ++schedules;
            ASSERT_FALSE(HasFailure());
          }
      }
  }
  std::printf(
      "allocation-failure sweep: %zu allocation points, %zu schedules of one or two refusals, "
      "%llu refused allocations\n",
      points, schedules, static_cast<unsigned long long>(refusals));
  RecordProperty("points", static_cast<int>(points));
  RecordProperty("schedules", static_cast<int>(schedules));
  RecordProperty("refusals", static_cast<int>(refusals));
}
