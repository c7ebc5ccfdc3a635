// Stages the literal design cannot hold: where its poles lie on or outside the unit circle, by
// the quotients or by the float coefficients themselves, or where its corner lies at or above half
// the rate, the instance takes the stage's limiting response; and an instance whose histories are
// not finite starts again from silence.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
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
  EXPECT_TRUE(!shelf_stage_is_stable(literal.data()) || double{freq} / double{rate} >= 0.5)
      << "the case's premise";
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
      // The quotients pass, but the floats' own a0 + a1 + a2 is 0: a pole at z = 1, and DC ramps.
      {"192000 Hz, LowFreq 20 Hz, +16.8 dB: the floats sum to 0 at z = 1",
       192000,
       {{kTokenLowFreq, 20.0f}, {kTokenLowGain, 16.8f}},
       kUnityStage,
       literal({0x400C94A9, 0xC07DAD1F, 0x3FE71B16, 0x402F1BBA, 0xC09FD6BC, 0x401306D3})},
      {"176400 Hz, LowFreq 20.03 Hz, +14 dB: the floats sum to 0 at z = 1",
       176400,
       {{kTokenLowFreq, 20.03f}, {kTokenLowGain, 14.0f}},
       kUnityStage,
       literal({0x400DB148, 0xC07D3F71, 0x3FE4EE75, 0x40305400, 0xC09F9934, 0x4011C77A})},
      // The same at z = -1: a tone at half the rate grows.
      {"44100 Hz, LowFreq 22049 Hz, +11 dB: the floats sum to 0 at z = -1",
       44100,
       {{kTokenLowFreq, 22049.0f}, {kTokenLowGain, 11.0f}},
       flat(0x406314A0u),  // +11 dB
       literal({0x4034F660, 0xC0551250, 0x3F9B0315, 0x4059CC31, 0xC0890F27, 0x3FCB6F6F})},
      {"8000 Hz, LowFreq 3999.5 Hz, -12 dB: the floats sum to 0 at z = -1",
       8000,
       {{kTokenLowFreq, 3999.5f}, {kTokenLowGain, -12.0f}},
       flat(0x3E809BCCu),  // -12 dB
       kUnityStage},
      // The default HighFreq is the rate itself: the literal design aliases it to 0 Hz and passes
      // the test with a pole 1.5e-7 from the circle, +2 dB across the band.
      {"4000 Hz defaults: HighFreq 4000 Hz at the rate, the low shelf literal",
       4000,
       {},
       literal({0x40002D4A, 0xBFAAC5FC, 0x3F00C304, 0x3FBCB5AB, 0xBFDE0B06, 0x3F2182BD}),
       kUnityStage},
      {"30 Hz defaults: both corners above half the rate",
       30,
       {},
       flat(0x3EA1E89Bu),  // -10 dB
       kUnityStage},
      {"30 Hz, LowFreq set to 10 Hz is stored as 20 Hz, above half the rate; HighFreq 15 Hz",
       30,
       {{kTokenLowFreq, 10.0f}, {kTokenLowGain, 6.0f}, {kTokenHighFreq, 1e9f}},
       flat(0x3FFF64C2u),  // +6 dB
       kUnityStage},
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
      // The quotients of these floats fall inside the triangle; the floats do not.
      {"192000 Hz, 20 Hz, +16.8 dB: (a0 + a1) + a2 = 0",
       {float_of(0x40A8629A), float_of(0xC128564E), float_of(0x40A84A02), 1, 0, 0},
       false},
      {"the same negated: a0 < 0 needs both sums below 0",
       {-float_of(0x40A8629A), -float_of(0xC128564E), -float_of(0x40A84A02), 1, 0, 0},
       false},
      {"44100 Hz, 22049 Hz, +11 dB: (a0 - a1) + a2 = 0",
       {float_of(0x40000487), float_of(0x40800000), float_of(0x3FFFF6F2), 1, 0, 0},
       false},
      {"4000 Hz, high shelf at 4000 Hz: (a0 + a1) + a2 = 1.2e-7, still stable",
       {float_of(0x40000001), float_of(0xC07FFFFF), float_of(0x3FFFFFFD), 1, 0, 0},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(shelf_stage_is_stable(c.c.data()), c.stable) << c.what;
}

// The rule, restated so that the scans do not lean on the module's own test. Before the float
// sums and the half-rate corners were added, the triangle alone decided.
bool inside_triangle(const Coeffs& c) {
  const double a0 = c[kA0];
  if (!std::isfinite(a0) || a0 == 0.0) return false;
  const double p1 = c[kA1] / a0, p2 = c[kA2] / a0;
  return std::isfinite(p1) && std::isfinite(p2) && std::fabs(p2) < 1 && std::fabs(p1) < 1 + p2;
}
bool float_sums_keep_sign(const Coeffs& c) {
  const double a0 = c[kA0], a1 = c[kA1], a2 = c[kA2];
  const double at_dc = (a0 + a1) + a2, at_half_rate = (a0 - a1) + a2;
  return a0 > 0 ? at_dc > 0 && at_half_rate > 0 : at_dc < 0 && at_half_rate < 0;
}

struct Tally {
  uint64_t designs = 0, limited = 0;
  // Stages that the triangle alone kept literal and that now take the limit stage.
  uint64_t new_by_sums = 0, new_by_half_rate = 0;
  uint64_t newly_limited() const { return new_by_sums + new_by_half_rate; }
  void add(const Tally& t) {
    designs += t.designs, limited += t.limited;
    new_by_sums += t.new_by_sums, new_by_half_rate += t.new_by_half_rate;
  }
  std::string text() const {
    return std::to_string(limited) + "/" + std::to_string(designs) + " (new " +
           std::to_string(new_by_sums) + " sums, " + std::to_string(new_by_half_rate) +
           " half rate)";
  }
};

// One stored stage against the rule: it passes the test; it is the literal design, bit for bit,
// wherever the corner lies below half the rate and the literal design passes; else the limit.
testing::AssertionResult check_stage(ShelfKind kind, float corner, float gain, float rate,
                                     Tally& tally) {
  Coeffs literal{}, stored{}, limit{};
  design_literal_shelf(kind, corner, gain, rate, literal.data());
  design_shelf(kind, corner, gain, rate, stored.data());
  const bool half_rate = double{corner} / double{rate} >= 0.5;
  const bool triangle = inside_triangle(literal), sums = float_sums_keep_sign(literal);
  const bool keep = !half_rate && triangle && sums;
  if (keep)
    limit = literal;
  else
    design_limit_shelf(kind, corner, gain, rate, limit.data());
  ++tally.designs;
  const auto failure = [&] {
    return testing::AssertionFailure() << rate << " Hz, " << (kind == kLowShelf ? "low" : "high")
                                       << " shelf " << corner << " Hz " << gain << " dB: ";
  };
  if (std::memcmp(stored.data(), limit.data(), sizeof stored) != 0)
    return failure() << (keep ? "not the literal design" : "not the limit stage");
  if (!inside_triangle(stored) || !float_sums_keep_sign(stored))
    return failure() << "the stored stage fails the test";
  if (shelf_stage_is_stable(literal.data()) != (triangle && sums))
    return failure() << "the module's test disagrees with the rule";
  if (!keep) ++tally.limited;
  if (triangle && !half_rate && !sums) ++tally.new_by_sums;
  if (triangle && half_rate) ++tally.new_by_half_rate;
  return testing::AssertionSuccess();
}

// Corners from low_hz to high_hz, log-spaced, each stored as the clamp stores it.
std::vector<float> corner_grid(double low_hz, double high_hz, int points, float rate) {
  std::vector<float> corners;
  for (int i = 0; i < points; ++i) {
    const double wanted = low_hz * std::pow(high_hz / low_hz, i / (points - 1.0));
    corners.push_back(clamp_parameter(kTokenLowFreq, static_cast<float>(wanted), rate));
  }
  return corners;
}

std::vector<float> gain_grid(double step_db) {
  std::vector<float> gains;
  for (int i = 0; i <= static_cast<int>(std::lround(40 / step_db)); ++i)
    gains.push_back(static_cast<float>(-20.0 + i * step_db));
  return gains;
}

// Every kind, corner and gain at a rate; stops at the first stage that breaks the rule.
testing::AssertionResult scan(float rate, const std::vector<float>& corners,
                              const std::vector<float>& gains, Tally& tally) {
  for (ShelfKind kind : {kLowShelf, kHighShelf})
    for (float corner : corners)
      for (float gain : gains)
        if (auto result = check_stage(kind, corner, gain, rate, tally); !result) return result;
  return testing::AssertionSuccess();
}

// The whole domain, rates from 1 Hz to 2^31 - 1 Hz.
TEST(StageDesign, EveryStoredStageIsStable) {
  std::vector<int32_t> rates;
  for (int k = 0; k < 124; ++k)
    rates.push_back(static_cast<int32_t>(std::lround(std::exp2(k / 4.0))));
  rates.push_back(std::numeric_limits<int32_t>::max());
  const int32_t named[] = {4000,  6000,  8000,   11025,  22050,  44100, 48000,
                           88200, 96000, 176400, 192000, 384000, 768000};
  rates.insert(rates.end(), std::begin(named), std::end(named));

  std::string report;
  Tally total;
  for (int32_t rate_hz : rates) {
    const float rate = nearest_float(rate_hz);
    std::vector<float> corners = corner_grid(20.0, rate / 2.0, 25, rate);
    corners.push_back(clamp_parameter(kTokenLowFreq, kInf, rate));
    // Defaults are stored unclamped, above half the rate on slow drivers.
    corners.push_back(kDefaultLowFreqHz);
    corners.push_back(kDefaultHighFreqHz);
    Tally here;
    ASSERT_TRUE(scan(rate, corners, gain_grid(4.0), here));
    total.add(here);
    if (std::find(std::begin(named), std::end(named), rate_hz) != std::end(named))
      report += "\n  " + std::to_string(rate_hz) + " Hz: " + here.text();
  }
  std::printf("%zu rates, limit stages of all designs: %s; by rate:%s\n", rates.size(),
              total.text().c_str(), report.c_str());
}

// What a user reaches at the common rates, densely: the rule keeps every stage it kept before.
TEST(StageDesign, CommonRatesKeepTheirBits) {
  for (int32_t rate_hz : {44100, 48000, 88200, 96000}) {
    const float rate = nearest_float(rate_hz);
    Tally tally;
    ASSERT_TRUE(scan(rate, corner_grid(20.0, 20000.0, 601, rate), gain_grid(0.5), tally));
    EXPECT_EQ(tally.newly_limited(), 0u) << rate_hz << " Hz: " << tally.text();
  }
}

// Where the rule now takes limit stages: corners just below half the rate, at every rate, and
// the lowest corners at the highest rates.
TEST(StageDesign, NewLimitStagesByRate) {
  std::string report;
  for (int32_t rate_hz : {8000, 11025, 22050, 44100, 48000, 88200, 96000, 176400, 192000}) {
    const float rate = nearest_float(rate_hz);
    Tally near_half;
    // Corners within 1.26e-4 of the rate below half the rate.
    std::vector<float> corners;
    for (int i = 0; i <= 64; ++i)
      corners.push_back(static_cast<float>(rate * (0.5 - 1.26e-4 * i / 64.0)));
    ASSERT_TRUE(scan(rate, corners, gain_grid(0.5), near_half));
    EXPECT_GT(near_half.new_by_sums, 0u) << rate_hz << " Hz";
    report += "\n  " + std::to_string(rate_hz) + " Hz, corners within 1.26e-4 of the rate below " +
              "half of it: " + near_half.text();
  }
  const struct {
    int32_t rate_hz;
    double low_hz, high_hz;
  } low_corners[] = {
      {176400, 20, 24}, {192000, 20, 24}, {352800, 20, 200}, {384000, 20, 200}, {768000, 20, 200}};
  for (const auto& band : low_corners) {
    const float rate = nearest_float(band.rate_hz);
    Tally tally;
    ASSERT_TRUE(
        scan(rate, corner_grid(band.low_hz, band.high_hz, 161, rate), gain_grid(0.25), tally));
    EXPECT_GT(tally.new_by_sums, 0u) << band.rate_hz << " Hz";
    report += "\n  " + std::to_string(band.rate_hz) + " Hz, corners " +
              std::to_string(std::lround(band.low_hz)) + "-" +
              std::to_string(std::lround(band.high_hz)) + " Hz: " + tally.text();
  }
  std::printf("limit stages, of which new:%s\n", report.c_str());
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

// Stages whose quotients passed the triangle but whose floats hold a pole on the circle ramped
// DC without end or grew a tone at half the rate. Through the processing entry in host-sized
// calls, the output now stays at the stored design's gain for the whole run.
TEST_F(StabilityTest, StagesOnTheCircleByTheirFloatsStayBounded) {
  constexpr int32_t kFullScale = (1 << 23) - 1;  // the tool's and the plug-ins' full scale
  struct Case {
    const char* what;
    int32_t rate;
    std::vector<Set> sets;
    bool dc;  // else a tone at half the rate, +amplitude and -amplitude in turn
    int32_t amplitude;
    int seconds;
  };
  const Case cases[] = {
      {"192000 Hz, LowFreq 20 Hz, +16.8 dB: full-scale DC",
       192000,
       {{kTokenLowFreq, 20.0f}, {kTokenLowGain, 16.8f}},
       true,
       kFullScale,
       60},
      {"44100 Hz, LowFreq 22049 Hz, +11 dB: a tone at half the rate",
       44100,
       {{kTokenLowFreq, 22049.0f}, {kTokenLowGain, 11.0f}},
       false,
       kFullScale / 100,
       10},
      {"8000 Hz, LowFreq 3999.5 Hz, -12 dB: a tone at half the rate",
       8000,
       {{kTokenLowFreq, 3999.5f}, {kTokenLowGain, -12.0f}},
       false,
       kFullScale / 10,
       10},
  };
  constexpr size_t kCallWords = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleState* s = open_at(c.rate);
    ASSERT_NE(s, nullptr);
    for (const Set& set_step : c.sets) set(s, set_step.token, set_step.value);
    // No pair of shelves gives more than the sum of its gains (with room for the onset's
    // overshoot), and the steady level is that of the stored design at the input's frequency.
    const double bound = 1.5 * c.amplitude *
                         std::pow(10.0, (std::fabs(s->low_gain) + std::fabs(s->high_gain)) / 20.0);
    const double expected = c.amplitude * response(s, c.dc ? 0.0 : c.rate / 2.0, c.rate);
    EXPECT_TRUE(std::isfinite(expected)) << "a pole on the unit circle at the input's frequency";
    std::vector<int32_t> words(kCallWords);
    for (size_t i = 0; i < kCallWords; ++i)
      words[i] = c.dc || i % 2 == 0 ? c.amplitude : -c.amplitude;
    const size_t total = static_cast<size_t>(c.rate) * static_cast<size_t>(c.seconds);
    double peak = 0, last_second_low = INFINITY, last_second_high = 0;
    for (size_t done = 0; done < total; done += kCallWords) {
      const std::vector<int32_t> out = process(s, words, false);
      for (int32_t w : out) {
        const double magnitude = std::fabs(static_cast<double>(w));
        peak = std::max(peak, magnitude);
        if (done + kCallWords + static_cast<size_t>(c.rate) < total) continue;
        last_second_low = std::min(last_second_low, magnitude);
        last_second_high = std::max(last_second_high, magnitude);
      }
      if (peak > 2 * bound) break;  // it runs away: no need to wait for the saturation
    }
    EXPECT_LE(peak, bound);
    EXPECT_NEAR(last_second_low / expected, 1.0, 1e-3);
    EXPECT_NEAR(last_second_high / expected, 1.0, 1e-3);
    entries_.close_sample(s);
  }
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
