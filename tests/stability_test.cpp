// Stages the literal design cannot hold: where its poles lie on or outside the unit circle the
// instance takes the stage's limiting response, and an instance whose histories are not finite
// starts again from silence.
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "driver/driver_entries.h"
#include "shelving/parameters.h"
#include "shelving/shelf_design.h"
#include "support/loaded_module.h"
#include "support/merged_call.h"

namespace {

using Coeffs = std::array<float, kCoefficients>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kOne = 0x3F800000u;

// What a stored stage must be.
struct Stage {
  enum Kind { kLiteral, kUnity, kFlat } kind;
  uint32_t flat_b0 = 0;  // kFlat: the float of 10^(g/20), as the design's power gives it
  uint32_t literal[kCoefficients]{};  // kLiteral: the cookbook design's bits
};
constexpr Stage kUnityStage{Stage::kUnity};
constexpr Stage flat(uint32_t b0) { return {Stage::kFlat, b0}; }
constexpr Stage literal(std::array<uint32_t, kCoefficients> bits) {
  return {Stage::kLiteral, 0, {bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]}};
}

void expect_stage(const float* stored, const Stage& want, ShelfKind kind, float freq, float gain,
                  float rate) {
  if (want.kind == Stage::kLiteral) {
    Coeffs literal{};
    design_literal_shelf(kind, freq, gain, rate, literal.data());
    EXPECT_TRUE(shelf_stage_is_stable(literal.data())) << "the case's premise";
    for (int i = 0; i < kCoefficients; ++i) {
      EXPECT_EQ(bits_of(stored[i]), want.literal[i]) << "coefficient " << i;
      EXPECT_EQ(bits_of(literal[i]), want.literal[i]) << "coefficient " << i;
    }
    return;
  }
  Coeffs literal{};
  design_literal_shelf(kind, freq, gain, rate, literal.data());
  EXPECT_FALSE(shelf_stage_is_stable(literal.data())) << "the case's premise";
  const uint32_t b0 = want.kind == Stage::kUnity ? kOne : want.flat_b0;
  const uint32_t expected[kCoefficients] = {kOne, 0, 0, b0, 0, 0};  // zeros are +0.0
  for (int i = 0; i < kCoefficients; ++i)
    EXPECT_EQ(bits_of(stored[i]), expected[i]) << "coefficient " << i;
}

class StabilityTest : public LoadedModule {
 protected:
  void SetUp() override {
    LoadedModule::SetUp();
    ScriptedMerge::active = &merge_;
  }
  void TearDown() override {
    ScriptedMerge::active = nullptr;
    LoadedModule::TearDown();
  }
  SampleState* open_at(int32_t rate) {
    DriverState* driver = open_driver(0x90, rate);
    EXPECT_NE(driver, nullptr);
    return driver == nullptr ? nullptr : entries_.open_sample(driver, 1);
  }
  void set(SampleState* s, uint32_t token, float value) {
    entries_.set_sample_preference(s, token, &value);
  }
  std::vector<int32_t> process(SampleState* s, const std::vector<int32_t>& words, bool stereo) {
    return process_words(entries_, merge_, s, words, stereo);
  }
  ScriptedMerge merge_;
};

struct Set {
  uint32_t token;
  float value;
};

struct LimitCase {
  const char* what;
  int32_t rate;
  std::vector<Set> sets;
  Stage low, high;
};

TEST_F(StabilityTest, UnstableDesignsTakeTheLimitStage) {
  const LimitCase cases[] = {
      {"6000 Hz defaults: HighFreq 4000 Hz above half the rate (a2/a0 = 3.93)",
       6000,
       {},
       literal({0x3FDB565D, 0xBFEA5598, 0x3F272F1C, 0x3FB1E80D, 0xC000E49D, 0x3F4B2479}),
       kUnityStage},
      {"+inf and 30000 Hz at 44100 Hz store half the rate: the double pole at z = -1",
       44100,
       {{kTokenLowFreq, kInf}, {kTokenHighFreq, 30000.0f}},
       flat(0x3EA1E89Bu),  // -10 dB
       kUnityStage},
      {"half the rate at 8000 Hz, +6 dB low, -6 dB high",
       8000,
       {{kTokenLowFreq, 4000.0f},
        {kTokenLowGain, 6.0f},
        {kTokenHighFreq, 1e9f},
        {kTokenHighGain, -6.0f}},
       flat(0x3FFF64C2u),  // +6 dB
       kUnityStage},
      {"177883 Hz, LowFreq 20 Hz, +14 dB: exactly on |p1| = 1 + p2",
       177883,
       {{kTokenLowFreq, 20.0f}, {kTokenLowGain, 14.0f}},
       kUnityStage,
       literal({0x400D9415, 0xC07D4B1D, 0x3FE52782, 0x403033FF, 0xC09F9FC1, 0x4011E83C})},
      {"768 kHz, 20 Hz corners: the float sums lose the low shelf's pole, the high shelf is flat",
       768000,
       {{kTokenLowFreq, 20.0f},
        {kTokenLowGain, -20.0f},
        {kTokenHighFreq, 20.0f},
        {kTokenHighGain, 14.0f}},
       kUnityStage,
       flat(0x40A06142u)},  // +14 dB
      {"the default low shelf at 2^24 Hz",
       16777216,
       {},
       kUnityStage,
       literal({0x400024C4, 0xC07FFFEB, 0x3FFFB678, 0x40214DB7, 0xC0A1246C, 0x4020FB36})},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleState* s = open_at(c.rate);
    ASSERT_NE(s, nullptr);
    for (const Set& set_step : c.sets) set(s, set_step.token, set_step.value);
    const float rate = s->driver->output_rate;
    {
      SCOPED_TRACE("low shelf");
      expect_stage(s->low_coeffs, c.low, kLowShelf, s->low_freq, s->low_gain, rate);
    }
    {
      SCOPED_TRACE("high shelf");
      expect_stage(s->high_coeffs, c.high, kHighShelf, s->high_freq, s->high_gain, rate);
    }
    entries_.close_sample(s);
  }
}

TEST_F(StabilityTest, ParametersStayAsStored) {
  SampleState* s = open_at(44100);
  set(s, kTokenLowFreq, kInf);
  EXPECT_EQ(entries_.sample_attribute(s, kTokenLowFreq), 0x46AC4400u) << "22050, not a limit";
  SampleState* slow = open_at(6000);
  EXPECT_EQ(entries_.sample_attribute(slow, kTokenHighFreq), 0x457A0000u) << "4000, unclamped";
  entries_.close_sample(s);
  entries_.close_sample(slow);
}

// Where the float coefficients lose the denominator's sum a0 + a1 + a2 entirely, a pole sits at
// z = 1 and a DC input would grow without bound.
TEST(StageDesign, ADenominatorSumOfZeroIsNotStable) {
  Coeffs literal{}, stored{};
  design_literal_shelf(kLowShelf, 20.0f, 14.0f, 177882.7f, literal.data());
  ASSERT_EQ(double{literal[kA0]} + double{literal[kA1]} + double{literal[kA2]}, 0.0);
  EXPECT_FALSE(shelf_stage_is_stable(literal.data()));
  design_shelf(kLowShelf, 20.0f, 14.0f, 177882.7f, stored.data());
  EXPECT_EQ(stored, (Coeffs{1, 0, 0, 1, 0, 0}));
}

TEST(StageDesign, StabilityTestIsStrictAndRefusesNonFiniteStages) {
  struct Case {
    const char* what;
    Coeffs c;
    bool stable;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"poles at 0.5", {1, -1, 0.25f, 1, 0, 0}, true},
      {"double pole at z = -1", {1, 2, 1, 1, 0, 0}, false},
      {"pole at z = 1: |p1| = 1 + p2", {1, -1.5f, 0.5f, 1, 0, 0}, false},
      {"|p2| = 1", {2, 0, 2, 1, 0, 0}, false},
      {"poles outside", {1, 0, -1.5f, 1, 0, 0}, false},
      {"a0 = 0", {0, 0, 0, 1, 0, 0}, false},
      {"a0 = -0", {-0.0f, 0, 0, 1, 0, 0}, false},
      {"a0 infinite", {kInf, 0, 0, 1, 0, 0}, false},
      {"a1 NaN", {1, nan, 0, 1, 0, 0}, false},
      {"a2/a0 overflows", {1e-30f, 0, 1e30f, 1, 0, 0}, false},
      {"negative a0, poles at 0.5", {-1, 1, -0.25f, 1, 0, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(shelf_stage_is_stable(c.c.data()), c.stable) << c.what;
}

// The whole domain: every stored stage passes the stability test, a stable literal design is
// kept bit for bit and any other takes its limit stage.
TEST(StageDesign, EveryStoredStageIsStable) {
  std::vector<int32_t> rates;
  for (int k = 0; k < 124; ++k)
    rates.push_back(static_cast<int32_t>(std::lround(std::exp2(k / 4.0))));
  rates.push_back(std::numeric_limits<int32_t>::max());
  const int32_t named[] = {4000,  6000,  8000,   11025,  22050,  44100,
                           48000, 96000, 176400, 192000, 384000, 768000};
  rates.insert(rates.end(), std::begin(named), std::end(named));

  std::string report;
  uint64_t total = 0, limited = 0;
  for (int32_t rate_hz : rates) {
    const float rate = nearest_float(rate_hz);
    std::vector<float> corners;
    for (int i = 0; i <= 24; ++i) {
      const double wanted = 20.0 * std::pow(rate / 40.0, i / 24.0);  // 20 Hz to half the rate
      corners.push_back(clamp_parameter(kTokenLowFreq, static_cast<float>(wanted), rate));
    }
    corners.push_back(clamp_parameter(kTokenLowFreq, kInf, rate));
    // Defaults are stored unclamped, above half the rate on slow drivers.
    corners.push_back(kDefaultLowFreqHz);
    corners.push_back(kDefaultHighFreqHz);
    uint64_t limited_here = 0, designs_here = 0;
    for (ShelfKind kind : {kLowShelf, kHighShelf})
      for (float corner : corners)
        for (int g = -20; g <= 20; g += 4) {
          const float gain = static_cast<float>(g);
          Coeffs literal{}, stored{}, limit{};
          design_literal_shelf(kind, corner, gain, rate, literal.data());
          design_shelf(kind, corner, gain, rate, stored.data());
          ++designs_here;
          ASSERT_TRUE(shelf_stage_is_stable(stored.data()))
              << rate_hz << " Hz, " << corner << " Hz, " << g << " dB, kind " << kind;
          if (shelf_stage_is_stable(literal.data())) {
            ASSERT_EQ(stored, literal) << rate_hz << " Hz, " << corner << " Hz, " << g << " dB";
          } else {
            design_limit_shelf(kind, corner, gain, rate, limit.data());
            ASSERT_EQ(stored, limit) << rate_hz << " Hz, " << corner << " Hz, " << g << " dB";
            ++limited_here;
          }
        }
    total += designs_here;
    limited += limited_here;
    if (std::find(std::begin(named), std::end(named), rate_hz) != std::end(named))
      report += " " + std::to_string(rate_hz) + ":" + std::to_string(limited_here);
  }
  std::printf("%llu designs at %zu rates, %llu limit stages; limit stages of %llu per rate:%s\n",
              static_cast<unsigned long long>(total), rates.size(),
              static_cast<unsigned long long>(limited),
              static_cast<unsigned long long>(total / rates.size()), report.c_str());
}

// Magnitude of the stored stages together at freq, from their coefficients.
double response(const SampleState* s, double freq, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * freq / rate), z2 = z1 * z1;
  double magnitude = 1;
  for (const float* c : {s->low_coeffs, s->high_coeffs}) {
    const auto num = double{c[kB0]} + double{c[kB1]} * z1 + double{c[kB2]} * z2;
    const auto den = double{c[kA0]} + double{c[kA1]} * z1 + double{c[kA2]} * z2;
    magnitude *= std::abs(num / den);
  }
  return magnitude;
}

std::vector<int32_t> tone(double freq, double rate, size_t count, bool stereo) {
  std::vector<int32_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    const double frame = static_cast<double>(stereo ? i / 2 : i);
    words[i] =
        static_cast<int32_t>(std::lround(10000.0 * std::sin(2 * M_PI * freq * frame / rate)));
  }
  return words;
}

bool histories_finite(const SampleState* s) {
  for (const float* h : {&s->low_history[0][0], &s->high_history[0][0]})
    for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k)
      if (!std::isfinite(h[k])) return false;
  return true;
}

// A fresh instance on a 6000 Hz driver went silent within 30 words; now it filters a tone with
// the low shelf's response and a high shelf at 0 dB.
TEST_F(StabilityTest, SixThousandHertzDefaultsFilterATone) {
  SampleState* s = open_at(6000);
  for (double freq : {100.0, 1000.0, 2900.0}) {
    SCOPED_TRACE(freq);
    int32_t peak = 0;
    for (int call = 0; call < 8; ++call) {
      const std::vector<int32_t> out = process(s, tone(freq, 6000, 1200, false), false);
      ASSERT_TRUE(histories_finite(s));
      if (call < 6) continue;  // past the transient
      for (int32_t w : out) peak = std::max(peak, std::abs(w));
    }
    EXPECT_NEAR(peak / 10000.0, response(s, freq, 6000), 0.01);
  }
  entries_.close_sample(s);
}

// A flat stage is exact: each word becomes the float of b0 times the word, rounded to an integer.
TEST_F(StabilityTest, HalfRateCornersAreFlat) {
  SampleState* s = open_at(44100);
  set(s, kTokenLowFreq, kInf);
  set(s, kTokenHighFreq, kInf);
  const double b0 = s->low_coeffs[kB0];
  for (bool stereo : {false, true})
    for (double freq : {50.0, 5000.0, 21000.0}) {
      SCOPED_TRACE(std::to_string(freq) + (stereo ? " stereo" : " mono"));
      const std::vector<int32_t> words = tone(freq, 44100, 2048, stereo);
      const std::vector<int32_t> out = process(s, words, stereo);
      for (size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(out[i], std::lrint(static_cast<float>(b0 * words[i]))) << "word " << i;
    }
  entries_.close_sample(s);
}

TEST_F(StabilityTest, HistoriesThatAreNotFiniteRestartFromSilence) {
  struct Poison {
    const char* what;
    bool high_stage;
    int channel, index;
    float value;
  };
  const Poison poisons[] = {
      {"low y1 NaN", false, kLeft, kY1, std::numeric_limits<float>::quiet_NaN()},
      {"high x2 +inf", true, kLeft, kX2, kInf},
      {"low right y2 -inf, untouched by mono", false, kRight, kY2, -kInf},
      {"high right x1 NaN", true, kRight, kX1, std::numeric_limits<float>::quiet_NaN()},
  };
  struct Call {
    const char* what;
    size_t words;
    bool stereo;
  };
  const Call calls[] = {
      {"mono", 64, false}, {"stereo", 64, true}, {"no words", 0, false}, {"one word", 1, false}};
  SampleState* s = open_at(44100);
  for (const Poison& p : poisons)
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(p.what) + ", " + c.what);
      float(*history)[kHistoryWords] = p.high_stage ? s->high_history : s->low_history;
      for (float* h : {&s->low_history[0][0], &s->high_history[0][0]})
        for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k) h[k] = 3.0f;
      history[p.channel][p.index] = p.value;
      process(s, tone(1000, 44100, c.words, c.stereo), c.stereo);
      for (const float* h : {&s->low_history[0][0], &s->high_history[0][0]})
        for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k)
          EXPECT_EQ(bits_of(h[k]), 0u) << "history word " << k;
      // The instance filters again from the next call on.
      const std::vector<int32_t> out = process(s, {10000}, false);
      EXPECT_EQ(out[0], 11687) << "the first word on cleared histories";
      for (float* h : {&s->low_history[0][0], &s->high_history[0][0]})
        for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k) h[k] = 0.0f;
    }
  entries_.close_sample(s);
}

}  // namespace
