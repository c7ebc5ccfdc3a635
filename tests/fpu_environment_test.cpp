// The host's floating-point environment across the module's entries: a host that cut the x87
// precision to 24 bits, or set another rounding mode or flush-to-zero (MXCSR, or FPCR on 64-bit
// ARM), gets the same coefficients as one at the default, and every entry hands back the x87
// control word and the MXCSR or FPCR controls as it found them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "shelving/sample_state.h"
#include "support/float_control.h"
#include "support/loaded_module.h"

#if defined(__i386__) || defined(__x86_64__)
#define SHELVING_EQ_TEST_X86 1
#endif
#if defined(SHELVING_EQ_TEST_X86) || defined(__aarch64__)
#define SHELVING_EQ_TEST_FLOAT_CONTROL 1
#endif

namespace {

#if defined(SHELVING_EQ_TEST_FLOAT_CONTROL)

#if defined(SHELVING_EQ_TEST_X86)
uint16_t x87_control() {
  uint16_t word;
  __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
  return word;
}

void set_x87_control(uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word) : "memory"); }

constexpr uint16_t kPrecisionMask = 0x0300;
constexpr uint16_t kPrecision24 = 0x0000;

// MXCSR as a host may leave it: each rounding mode, flush-to-zero and denormals-are-zero, all
// exceptions masked.
constexpr uint64_t kHostControls[] = {0x3F80, 0x5F80, 0x7F80, 0x9F80, 0x1FC0, 0xFFC0};
// Round toward zero, the rest at the default.
constexpr uint64_t kTowardZero = 0x7F80;
// The rates' cases: the default, each rounding mode, and toward zero with FTZ and DAZ.
constexpr uint64_t kRateControls[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80, 0xFFC0};
#else
// A stand-in for the precision tests: there is no x87 here.
uint16_t x87_control() { return 0; }
void set_x87_control(uint16_t) {}

// FPCR as a host may leave it: each rounding mode (bits 22-23: up, down, toward zero), FZ (bit
// 24), and toward zero with FZ and default NaN (bit 25).
constexpr uint64_t kHostControls[] = {1u << 22, 2u << 22, 3u << 22, 1u << 24, 7u << 22, 15u << 22};
constexpr uint64_t kTowardZero = 3u << 22;
constexpr uint64_t kRateControls[] = {0, 1u << 22, 2u << 22, 3u << 22, 7u << 22};
#endif

// Exception flags are status, raised by any arithmetic; only the control bits must come back.
uint64_t mxcsr_controls() { return float_control() & kFloatControls; }

// Restores the test process's own environment whatever a case leaves behind.
class FpuEnvironmentTest : public LoadedModule {
 protected:
  void SetUp() override {
    saved_x87_ = x87_control();
    saved_mxcsr_ = float_control();
    LoadedModule::SetUp();
  }
  void TearDown() override {
    set_x87_control(saved_x87_);
    set_float_control(saved_mxcsr_);
    LoadedModule::TearDown();
  }

  uint16_t saved_x87_ = 0;
  uint64_t saved_mxcsr_ = 0;
};

struct Design {
  float low[kCoefficients];
  float high[kCoefficients];
};

Design design_of(const SampleState* state) {
  Design d;
  std::memcpy(d.low, state->low_coeffs, sizeof d.low);
  std::memcpy(d.high, state->high_coeffs, sizeof d.high);
  return d;
}

struct Parameters {
  float low_freq, low_gain, high_freq, high_gain;
  int32_t rate;
};

const Parameters kParameterSets[] = {
    {500.0f, -10.0f, 4000.0f, 2.0f, 44100},
    {20.0f, -20.0f, 24000.0f, 20.0f, 48000},
    {20.0f, 20.0f, 20.0f, -20.0f, 8000},
    {4000.0f, 0.0f, 11025.0f, 0.0f, 22050},
    {1234.5f, 7.25f, 9876.5f, -13.5f, 96000},
    {96000.0f, 19.9f, 50.0f, -0.1f, 192000},
    {73622.5156f, -19.3557892f, 30.0f, 1.0f, 175061},
};

Design designed(const ModuleEntries& entries, DriverState* driver, const Parameters& p) {
  SampleState* state = entries.open_sample(driver, 1);
  EXPECT_NE(state, nullptr);
  if (state == nullptr) return {};
  entries.set_sample_preference(state, 0, &p.low_freq);
  entries.set_sample_preference(state, 1, &p.low_gain);
  entries.set_sample_preference(state, 2, &p.high_freq);
  entries.set_sample_preference(state, 3, &p.high_gain);
  const Design result = design_of(state);
  entries.close_sample(state);
  return result;
}

#if defined(SHELVING_EQ_TEST_X86)
TEST_F(FpuEnvironmentTest, DesignIgnoresTheHostsX87Precision) {
  for (const Parameters& p : kParameterSets) {
    SCOPED_TRACE(testing::Message() << p.low_freq << " " << p.low_gain << " " << p.high_freq << " "
                                    << p.high_gain << " at " << p.rate);
    DriverState* driver = open_driver(1, p.rate);
    ASSERT_NE(driver, nullptr);
    const Design reference = designed(entries_, driver, p);
    for (uint16_t precision : {kPrecision24, uint16_t{0x0200}, uint16_t{0x0300}}) {
      SCOPED_TRACE(precision);
      const uint16_t host = static_cast<uint16_t>((saved_x87_ & ~kPrecisionMask) | precision);
      set_x87_control(host);
      const Design at_host = designed(entries_, driver, p);
      EXPECT_EQ(x87_control(), host);
      set_x87_control(saved_x87_);
      EXPECT_EQ(std::memcmp(&reference, &at_host, sizeof reference), 0);
    }
    entries_.close_driver(driver);
  }
}

#endif

TEST_F(FpuEnvironmentTest, DesignIgnoresTheHostsMxcsrOrFpcr) {
  std::vector<Parameters> sets(std::begin(kParameterSets), std::end(kParameterSets));
  sets.push_back({500.0f, 1e-40f, 4000.0f, -1e-41f, 44100});  // denormal gains: DAZ would zero them
  sets.push_back({22050.0f, -7.0f, 40.0f, 3.0f, 44100});      // a limit stage and a stable one
  sets.push_back({500.0f, -10.0f, 4000.0f, 2.0f, 6000});
  for (const Parameters& p : sets) {
    SCOPED_TRACE(testing::Message() << p.low_freq << " " << p.low_gain << " " << p.high_freq << " "
                                    << p.high_gain << " at " << p.rate);
    DriverState* driver = open_driver(1, p.rate);
    ASSERT_NE(driver, nullptr);
    const Design reference = designed(entries_, driver, p);
    for (uint64_t mxcsr : kHostControls) {
      SCOPED_TRACE(testing::Message() << std::hex << "controls 0x" << mxcsr);
      set_float_control(mxcsr);
      const uint64_t host = mxcsr_controls();  // what the processor kept (memcheck drops FTZ/DAZ)
      const Design at_host = designed(entries_, driver, p);
      EXPECT_EQ(mxcsr_controls(), host);
      set_float_control(saved_mxcsr_);
      EXPECT_EQ(std::memcmp(&reference, &at_host, sizeof reference), 0);
    }
    entries_.close_driver(driver);
  }
}

// Opened under round-toward-zero, the 48000 Hz defaults once came out a float ulp or two low.
TEST_F(FpuEnvironmentTest, DefaultsOpenedUnderRoundTowardZero) {
  set_float_control(kTowardZero);
  DriverState* driver = open_driver(2, 48000);
  SampleState* state = entries_.open_sample(driver, 1);
  set_float_control(saved_mxcsr_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(bits_of(state->low_coeffs[kA0]), 0x3F98F51Fu);
  entries_.close_sample(state);
  entries_.close_driver(driver);
}

// The host's integer rate becomes the nearest float, ties to even, whatever the rounding mode.
TEST_F(FpuEnvironmentTest, RatesConvertToTheNearestFloat) {
  struct Case {
    int32_t rate;
    uint32_t bits;
  };
  const Case cases[] = {
      {44100, 0x472C4400},       // exact
      {16777217, 0x4B800000},    // tie: down to 16777216
      {16777219, 0x4B800002},    // tie: up to 16777220
      {33554433, 0x4C000000},    // a quarter past: 33554432
      {33554435, 0x4C000001},    // three quarters: 33554436
      {2147483583, 0x4EFFFFFF},  // just below the tie: 2147483520
      {2147483584, 0x4F000000},  // tie: up to 2^31, the even one
      {2147483647, 0x4F000000},  // INT32_MAX: 2^31
  };
  for (uint64_t mxcsr : kRateControls) {
    SCOPED_TRACE(testing::Message() << std::hex << "controls 0x" << mxcsr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rate);
      set_float_control(mxcsr);
      const uint64_t host = mxcsr_controls();
      DriverState* driver = open_driver(3, c.rate);
      EXPECT_EQ(mxcsr_controls(), host);
      set_float_control(saved_mxcsr_);
      ASSERT_NE(driver, nullptr);
      EXPECT_EQ(bits_of(driver->output_rate), c.bits);
      entries_.close_driver(driver);
    }
  }
}

// A merge that writes a few words, as the host's would.
void ZAX_CALL ramp_merge(HostWord, HostWord, HostWord, int32_t** cursor, void* end, HostWord,
                         HostWord, HostWord, HostWord, HostWord, uint32_t, uint32_t) {
  int32_t* out = *cursor;
  for (int32_t value = 1000; out + 1 <= static_cast<int32_t*>(end) && value < 9000; value += 1000)
    *out++ = value * 37;
  *cursor = out;
}

TEST_F(FpuEnvironmentTest, EveryEntryHandsBackTheHostsControls) {
  struct HostEnvironment {
    uint16_t x87;
    uint64_t mxcsr;
  };
#if defined(SHELVING_EQ_TEST_X86)
  // 24-bit and 64-bit precision, rounding up or toward zero, some exceptions unmasked on the x87
  // side only (where no module arithmetic runs), flush-to-zero and denormals-are-zero.
  const HostEnvironment environments[] = {
      {0x007F, 0x1F80}, {0x0B7F, 0x5F80}, {0x0F7F, 0x7F80}, {0x0372, 0x9FC0}, {0x027F, 0x1F80},
  };
#else
  // FPCR: up, down, toward zero with FZ, FZ with default NaN, and the default.
  const HostEnvironment environments[] = {
      {0, 1u << 22}, {0, 2u << 22}, {0, 7u << 22}, {0, 3u << 24}, {0, 0},
  };
#endif
  const MixerRecord mixer{0, ramp_merge};
  for (const HostEnvironment& env : environments) {
    SCOPED_TRACE(testing::Message() << std::hex << "x87 0x" << env.x87 << " mxcsr 0x" << env.mxcsr);
    set_x87_control(env.x87);
    set_float_control(env.mxcsr);
    const uint16_t x87 = x87_control();
    const uint64_t mxcsr = mxcsr_controls();
    auto check = [&](const char* entry) {
      EXPECT_EQ(x87_control(), x87) << entry;
      EXPECT_EQ(mxcsr_controls(), mxcsr) << entry;
    };

    entries_.startup();
    check("FLT_startup");
    entries_.error();
    check("FLT_error");
    zax_set_driver_rate(7, 44100);
    DriverState* driver = entries_.open_driver(7, 0, 0);
    check("FLT_open_driver");
    ASSERT_NE(driver, nullptr);
    entries_.premix(0);
    check("FLT_premix_process");
    entries_.query_attribute(-100);
    check("PROVIDER_query_attribute");
    entries_.set_provider_preference(0, nullptr);
    check("FLT_set_provider_preference");
    SampleState* state = entries_.open_sample(driver, 1);
    check("FLTSMP_open_sample");
    ASSERT_NE(state, nullptr);
    const float value = 1234.5f;
    entries_.set_sample_preference(state, 0, &value);
    check("FLTSMP_set_sample_preference");
    entries_.sample_attribute(state, 0);
    check("FLTSMP_sample_attribute");
    std::vector<int32_t> build(64, 5);
    for (uint32_t operation : {0u, 1u}) {
      int32_t* cursor = build.data();
      entries_.sample_process(state, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0, 0, 0, 0,
                              0, &mixer, operation);
      check("FLTSMP_sample_process");
    }
    entries_.postmix(0);
    check("FLT_postmix_process");
    entries_.close_sample(state);
    check("FLTSMP_close_sample");
    entries_.close_driver(driver);
    check("FLT_close_driver");
    entries_.shutdown();
    check("FLT_shutdown");
    entries_.shutdown();
    check("FLT_shutdown");

    // Detach and attach run through the operating system's loader.
    zax_unload_provider(provider_);
    check("detach");
    char message[512] = "";
    provider_ = zax_load_provider(module_path().c_str(), message, sizeof message);
    check("attach");
    ASSERT_NE(provider_, 0u) << message;
    entries_ = find_entries(provider_);

    set_x87_control(saved_x87_);
    set_float_control(saved_mxcsr_);
  }
}

#else

TEST(FpuEnvironmentTest, NeedsAnX86OrArmProcessor) {
  GTEST_SKIP() << "the control register is known here for x86 (MXCSR) and 64-bit ARM (FPCR) only";
}

#endif

}  // namespace
