// The processing entry against the reference filter, bit for bit, in every rounding mode and
// denormal setting a host thread may have: outputs and histories after every call.
#include <cfenv>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "shelving/sample_entries.h"
#include "support/float_control.h"
#include "support/loaded_module.h"
#include "support/reference_filter.h"
#include "support/scripted_merge.h"

namespace {

constexpr uint64_t kFtz = kFlushToZero;
constexpr uint64_t kDaz = kDenormalsAreZero;

struct FloatEnvironment {
  const char* name;
  int rounding;
  uint64_t denormal_bits;  // FTZ and DAZ (on ARM both are FPCR.FZ)
};

const FloatEnvironment kEnvironments[] = {
    {"nearest", FE_TONEAREST, 0},
    {"upward", FE_UPWARD, 0},
    {"downward", FE_DOWNWARD, 0},
    {"toward_zero", FE_TOWARDZERO, 0},
    {"nearest_ftz_daz", FE_TONEAREST, kFtz | kDaz},
    {"nearest_daz", FE_TONEAREST, kDaz},
    {"upward_ftz", FE_UPWARD, kFtz},
};

void PrintTo(const FloatEnvironment& env, std::ostream* out) { *out << env.name; }

// Sets the environment for the life of the object.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const FloatEnvironment& env)
      : saved_rounding_(std::fegetround()), saved_csr_(float_control()) {
    std::fesetround(env.rounding);
    set_float_control(float_control() | env.denormal_bits);
  }
  ~ScopedEnvironment() {
    set_float_control(saved_csr_);
    std::fesetround(saved_rounding_);
  }

 private:
  int saved_rounding_;
  uint64_t saved_csr_;
};

uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 11;
}

// Signals that reach the corners of the per-word rules: the offset near zero (words of a few
// units and silence), outputs around +-1, full scale, and words beyond 2^24.
std::vector<int32_t> make_signal(int kind, size_t count, uint64_t seed) {
  std::vector<int32_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t x = next_random(seed);
    switch (kind) {
      case 0: words[i] = static_cast<int32_t>(x % 65536) - 32768; break;
      case 1: words[i] = static_cast<int32_t>(x % 7) - 3; break;
      case 2: words[i] = i < count / 4 ? static_cast<int32_t>(x % 2001) - 1000 : 0; break;
      case 3: words[i] = static_cast<int32_t>(static_cast<uint32_t>(x)); break;
      default: words[i] = (x & 1) ? INT32_MAX : INT32_MIN; break;
    }
  }
  return words;
}

struct Coefficients {
  const char* what;
  float low[kCoefficients];  // a0 a1 a2 b0 b1 b2
  float high[kCoefficients];
};

// Stages where FTZ and DAZ act: denormal coefficients, and a low stage whose outputs (the high
// stage's inputs and x1) are denormal while its quotients are normal doubles.
const Coefficients kTinyStages[] = {
    {"denormal coefficients",
     {1.0f, -0.5f, 0.125f, 1e-39f, 3e-39f, -2e-39f},
     {2.0f, -1.0f, 0.25f, 2.0f, -1.0f, 0.25f}},
    {"denormal low outputs",
     {1e10f, 0.0f, 0.0f, 1e-30f, 2e-30f, -1e-30f},
     {1.0f, -0.25f, 0.0f, 1e30f, 0.5f, 0.0f}},
};

}  // namespace

class ProcessModesTest : public LoadedModule,
                         public ::testing::WithParamInterface<FloatEnvironment> {
 protected:
  void SetUp() override {
    LoadedModule::SetUp();
    driver_ = open_driver(0x45, 44100);
    ASSERT_NE(driver_, nullptr);
    ScriptedMerge::active = &merge_;
  }
  void TearDown() override {
    ScriptedMerge::active = nullptr;
    LoadedModule::TearDown();
  }

  // Runs the words through the module in calls of the given lengths, and through the reference,
  // comparing every added word and both stages' histories after each call.
  void expect_same_as_reference(SampleState* s, const std::vector<int32_t>& words,
                                const std::vector<size_t>& calls, uint32_t operation) {
    ReferenceFilter ref = ReferenceFilter::from(*s);
    const MixerRecord mixer = merge_.record();
    size_t at = 0;
    for (size_t call = 0; call < calls.size() && at < words.size(); ++call) {
      const size_t n = std::min(calls[call], words.size() - at);
      SCOPED_TRACE("call " + std::to_string(call) + " of " + std::to_string(n) + " words");
      merge_.words.assign(words.begin() + static_cast<ptrdiff_t>(at),
                          words.begin() + static_cast<ptrdiff_t>(at + n));
      std::vector<int32_t> build(n + 1, 7), want(n + 1, 7);
      int32_t* cursor = build.data();
      {
        const ScopedEnvironment env(GetParam());
        entries_.sample_process(s, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0, 0, 0, 0, 0,
                                &mixer, operation);
        ref.run(merge_.words.data(), want.data(), static_cast<uint32_t>(n), operation & 1);
      }
      ASSERT_EQ(cursor - build.data(), static_cast<ptrdiff_t>(n));
      ASSERT_EQ(build, want);
      ASSERT_EQ(std::memcmp(ref.low_history, s->low_history, sizeof ref.low_history), 0);
      ASSERT_EQ(std::memcmp(ref.high_history, s->high_history, sizeof ref.high_history), 0);
      at += n;
    }
  }

  DriverState* driver_ = nullptr;
  ScriptedMerge merge_;
};

TEST_P(ProcessModesTest, MatchesTheReferenceAcrossSignalsLayoutsAndCallLengths) {
  struct Params {
    float low_freq, low_gain, high_freq, high_gain;
  };
  const Params params[] = {{500, -10, 4000, 2}, {20, 20, 20, -20}, {22050, -12, 3000, 12}};
  // Short calls run one word at a time; longer ones fill the packed pipelines; odd lengths end a
  // stereo call on a lone left word.
  const std::vector<size_t> calls = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 256, 2048, 1, 4999, 3};
  for (uint32_t operation : {0u, 1u}) {
    for (const Params& p : params) {
      for (int signal = 0; signal < 5; ++signal) {
        SCOPED_TRACE(std::string(operation ? "stereo" : "mono") + ", signal " +
                     std::to_string(signal) + ", low gain " + std::to_string(p.low_gain));
        SampleState* s = entries_.open_sample(driver_, 1);
        const float values[] = {p.low_freq, p.low_gain, p.high_freq, p.high_gain};
        for (uint32_t t = 0; t < kParameterCount; ++t)
          entries_.set_sample_preference(s, t, &values[t]);
        expect_same_as_reference(s, make_signal(signal, 7500, 17 + signal), calls, operation);
        entries_.close_sample(s);
      }
    }
  }
}

TEST_P(ProcessModesTest, DenormalStagesMatchTheReference) {
  for (const Coefficients& c : kTinyStages) {
    for (uint32_t operation : {0u, 1u}) {
      for (int signal : {0, 1, 3}) {
        SCOPED_TRACE(std::string(c.what) + (operation ? ", stereo" : ", mono") + ", signal " +
                     std::to_string(signal));
        SampleState* s = entries_.open_sample(driver_, 1);
        std::memcpy(s->low_coeffs, c.low, sizeof s->low_coeffs);
        std::memcpy(s->high_coeffs, c.high, sizeof s->high_coeffs);
        expect_same_as_reference(s, make_signal(signal, 3000, 5), {3, 10, 1001, 1986}, operation);
        entries_.close_sample(s);
      }
    }
  }
}

TEST_P(ProcessModesTest, LoneLastStereoWordsKeepTheRightChannelWaiting) {
  SampleState* s = entries_.open_sample(driver_, 1);
  // Every call odd: each ends on a left word, and the next call's first word is again a left one.
  expect_same_as_reference(s, make_signal(0, 4000, 9), {5, 1, 7, 3, 129, 2047, 9, 11, 1787}, 1);
  entries_.close_sample(s);
}

INSTANTIATE_TEST_SUITE_P(Environments, ProcessModesTest, ::testing::ValuesIn(kEnvironments),
                         [](const ::testing::TestParamInfo<FloatEnvironment>& each) {
                           return std::string(each.param.name);
                         });
