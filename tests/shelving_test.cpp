// Shelf design, instances and parameters.
#include <cmath>
#include <complex>
#include <string>

#include "shelving/parameters.h"
#include "shelving/sample_entries.h"
#include "shelving/shelf_design.h"
#include "support/loaded_module.h"

namespace {

using Coeffs = std::array<float, kCoefficients>;

// Magnitude in dB of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2) at freq_hz.
double response_db(const float* c, double freq_hz, double rate_hz) {
  // The angle per sample, so 0 Hz puts z^-1 at 1, a quarter of the rate at -i and half the rate at
  // -1. At the two ends the response is therefore just a quotient of plain or alternating sums of
  // the coefficients.
  const double w = 2.0 * M_PI * freq_hz / rate_hz;
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  // Each float is widened before the arithmetic, so the result shows the rounding already held in
  // the stored coefficients and adds no float rounding of its own.
  const auto num = double{c[kB0]} + double{c[kB1]} * z1 + double{c[kB2]} * z2;
  const auto den = double{c[kA0]} + double{c[kA1]} * z1 + double{c[kA2]} * z2;
  return 20.0 * std::log10(std::abs(num / den));
}

// The stage as an instance stores it, with the limiting response already put in where the literal
// formulas cannot be used. Tests that compare against an instance's coefficients must go through
// this function, not literal_design.
Coeffs design(ShelfKind kind, float freq, float gain, float rate) {
  Coeffs c{};
  design_shelf(kind, freq, gain, rate, c.data());
  return c;
}

// The cookbook formulas alone, before the stability test can replace them.
Coeffs literal_design(ShelfKind kind, float freq, float gain, float rate) {
  Coeffs c{};
  design_literal_shelf(kind, freq, gain, rate, c.data());
  return c;
}

}  // namespace

// The coefficients themselves are pinned by GoldenBitPatterns' first two rows (the reference
// table's six decimals follow from those bits); here the defaults must shelve as they say.
TEST(ShelfDesign, DefaultsAt44100ShelveByTheirGains) {
  const float rate = 44100.0f;
  const Coeffs low = design(kLowShelf, kDefaultLowFreqHz, kDefaultLowGainDb, rate);
  const Coeffs high = design(kHighShelf, kDefaultHighFreqHz, kDefaultHighGainDb, rate);
  const struct {
    double freq_hz;
    float want_db;  // the shelf beyond its corner, half of it at the corner
  } points[] = {{0.0, kDefaultLowGainDb},
                {kDefaultLowFreqHz, kDefaultLowGainDb / 2},
                {kDefaultHighFreqHz, kDefaultHighGainDb / 2},
                {rate / 2, kDefaultHighGainDb}};
  for (const auto& p : points) {
    // The stages run in series, so their gains multiply and their decibels add. With the defaults
    // the sum should be -10 dB at 0 Hz, -5 dB at 500 Hz, 1 dB at 4000 Hz and 2 dB at 22050 Hz; the
    // tolerance covers the little that one shelf still adds at the other's corner.
    const double total =
        response_db(low.data(), p.freq_hz, rate) + response_db(high.data(), p.freq_hz, rate);
    EXPECT_NEAR(total, p.want_db, 0.05) << p.freq_hz << " Hz";
  }
}

// Pinned bit patterns of a few designs, read at a glance; the design grid's checksum
// (BitIdentityTest.DesignGrid) is what catches every change in the order or rounding.
TEST(ShelfDesign, GoldenBitPatterns) {
  // The bits are compared by index, so each row must list them in the order of the coefficient
  // indices kA0 to kB2.
  struct Golden {
    ShelfKind kind;
    float freq, gain, rate;
    std::array<uint32_t, kCoefficients> bits;  // a0 a1 a2 b0 b1 b2
  };
  const Golden cases[] = {
      // The defaults at 44100 Hz first: the reference table's values, to six decimals.
      {kLowShelf,
       500,
       -10,
       44100,
       {0x3F99C375, 0xC00F73C1, 0x3F86707E, 0x3F955016, 0xC00FAC95, 0x3F8A7234}},
      {kHighShelf,
       4000,
       2,
       44100,
       {0x4034F660, 0xC0551250, 0x3F9B0315, 0x4059CC31, 0xC0890F27, 0x3FCB6F6F}},
      {kLowShelf,
       20,
       20,
       48000,
       {0x40CA98A2, 0xC14A62A4, 0x40CA2CC3, 0x40CB0D82, 0xC14A6263, 0x40C9B864}},
      {kHighShelf,
       20,
       -20,
       44100,
       {0x40002515, 0xC07FFFD4, 0x3FFFB5A7, 0x3E4D88E3, 0xBECCCC5B, 0x3E4C112D}},
      {kLowShelf,
       22050,
       -20,
       44100,
       {0x40000000, 0x40800000, 0x40000001, 0x3E4CCCCB, 0x3ECCCCCC, 0x3E4CCCCE}},
      {kHighShelf,
       22050,
       20,
       44100,
       {0x40CA62C2, 0x414A62C2, 0x40CA62C2, 0x40CA62C1, 0x414A62C2, 0x40CA62C4}},
      {kLowShelf,
       1000,
       0,
       96000,
       {0x4005EB6C, 0xC07F73AF, 0x3FF42928, 0x4005EB6C, 0xC07F73AF, 0x3FF42928}},
      {kHighShelf,
       4000,
       2,
       6000,
       {0x3F62BE05, 0x40176D71, 0x405EBDF1, 0x3F5B5C5F, 0x4006DB35, 0x40712897}},
      {kHighShelf,
       15000,
       -7.5f,
       192000,
       {0x401FBB7E, 0xC0671235, 0x3FB5EFC9, 0x3F9C0CB8, 0xBFB7882B, 0x3F057B9D}},
      {kLowShelf,
       123.456f,
       13.7f,
       11025,
       {0x40917302, 0xC10C925A, 0x408802C5, 0x40976B16, 0xC10C447D, 0x4082A669}},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(std::string(g.kind == kLowShelf ? "low " : "high ") + std::to_string(g.freq) +
                 " Hz " + std::to_string(g.gain) + " dB at " + std::to_string(g.rate));
    // The literal formulas are needed here: the rows with a corner at 22050 Hz of 44100 Hz, or at
    // 4000 Hz of 6000 Hz, lie at or above half the rate, where design_shelf would return a flat
    // stage instead of these bits.
    const Coeffs c = literal_design(g.kind, g.freq, g.gain, g.rate);
    for (int i = 0; i < kCoefficients; ++i)
      EXPECT_EQ(bits_of(c[i]), g.bits[i]) << "coefficient " << i;
  }
}

// 0 Hz, corner and half-rate gains of each stage over rates, corners and gains.
TEST(ShelfDesign, ResponseAtZeroCornerAndHalfRate) {
  const float rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
  const float corners[] = {20, 100, 500, 1000, 3000, 10000};
  const float gains[] = {-20, -12, -3, -0.5f, 0.5f, 3, 12, 20};
  for (float rate : rates)
    for (float corner : corners) {
      // Keeps the corner clear of half the rate, where a shelf has no room left to reach its gain
      // and the design turns flat, so that half the gain at the corner no longer holds. At 8000 Hz
      // the limit is 3600 Hz: the 3000 Hz corner stays and 10000 Hz is skipped.
      if (corner >= rate * 0.45f) continue;
      // Coefficient rounding to float weighs more the lower the corner lies against the rate;
      // below 20 Hz at 48 kHz the stored floats no longer hold the shelf, so it is not checked.
      const double ratio = corner / rate;
      // The limit is a ratio, not a frequency: 20 Hz is still checked at 48000 Hz, but at 96000 Hz
      // its ratio is halved and the case is skipped, while 100 Hz there stays.
      if (ratio < 20.0 / 48000.0) continue;
      // The strict tolerance starts at a ratio of about 0.0113. A 1000 Hz corner at 48000 Hz
      // (0.0208) must match within 0.02 dB, but at 96000 Hz (0.0104) it is allowed 0.6 dB.
      const double tolerance = ratio >= 500.0 / 44100.0 ? 0.02 : 0.6;
      for (float gain : gains)
        for (ShelfKind kind : {kLowShelf, kHighShelf}) {
          SCOPED_TRACE(std::to_string(rate) + " Hz, corner " + std::to_string(corner) + ", " +
                       std::to_string(gain) + " dB, " + (kind == kLowShelf ? "low" : "high"));
          const Coeffs c = design(kind, corner, gain, rate);
          const double at_zero = response_db(c.data(), 0, rate);
          const double at_half = response_db(c.data(), rate / 2, rate);
          // A low shelf shows its full gain at 0 Hz and a high shelf at half the rate; the
          // opposite end must stay at 0 dB, which the next check covers with the two values
          // swapped.
          EXPECT_NEAR(kind == kLowShelf ? at_zero : at_half, gain, tolerance);
          EXPECT_NEAR(kind == kLowShelf ? at_half : at_zero, 0.0, tolerance);
          // The corner is the point of half the gain in decibels, not the usual -3 dB point: a 12
          // dB shelf gives 6 dB here.
          EXPECT_NEAR(response_db(c.data(), corner, rate), gain / 2, tolerance);
        }
    }
}

// At 0 dB the numerator and denominator must agree, so that H(z) is 1 at every frequency. The 3999
// Hz corner at 8000 Hz lies just below half the rate; a flat stage with b0 = a0 = 1 would meet
// these checks as well.
TEST(ShelfDesign, ZeroDecibelStagesPassTheSignal) {
  for (float rate : {8000.0f, 44100.0f, 192000.0f})
    for (float corner : {20.0f, 500.0f, 3999.0f}) {
      SCOPED_TRACE(std::to_string(rate) + " / " + std::to_string(corner));
      const Coeffs high = design(kHighShelf, corner, 0.0f, rate);
      EXPECT_EQ(high[kB0], high[kA0]);
      EXPECT_EQ(high[kB1], high[kA1]);
      EXPECT_EQ(high[kB2], high[kA2]);
      const Coeffs low = design(kLowShelf, corner, 0.0f, rate);
      EXPECT_EQ(low[kB1], low[kA1]);
      EXPECT_EQ(low[kB2], low[kA2]);
      // The low shelf's b0 and a0 may round differently in the last bit, so neighbouring floats
      // are accepted. The widening to 64 bits keeps a difference of -1 from wrapping to a huge
      // unsigned number before std::abs sees it.
      EXPECT_LE(std::abs(static_cast<int64_t>(bits_of(low[kB0])) - bits_of(low[kA0])), 1);
    }
}

// With the corner at the top of the band, the whole band lies on the low shelf's side. The low
// stage therefore gives its -12 dB everywhere, and the high stage, whose shelf would begin only
// beyond the band, gives 0 dB.
TEST(ShelfDesign, CornerAtHalfRateIsFlat) {
  for (ShelfKind kind : {kLowShelf, kHighShelf}) {
    const Coeffs c = design(kind, 22050.0f, -12.0f, 44100.0f);
    const double want = kind == kLowShelf ? -12.0 : 0.0;
    for (double f : {0.0, 1000.0, 10000.0, 20000.0})
      EXPECT_NEAR(response_db(c.data(), f, 44100), want, 0.01) << f;
  }
}

// --- Instances and parameters through the loaded module ----------------------------------------

class SampleTest : public LoadedModule {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the driver is opened through the module it loads.
    LoadedModule::SetUp();
    driver_ = open_driver(0x44, 44100);
    ASSERT_NE(driver_, nullptr);
  }
  SampleState* open_sample(DriverState* driver) { return entries_.open_sample(driver, 0x5A); }
  // Returns what the entry answers: the bits of the value held before the call, or all ones for an
  // unknown token. It always passes a valid address, so the null case calls the entry directly.
  uint32_t set(SampleState* s, uint32_t token, float value) {
    return entries_.set_sample_preference(s, token, &value);
  }
  DriverState* driver_ = nullptr;
};

TEST_F(SampleTest, FreshInstanceHoldsTheDefaultsAndTheirDesign) {
  SampleState* s = open_sample(driver_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sample, 0x5Au);
  EXPECT_EQ(s->driver, driver_);
  // Attributes come back as raw float bits, not as converted integers: these four are 500, -10,
  // 4000 and 2.
  EXPECT_EQ(entries_.sample_attribute(s, 0), 0x43FA0000u);
  EXPECT_EQ(entries_.sample_attribute(s, 1), 0xC1200000u);
  EXPECT_EQ(entries_.sample_attribute(s, 2), 0x457A0000u);
  EXPECT_EQ(entries_.sample_attribute(s, 3), 0x40000000u);
  const Coeffs low = design(kLowShelf, 500, -10, 44100), high = design(kHighShelf, 4000, 2, 44100);
  for (int i = 0; i < kCoefficients; ++i) {
    EXPECT_EQ(bits_of(s->low_coeffs[i]), bits_of(low[i]));
    EXPECT_EQ(bits_of(s->high_coeffs[i]), bits_of(high[i]));
  }
  // Comparing bits demands +0.0 in each history word; a plain float comparison would let -0.0
  // pass.
  for (int c = 0; c < kChannels; ++c)
    for (int h = 0; h < kHistoryWords; ++h) {
      EXPECT_EQ(bits_of(s->low_history[c][h]), 0u);
      EXPECT_EQ(bits_of(s->high_history[c][h]), 0u);
    }
  EXPECT_EQ(entries_.close_sample(s), kResultOk);
}

// The table every parameter entry reads, against the wire values a host relies on.
TEST(ParameterTable, RowsHoldTheWireValues) {
  struct RowCase {
    uint32_t token;
    const char* name;
    const char* short_name;
    const char* unit;
    // A pointer to member, so the test can form the address of the expected field in its own state
    // and compare it with parameter_slot's answer. Two rows with swapped fields would fail even
    // though both fields are floats.
    float SampleState::*field;
    uint32_t default_bits;
    BoundRule bound;
  };
  const RowCase cases[] = {
      {0, "ShelvingEQ LowFreq", "LowFreq", "Hz", &SampleState::low_freq, 0x43FA0000u,
       kBoundFrequency},
      {1, "ShelvingEQ LowGain", "LowGain", "dB", &SampleState::low_gain, 0xC1200000u, kBoundGain},
      {2, "ShelvingEQ HighFreq", "HighFreq", "Hz", &SampleState::high_freq, 0x457A0000u,
       kBoundFrequency},
      {3, "ShelvingEQ HighGain", "HighGain", "dB", &SampleState::high_gain, 0x40000000u,
       kBoundGain},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParameterRow* row = find_parameter(c.token);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->token, c.token);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_STREQ(row->short_name, c.short_name);
    EXPECT_STREQ(row->unit, c.unit);
    SampleState state{};
    EXPECT_EQ(parameter_slot(&state, c.token), &(state.*c.field));
    EXPECT_EQ(bits_of(row->default_value), c.default_bits);
    EXPECT_EQ(row->bound, c.bound);
  }
  // A token past the table must give a null row, which callers have to check before they read it.
  EXPECT_EQ(find_parameter(kParameterCount), nullptr);
  EXPECT_EQ(find_parameter(kNoSuchToken), nullptr);
}

TEST_F(SampleTest, ClampingTable) {
  // A case carries its own rate because the upper frequency bound is half the driver's rate: 6000
  // Hz at 11025 Hz becomes 5512.5 Hz. The gain bounds stay at -20 and 20 dB. NaN goes to the lower
  // bound, 20 Hz or -20 dB, so it never reaches the design.
  struct ClampCase {
    const char* what;
    int32_t rate;
    uint32_t token;
    float in;
    float want;
  };
  // Besides being an input, infinity gives std::nextafter its direction: the closest float outside
  // a bound must already be clamped.
  const float inf = INFINITY, nan = NAN;
  const ClampCase cases[] = {
      {"freq at lower bound", 44100, 0, 20.0f, 20.0f},
      {"freq just below lower bound", 44100, 0, 19.99f, 20.0f},
      {"freq at half rate", 44100, 0, 22050.0f, 22050.0f},
      {"freq just above half rate", 44100, 2, std::nextafter(22050.0f, inf), 22050.0f},
      {"freq far above", 44100, 0, 30000.0f, 22050.0f},
      {"freq NaN", 44100, 2, nan, 20.0f},
      {"freq +inf", 44100, 2, inf, 22050.0f},
      {"freq -inf", 44100, 0, -inf, 20.0f},
      {"freq negative", 44100, 0, -500.0f, 20.0f},
      {"freq inside", 44100, 2, 12345.5f, 12345.5f},
      {"freq odd rate half", 11025, 0, 6000.0f, 5512.5f},
      {"freq 8000 half", 8000, 2, 4000.0f, 4000.0f},
      {"freq 192000 half", 192000, 0, 1e9f, 96000.0f},
      {"gain at upper bound", 44100, 1, 20.0f, 20.0f},
      {"gain at lower bound", 44100, 3, -20.0f, -20.0f},
      {"gain above", 44100, 1, 25.0f, 20.0f},
      {"gain just above", 44100, 3, std::nextafter(20.0f, inf), 20.0f},
      {"gain below", 44100, 3, -25.0f, -20.0f},
      {"gain just below", 44100, 1, std::nextafter(-20.0f, -inf), -20.0f},
      {"gain NaN", 44100, 1, nan, -20.0f},
      {"gain +inf", 44100, 3, inf, 20.0f},
      {"gain -inf", 44100, 3, -inf, -20.0f},
      {"gain zero", 44100, 1, 0.0f, 0.0f},
      {"gain negative zero keeps its sign", 44100, 1, -0.0f, -0.0f},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriverState* driver = open_driver(0x99, c.rate);
    ASSERT_NE(driver, nullptr);
    SampleState* s = open_sample(driver);
    ASSERT_NE(s, nullptr);
    const uint32_t before = entries_.sample_attribute(s, c.token);
    EXPECT_EQ(set(s, c.token, c.in), before) << "returns the previous value";
    // Bits are compared so that the negative zero case means something: -0.0 and 0.0 are equal as
    // floats but differ in the sign bit.
    EXPECT_EQ(entries_.sample_attribute(s, c.token), bits_of(c.want));
    EXPECT_EQ(entries_.error(), nullptr) << "clamping reports nothing";
    // The instance is closed before its driver, since it keeps a pointer to that driver.
    entries_.close_sample(s);
    entries_.close_driver(driver);
  }
}

TEST_F(SampleTest, LowFreqAboveHalfRateStoresHalfRate) {
  SampleState* s = open_sample(driver_);
  EXPECT_EQ(set(s, kTokenLowFreq, 30000.0f), 0x43FA0000u);
  // These bits are 22050.0. The next set must return them as the previous value, which shows that
  // the requested 30000 was not kept anywhere.
  EXPECT_EQ(entries_.sample_attribute(s, kTokenLowFreq), 0x46AC4400u);
  EXPECT_EQ(set(s, kTokenLowFreq, 1000.0f), 0x46AC4400u);
  entries_.close_sample(s);
}

TEST_F(SampleTest, EverySetRedesignsAndKeepsTheHistories) {
  SampleState* s = open_sample(driver_);
  for (int c = 0; c < kChannels; ++c)
    for (int h = 0; h < kHistoryWords; ++h) {
      // The values differ from word to word, so a swapped or cleared word shows up. For channel 1
      // and word 2 the low history holds 7.5 and the high one -8.5.
      s->low_history[c][h] = 1.5f + static_cast<float>(c * 4 + h);
      s->high_history[c][h] = -2.5f - static_cast<float>(c * 4 + h);
    }
  SampleState before = *s;
  struct Step {
    uint32_t token;
    float value;
  };
  // Each parameter is changed once and the result is checked only after the last step, so every
  // redesign has to use the values stored by earlier sets. LowFreq comes last, yet the high stage
  // must still match 8000 Hz and -4 dB.
  for (Step step : {Step{kTokenLowGain, 6.0f}, Step{kTokenHighFreq, 8000.0f},
                    Step{kTokenHighGain, -4.0f}, Step{kTokenLowFreq, 200.0f}}) {
    set(s, step.token, step.value);
  }
  const Coeffs low = design(kLowShelf, 200, 6, 44100), high = design(kHighShelf, 8000, -4, 44100);
  for (int i = 0; i < kCoefficients; ++i) {
    EXPECT_EQ(bits_of(s->low_coeffs[i]), bits_of(low[i]));
    EXPECT_EQ(bits_of(s->high_coeffs[i]), bits_of(high[i]));
  }
  EXPECT_EQ(std::memcmp(before.low_history, s->low_history, sizeof before.low_history), 0);
  EXPECT_EQ(std::memcmp(before.high_history, s->high_history, sizeof before.high_history), 0);
  EXPECT_EQ(s->driver, driver_);
  EXPECT_EQ(s->sample, 0x5Au);
  entries_.close_sample(s);
}

TEST_F(SampleTest, UnknownTokensAnswerAllOnesButStillRedesign) {
  // All ones is a NaN pattern as a float. Clamping turns NaN into a bound, so a stored parameter
  // cannot hold it and the answer cannot be mistaken for a previous value.
  SampleState* s = open_sample(driver_);
  // Spoil the coefficients: an unknown token still redesigns them from the parameters.
  const SampleState before = *s;
  // The copy was taken before this, so the comparison of the whole record in the loop passes only
  // if the first unknown set has rebuilt the low stage. It also shows that the value 1.0 was
  // stored nowhere.
  for (float& c : s->low_coeffs) c = 0.0f;
  for (uint32_t token : {4u, 5u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(entries_.sample_attribute(s, token), 0xFFFFFFFFu);
    EXPECT_EQ(set(s, token, 1.0f), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0) << "parameters unchanged, design restored";
  }
  EXPECT_EQ(entries_.set_sample_preference(s, 4, nullptr), 0xFFFFFFFFu) << "value not read";
  entries_.close_sample(s);
}

TEST_F(SampleTest, SettingTheSameValueGivesTheSameDesign) {
  SampleState* s = open_sample(driver_);
  const SampleState before = *s;
  EXPECT_EQ(set(s, kTokenHighGain, 2.0f), 0x40000000u);
  // The whole record is compared, not only the coefficients, so a set that changes nothing must
  // leave no other trace in the instance either.
  EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0);
  entries_.close_sample(s);
}

TEST_F(SampleTest, DefaultHighFreqAboveHalfALowRateIsKept) {
  // Half of this rate is 3000 Hz, below the default HighFreq of 4000 Hz. Opening copies the
  // defaults unclamped; only a set applies the bound.
  DriverState* slow = open_driver(0x60, 6000);
  SampleState* s = open_sample(slow);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(entries_.sample_attribute(s, kTokenHighFreq), 0x457A0000u);
  // The corner is two thirds of the rate, so both sides hold the flat limiting stage here,
  // although the parameter still reads 4000.
  const Coeffs high = design(kHighShelf, 4000, 2, 6000);
  for (int i = 0; i < kCoefficients; ++i) EXPECT_EQ(bits_of(s->high_coeffs[i]), bits_of(high[i]));
  // The first set of HighFreq clamps it to half the rate.
  EXPECT_EQ(set(s, kTokenHighFreq, 4000.0f), 0x457A0000u);
  EXPECT_EQ(entries_.sample_attribute(s, kTokenHighFreq), bits_of(3000.0f));
  entries_.close_sample(s);
  entries_.close_driver(slow);
}

TEST_F(SampleTest, RefusedRecordReportsOutOfMemoryAndLeaksNothing) {
  // Counted with the driver already open, so the later comparison covers only what the refused
  // open leaves behind.
  const int64_t live = live_blocks_since_start();
  // Makes the next allocation fail, once: the open further down succeeds without any reset.
  zax_alloc_fail_nth(1);
  EXPECT_EQ(open_sample(driver_), nullptr);
  ASSERT_NE(entries_.error(), nullptr);
  EXPECT_STREQ(entries_.error(), "Out of memory");
  EXPECT_EQ(live_blocks_since_start(), live);
  SampleState* s = open_sample(driver_);
  ASSERT_NE(s, nullptr) << "the next open succeeds";
  // The instance is requested as one block of exactly the record's size, with nothing allocated
  // after it during the open.
  EXPECT_EQ(zax_alloc_stats().last_request_bytes, sizeof(SampleState));
  entries_.close_sample(s);
  entries_.close_driver(driver_);
  EXPECT_EQ(live_blocks_since_start(), 1) << "only the scratch buffer stays";
  // This test has closed the shared driver itself, so the pointer is cleared to keep it from being
  // used again.
  driver_ = nullptr;
}
