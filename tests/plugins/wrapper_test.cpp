// The wrapper on its own and the built plug-ins loaded in-process: the mapping, blocks of every
// size, control changes, clamping, and instances on several threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "module_reference.h"
#include "plugin_loader.h"
#include "plugins/common/plugin_instance.h"
#include "shelving/float_bits.h"
#include "shelving/word_conversions.h"
#include "test_signal.h"
#include "tests/support/float_control.h"
#include "tests/support/test_values.h"

// Counts the C allocator's calls made while counting is on, the plug-in's included: the
// executable's malloc takes the place of the C library's for every library in the process.
// Sanitizers bring allocators of their own, so there the count is not taken.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SHELVING_EQ_TSAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(SHELVING_EQ_TSAN_BUILD)
// Set to 0, the four allocator functions below drop out of the build and RunAllocatesNothing
// reports itself as skipped.
#define SHELVING_EQ_COUNT_ALLOCATIONS 0
#else
#define SHELVING_EQ_COUNT_ALLOCATIONS 1
// Both counters have constant initialisers, so they are valid before any constructor runs. That
// matters because malloc is called during start-up, well before the tests begin. They are atomic
// because a thread may allocate while another reads them.
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
// These are glibc's own entry points. Forwarding to them avoids calling the replacement again from
// inside itself, and since free is not replaced, each block still has to come from the heap that
// free belongs to.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// The body must not allocate, or it would call itself. C++ new normally ends in malloc as well, so
// growth of a vector or string inside a plug-in is counted along with direct C calls.
extern "C" void* malloc(size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_calloc(count, size);
}
// A realloc counts as one allocation even when the block stays where it is, so growing a buffer in
// place would fail the test too.
extern "C" void* realloc(void* block, size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_realloc(block, size);
}
#endif

namespace {

using shelving_plugin::PluginInstance;

// The value is 2^-23, a power of two, so products such as 1.5f * kUnit are exact and the ties in
// the tables are true ties.
constexpr float kUnit = 1.0f / 8388608.0f;  // one mix word

// The rounding mode and the denormal controls (MXCSR's FTZ and DAZ, FPCR's FZ) a host may set.
struct MxcsrSetting {
  const char* name;
  // One of the FE_ constants, passed to fesetround.
  int rounding;
  // Bits to switch on. ScopedMxcsr first clears both denormal bits, so 0 means that denormals are
  // handled in full whatever the thread had before.
  uint64_t denormal_bits;
};
const MxcsrSetting kMxcsrSettings[] = {
    {"nearest", FE_TONEAREST, 0},
    {"down", FE_DOWNWARD, 0},
    {"up", FE_UPWARD, 0},
    {"toward zero", FE_TOWARDZERO, 0},
    {"nearest, FTZ and DAZ", FE_TONEAREST, kFlushToZero | kDenormalsAreZero},
};

// Sets the calling thread's floating-point mode for one scope and puts the old one back at its
// end. The mode belongs to a thread, so threads that are already running are not affected. Without
// the restoring destructor, a test would pass its rounding mode on to the tests after it.
class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(const MxcsrSetting& setting)
      : saved_(float_control()), saved_rounding_(std::fegetround()) {
    // The whole control word is written first and the rounding mode second. On x86 the rounding
    // bits sit in the same register, so the opposite order would overwrite the new rounding mode
    // with the saved one.
    set_float_control((saved_ & ~(kFlushToZero | kDenormalsAreZero)) | setting.denormal_bits);
    std::fesetround(setting.rounding);
  }
  ~ScopedMxcsr() {
    // fesetround can hold state outside the saved word (on x86 also the x87 unit's mode), so the
    // rounding is restored through it as well as through the word.
    std::fesetround(saved_rounding_);
    set_float_control(saved_);
  }

 private:
  uint64_t saved_;
  int saved_rounding_;
};

TEST(PluginMapping, FloatsBecomeWordsToNearestTiesToEvenInEveryMode) {
  // The table is built before any mode is set, so its inputs are the same for all settings. Worked
  // value: 0.1f * 2^23 is 838860.8125, so the word is 838861, while a conversion that followed the
  // thread's mode would give 838860 when rounding down.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    int32_t word;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {0.5f * kUnit, 0},  // ties go to the even word
      {1.5f * kUnit, 2},
      {2.5f * kUnit, 2},
      {-0.5f * kUnit, 0},
      {-1.5f * kUnit, -2},
      {-2.5f * kUnit, -2},
      {std::nextafter(0.5f * kUnit, 1.0f), 1},
      {std::nextafter(-0.5f * kUnit, -1.0f), -1},
      {0.1f, 838861},
      {1.0f, 8388608},
      {-1.0f, -8388608},
      {255.99998f, 2147483520},  // the largest float below 256
      {256.0f, INT32_MAX},       // 2^31: saturated
      {-256.0f, INT32_MIN},      // -2^31 exactly: representable
      {-300.0f, INT32_MIN},
      {1e30f, INT32_MAX},
      {inf, INT32_MAX},
      {-inf, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::denorm_min(), 0},
      {FLT_MIN, 0},
  };
  for (const auto& setting : kMxcsrSettings) {
    // Rounding up is the hard mode for the smallest inputs: denorm_min and FLT_MIN would become 1
    // instead of 0 if the thread's mode leaked into the mapping.
    ScopedMxcsr mode(setting);
    for (const auto& c : cases) {
      EXPECT_EQ(word_of_sample(c.x), c.word) << setting.name << ", x = " << c.x;
      // The reference mapping is held to the same table, so an error shared by it and the plug-in
      // cannot hide in the comparisons of whole signals.
      EXPECT_EQ(reference_word(c.x), c.word) << "reference, x = " << c.x;
      // The double form needs somewhere to report overflow. The flag's value is left unchecked
      // here; the test of doubles covers it. Float to double is exact, so the same word is
      // expected.
      bool beyond = true;
      EXPECT_EQ(word_of_sample(static_cast<double>(c.x), &beyond), c.word)
          << "double, " << setting.name << ", x = " << c.x;
    }
  }
}

#if defined(SHELVING_EQ_SSE2)
// Each packed conversion gives, lane by lane, the words and floats of its scalar form, in every
// mode; on a thread that rounds to nearest the plug-ins' shortcut (the converting instruction on
// the scaled value) gives the words of the exact rounding.
TEST(PluginMapping, PackedConversionsMatchTheirScalarFormsInEveryMode) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The small values are samples, where 1.0 is 2^23 words. The last six are on the scale of words,
  // as filter outputs are: 2.5 and -3.5 are ties, 2147483520 is the largest float below 2^31, and
  // 2147483648 lies just past the range. The literal 16777217.0f itself becomes 16777216, as a
  // float has 24 significant bits.
  const float inputs[] = {0.0f,
                          -0.0f,
                          0.5f * kUnit,
                          1.5f * kUnit,
                          -2.5f * kUnit,
                          std::nextafter(0.5f * kUnit, 1.0f),
                          0.1f,
                          -0.7f,
                          1.0f,
                          255.99998f,
                          256.0f,
                          -256.0f,
                          -300.0f,
                          1e30f,
                          inf,
                          -inf,
                          nan,
                          -nan,
                          std::numeric_limits<float>::denorm_min(),
                          FLT_MIN,
                          2.5f,
                          -3.5f,
                          2147483520.0f,
                          -2147483648.0f,
                          2147483648.0f,
                          16777217.0f};
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold, so its conversion has to
  // round and shows whether packed and scalar forms round alike.
  const int32_t words[] = {0, 1, -1, 8388608, -8388608, 16777217, -16777217, INT32_MAX, INT32_MIN};
  // Copies the four lanes out for a plain loop. The unaligned store is needed because the array
  // promises just the alignment of int32_t.
  const auto lanes = [](__m128i v) {
    std::array<int32_t, 4> out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), v);
    return out;
  };
  for (const auto& setting : kMxcsrSettings) {
    ScopedMxcsr mode(setting);
    for (const float x : inputs) {
      // All four lanes hold the same value, so one scalar result serves for each lane and a lane
      // treated differently shows up.
      const __m128 four = _mm_set1_ps(x);
      for (const int32_t word : lanes(words_of_samples(four)))
        EXPECT_EQ(word, word_of_sample(x)) << setting.name << ", sample " << x;
      // This conversion follows the thread's rounding mode, so the expected word has to be
      // computed inside the same scope: 2.5 gives 2 in nearest and 3 when rounding up.
      for (const int32_t word : lanes(words_in_thread_mode(four)))
        EXPECT_EQ(word, word_in_thread_mode(x)) << setting.name << ", filter output " << x;
      // The shortcut equals the exact mapping just where the thread rounds to nearest. The
      // condition holds for two settings, so it is also tried with denormals flushed to zero.
      if (setting.rounding == FE_TONEAREST) {
        const __m128 scaled = _mm_mul_ps(four, _mm_set1_ps(kMixWordScale));
        for (const int32_t word : lanes(words_in_thread_mode(scaled)))
          EXPECT_EQ(word, word_of_sample(x)) << setting.name << ", shortcut " << x;
      }
    }
    // Here the comparison is of bits, not values, so that a zero of the wrong sign would count as
    // a difference.
    for (const int32_t word : words) {
      std::array<float, 4> out;
      _mm_storeu_ps(out.data(), samples_of_words(_mm_set1_epi32(word)));
      for (const float sample : out)
        EXPECT_EQ(bits_of(sample), bits_of(sample_of_word(word))) << setting.name << ", " << word;
    }
  }
}
#endif

// The tool's input is doubles: ties and the edges of the word range between floats' grid.
TEST(PluginMapping, DoublesBecomeWordsToNearestTiesToEvenInEveryMode) {
  // Doubles have bits to spare beyond the 32 of a word, so ties exist even next to the ends of the
  // range, where neighbouring floats are 128 words apart.
  const double unit = 1.0 / kMixFullScale;
  const struct {
    double x;
    int32_t word;
    // True when the value, after rounding, lies outside the 32-bit range. So -2147483648.5 is not
    // beyond, as it rounds to -2^31, while -2147483648.75 rounds to -2147483649 and is. NaN
    // becomes 0 and does not count as beyond.
    bool beyond;
  } cases[] = {
      {0.5 * unit, 0, false},
      {1.5 * unit, 2, false},
      {-2.5 * unit, -2, false},
      {(8388607.0 + 0.5) * unit, 8388608, false},
      {(2147483646.0 + 0.5) * unit, 2147483646, false},
      {2147483647.0 * unit, INT32_MAX, false},
      {(2147483647.0 + 0.5) * unit, INT32_MAX, true},    // the tie rounds to 2^31
      {(-2147483648.0 - 0.5) * unit, INT32_MIN, false},  // the tie rounds to -2^31, in range
      {(-2147483648.0 - 0.75) * unit, INT32_MIN, true},
      {1e300, INT32_MAX, true},
      {-std::numeric_limits<double>::infinity(), INT32_MIN, true},
      {std::numeric_limits<double>::quiet_NaN(), 0, false},
      {std::numeric_limits<double>::denorm_min(), 0, false},
  };
  for (const auto& setting : kMxcsrSettings) {
    ScopedMxcsr mode(setting);
    for (const auto& c : cases) {
      // The flag starts as the opposite of what is expected, so a conversion that leaves it
      // unwritten fails.
      bool beyond = !c.beyond;
      EXPECT_EQ(word_of_sample(c.x, &beyond), c.word) << setting.name << ", x = " << c.x;
      EXPECT_EQ(beyond, c.beyond) << setting.name << ", x = " << c.x;
    }
  }
}

// The largest word rounds up to 2^31 as a float and so becomes exactly 256.0, just past the
// positive range. Mapped back, 256.0 saturates to INT32_MAX again.
TEST(PluginMapping, WordsBecomeFloatsTimesTwoToTheMinus23) {
  EXPECT_EQ(sample_of_word(0), 0.0f);
  EXPECT_EQ(sample_of_word(8388608), 1.0f);
  EXPECT_EQ(sample_of_word(-1), -kUnit);
  EXPECT_EQ(sample_of_word(16777217), 2.0f);  // (float) rounds to 24 bits
  EXPECT_EQ(sample_of_word(INT32_MAX), 256.0f);
  EXPECT_EQ(sample_of_word(INT32_MIN), -256.0f);
}

// Instances come from create_instance as raw owning pointers and must go back through
// destroy_instance. unique_ptr skips the deleter for null, so a refused creation needs no special
// care.
struct InstanceDeleter {
  void operator()(PluginInstance* instance) const { shelving_plugin::destroy_instance(instance); }
};
using InstancePtr = std::unique_ptr<PluginInstance, InstanceDeleter>;

// Runs interleaved samples through an instance in blocks (cycled), controls fixed.
std::vector<float> run_instance(PluginInstance* instance, const std::vector<float>& samples,
                                int channels, const Controls& c,
                                const std::vector<uint32_t>& blocks) {
  // The number of samples must be a multiple of channels, and channels must be 1 or 2 because
  // there are two planes.
  const size_t frames = samples.size() / static_cast<size_t>(channels);
  std::vector<float> planes[2] = {std::vector<float>(frames), std::vector<float>(frames)};
  for (size_t i = 0; i < samples.size(); ++i) {
    // Sample i goes to plane i % channels at frame i / channels: in stereo, sample 5 is frame 2 of
    // the right channel. The loop at the end inverts this.
    planes[i % static_cast<size_t>(channels)][i / static_cast<size_t>(channels)] = samples[i];
  }
  // The order is that of the control ports: low frequency, low gain, high frequency, high gain.
  const float values[4] = {c.low_freq, c.low_gain, c.high_freq, c.high_gain};
  size_t done = 0;
  // The list of blocks starts again when used up. A 0 in it makes a call with no frames and leaves
  // done where it was, so the list needs at least one length above 0 or the loop would not end.
  for (size_t b = 0; done < frames; ++b) {
    // The last block is cut to what remains: 3000 frames in blocks of 512 give five full blocks
    // and one of 440.
    const auto n =
        static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], frames - done));
    const float* in[2] = {planes[0].data() + done, planes[1].data() + done};
    float* out[2] = {planes[0].data() + done, planes[1].data() + done};  // in place
    // Controls are applied before each block, as a host would do it, so repeating the same values
    // must leave the signal undisturbed. The instance is not reset here, which lets a caller
    // continue one signal over several calls.
    shelving_plugin::apply_controls(instance, values);
    shelving_plugin::process(instance, in, out, n);
    done += n;
  }
  std::vector<float> result(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    result[i] = planes[i % static_cast<size_t>(channels)][i / static_cast<size_t>(channels)];
  }
  return result;
}

struct BlockCase {
  // Printed on failure to tell which case broke.
  const char* name;
  int channels;
  float rate;
  Controls controls;
  // Counted per channel, as are the block lengths: a stereo case has twice as many samples.
  size_t frames;
  std::vector<uint32_t> blocks;
};

// Every block longer than this goes through filter_span in several pieces: stereo frames take
// two words each.
constexpr uint32_t kPiece = shelving_plugin::kPieceWords;

TEST(PluginInstance, AnyBlockLengthGivesTheModulesOutput) {
  const BlockCase cases[] = {
      {"mono, one frame at a time", 1, 44100.0f, {}, 3000, {1}},
      {"mono, odd blocks and empty ones",
       1,
       48000.0f,
       {100.0f, 12.0f, 8000.0f, -6.0f},
       20000,
       {0, 7, 4093, 0, 1, 128}},
      {"mono, blocks beyond one piece",
       1,
       96000.0f,
       {20.0f, -20.0f, 20000.0f, 20.0f},
       400000,
       {128001, 300000}},
      {"stereo, one frame at a time", 2, 44100.0f, {}, 3000, {1}},
      {"stereo, odd blocks and empty ones",
       2,
       768000.0f,
       {1000.0f, 20.0f, 1000.0f, -20.0f},
       20000,
       {0, 3, 5, 4096, 0, 2}},
      {"stereo, blocks beyond one piece",
       2,
       22050.0f,
       {300.0f, 6.0f, 5000.0f, 3.0f},
       200000,
       {64001, 128000, 7}},
      // A block ends one word before, on and after a piece's end, and pieces end inside blocks.
      {"mono, blocks on and around the piece's length",
       1,
       44100.0f,
       {100.0f, 6.0f, 8000.0f, -6.0f},
       7 * size_t{kPiece} + 5,
       {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 1, 3}},
      {"stereo, blocks on and around the piece's length",
       2,
       48000.0f,
       {100.0f, 6.0f, 8000.0f, -6.0f},
       7 * size_t{kPiece / 2} + 5,
       {kPiece / 2 - 1, kPiece / 2, kPiece / 2 + 1, kPiece + 1, 3}},
  };
  // In the mono case around the piece's length k, the five blocks cover 5k + 4 of the 7k + 5
  // frames. The second round then gives k - 1, k and a final block cut from k + 1 to 2.
  for (const auto& c : cases) {
    const std::vector<float> input = test_signal(c.frames, c.channels, 0.7f);
    InstancePtr instance(shelving_plugin::create_instance(c.rate, c.channels == 2));
    ASSERT_NE(instance, nullptr) << c.name;
    const std::vector<float> got =
        run_instance(instance.get(), input, c.channels, c.controls, c.blocks);
    const std::vector<float> want = module_output(input, c.channels, c.rate, c.controls);
    // first_difference gives an index, or -1 when the two signals agree.
    EXPECT_EQ(first_difference(got, want), -1) << c.name;
  }
}

// The conversions take another path in round to nearest; both must give the module's words.
TEST(PluginInstance, EveryRoundingModeGivesTheModulesOutputInThatMode) {
  // The mode is set before the instance is created and still holds while the reference runs, so
  // coefficient design and filtering happen in the same mode on both sides.
  const Controls controls{150.0f, 9.0f, 7000.0f, -4.0f};
  for (int channels : {1, 2}) {
    std::vector<float> input = test_signal(3001, channels, 0.9f);
    // In stereo these two land in different channels, sample 5 on the right and 6 on the left. The
    // mapping turns 300 into INT32_MAX and NaN into 0, so neither infinity nor NaN reaches the
    // words.
    input[5] = 300.0f;  // saturates
    input[6] = std::numeric_limits<float>::quiet_NaN();
    for (const auto& setting : kMxcsrSettings) {
      ScopedMxcsr mode(setting);
      // A new instance for each mode starts with no past signal, so one mode's output cannot
      // affect the next.
      InstancePtr instance(shelving_plugin::create_instance(44100.0, channels == 2));
      const std::vector<float> got =
          run_instance(instance.get(), input, channels, controls, {1000});
      const std::vector<float> want = module_output(input, channels, 44100.0f, controls);
      EXPECT_EQ(first_difference(got, want), -1) << setting.name << ", channels " << channels;
    }
  }
}

TEST(PluginInstance, AControlChangeAppliesFromTheNextBlockOnTheSameHistories) {
  const Controls first{200.0f, -8.0f, 6000.0f, 4.0f};
  const Controls second{900.0f, 10.0f, 2500.0f, -12.0f};
  const std::vector<float> input = test_signal(5000, 2, 0.5f);
  // The cut is at frame 1234, which is 2 * 1234 interleaved samples. With blocks of 100, the first
  // part ends in a short block of 34, so the change does not fall on a multiple of the block
  // length.
  const std::vector<float> head(input.begin(), input.begin() + 2 * 1234);
  const std::vector<float> tail(input.begin() + 2 * 1234, input.end());

  InstancePtr instance(shelving_plugin::create_instance(44100.0, true));
  std::vector<float> got = run_instance(instance.get(), head, 2, first, {100});
  // The same instance goes on with new controls. If the change cleared the histories, or took
  // effect a block late, the tail would differ from the reference, which also keeps its state
  // across set.
  const std::vector<float> got_tail = run_instance(instance.get(), tail, 2, second, {100});
  got.insert(got.end(), got_tail.begin(), got_tail.end());

  ModuleFilter module(44100.0f, first);
  std::vector<float> want = module.run(head, 2);
  module.set(second);
  const std::vector<float> want_tail = module.run(tail, 2);
  want.insert(want.end(), want_tail.begin(), want_tail.end());
  EXPECT_EQ(first_difference(got, want), -1);
}

TEST(PluginInstance, ControlsAreClampedAtTheInstancesRate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  InstancePtr instance(shelving_plugin::create_instance(32000.0, false));
  // Each value breaks a different rule: 5 Hz is under the lower limit of 20, a NaN gain falls to
  // the lower limit of -20, 20000 Hz exceeds half the rate of 32000, and a gain of 40 is over 20.
  const float values[4] = {5.0f, nan, 20000.0f, 40.0f};
  shelving_plugin::apply_controls(instance.get(), values);
  const SampleState& s = instance->state;
  EXPECT_EQ(s.low_freq, 20.0f);
  EXPECT_EQ(s.low_gain, -20.0f);
  EXPECT_EQ(s.high_freq, 16000.0f);
  EXPECT_EQ(s.high_gain, 20.0f);
  // The reference is designed from values already in range. Equal coefficient bytes show that the
  // clamped values, not the raw ones, went into the design.
  const ModuleFilter module(32000.0f, {20.0f, -20.0f, 16000.0f, 20.0f});
  EXPECT_EQ(std::memcmp(s.low_coeffs, module.state.low_coeffs, sizeof s.low_coeffs), 0);
  EXPECT_EQ(std::memcmp(s.high_coeffs, module.state.high_coeffs, sizeof s.high_coeffs), 0);
}

TEST(PluginInstance, RatesThatAreNoPositiveFloatAreRefused) {
  // 1e300 is a finite double but lies beyond the range of a float, so it is refused like infinity.
  for (double rate :
       {0.0, -44100.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_EQ(shelving_plugin::create_instance(rate, false), nullptr) << rate;
  }
  InstancePtr fastest(shelving_plugin::create_instance(768000.0, true));
  EXPECT_NE(fastest, nullptr);
}

TEST(PluginInstance, ResetStartsTheSignalAfresh) {
  const std::vector<float> input = test_signal(3000, 2, 0.5f);
  InstancePtr instance(shelving_plugin::create_instance(44100.0, true));
  // This output is dropped; the run just fills the histories. Without the reset, the second run
  // would begin with the end of the first one still sounding.
  run_instance(instance.get(), input, 2, {}, {512});
  shelving_plugin::reset_histories(instance.get());
  const std::vector<float> again = run_instance(instance.get(), input, 2, {}, {512});
  EXPECT_EQ(first_difference(again, module_output(input, 2, 44100.0f, {})), -1);
}

// --- The built LV2 library, loaded as a host loads it ------------------------------------------

TEST(Lv2Library, EachPluginFiltersAsTheModuleInPlaceOrNot) {
  LoadedLibrary library(SHELVING_EQ_LV2_SO);
  ASSERT_TRUE(library.loaded()) << dlerror();
  const struct {
    const char* uri;
    int channels;
  } plugins[] = {{"http://shelving-eq.localhost/lv2/mono", 1},
                 {"http://shelving-eq.localhost/lv2/stereo", 2}};
  const Controls controls{150.0f, 9.0f, 7000.0f, -4.0f};
  for (const auto& p : plugins) {
    const LV2_Descriptor* descriptor = lv2_plugin(library, p.uri);
    ASSERT_NE(descriptor, nullptr) << p.uri;
    // Short blocks, then one of several pieces, whose later pieces are read after the earlier
    // ones have been written over (in place).
    const std::vector<float> input = test_signal(4 * kPiece + 1000, p.channels, 0.8f);
    const std::vector<float> want = module_output(input, p.channels, 48000.0f, controls);
    // Both ways of connecting the buffers are held to one reference, and each gets its own runner
    // so that no history carries over.
    for (bool in_place : {false, true}) {
      Lv2Runner runner(descriptor, 48000.0, p.channels);
      ASSERT_TRUE(runner.ok());
      runner.set(controls);
      EXPECT_EQ(first_difference(runner.run(input, {0, 333, 1024, 3 * kPiece + 1}, in_place), want),
                -1)
          << p.uri << (in_place ? ", in place" : "");
    }
  }
}

// The plug-ins' output bits are pinned, as the module's are: every build (x86-64, 64-bit ARM) must
// give these. The input is made from integers and one float product only, so that no libm
// routine's last bit can differ between the builds.
TEST(Lv2Library, OutputsKeepThePinnedChecksums) {
  LoadedLibrary library(SHELVING_EQ_LV2_SO);
  ASSERT_TRUE(library.loaded()) << dlerror();
  const struct {
    const char* uri;
    int channels;
    uint64_t checksum;
  } plugins[] = {{"http://shelving-eq.localhost/lv2/mono", 1, 0x399b1e934e988fa1ull},
                 {"http://shelving-eq.localhost/lv2/stereo", 2, 0xb161da90d75600b7ull}};
  for (const auto& p : plugins) {
    const auto count = static_cast<size_t>(40000 * p.channels);
    std::vector<float> input(count);
    // The seed starts again for each plug-in, so a checksum does not depend on the order of the
    // table.
    uint64_t seed = 25;
    for (size_t i = 0; i < count; ++i) {
      // Noise, a slow square wave, and every 61st value a tie of x * 2^23.
      const auto noise = static_cast<float>(static_cast<int32_t>(splitmix(seed) >> 32));
      // The sign flips every 1500 samples, counted interleaved, so in stereo that is every 750
      // frames.
      const float square = (i / 1500) % 2 == 0 ? 0.5f : -0.5f;
      // The numerators run from -3.5 to 4.5. At i = 7 the value is 3.5 words, which must go to the
      // even word 4.
      const float tie = (static_cast<float>(static_cast<int>(i % 9) - 4) + 0.5f) / 8388608.0f;
      // The noise part stays within 0.45, so with the square wave the input stays within 0.95 and
      // does not saturate on entry. As 61 is odd, the ties alternate between the two stereo
      // channels.
      input[i] = i % 61 == 7 ? tie : square + noise * (0.45f / 2147483648.0f);
    }
    const LV2_Descriptor* descriptor = lv2_plugin(library, p.uri);
    ASSERT_NE(descriptor, nullptr) << p.uri;
    Lv2Runner runner(descriptor, 44100.0, p.channels);
    ASSERT_TRUE(runner.ok());
    runner.set({150.0f, 9.0f, 7000.0f, -4.0f});
    const std::vector<float> out = runner.run(input, {4096, 17, 1000});
    // The checksum covers the raw bytes, so one changed bit in any output sample fails. The
    // message prints the new value in hexadecimal, in the form used in the table.
    EXPECT_EQ(fnv1a(kFnvOffset, out.data(), out.size() * sizeof(float)), p.checksum)
        << p.uri << std::hex << " 0x" << fnv1a(kFnvOffset, out.data(), out.size() * sizeof(float));
  }
}

TEST(Lv2Library, RunAllocatesNothing) {
#if SHELVING_EQ_COUNT_ALLOCATIONS
  LoadedLibrary library(SHELVING_EQ_LV2_SO);
  ASSERT_TRUE(library.loaded()) << dlerror();
  const LV2_Descriptor* d = lv2_plugin(library, "http://shelving-eq.localhost/lv2/stereo");
  ASSERT_NE(d, nullptr);
  // The descriptor is driven directly here, so that the counted stretch holds calls of run and
  // nothing a helper might allocate.
  LV2_Handle plugin = d->instantiate(d, 48000.0, "", nullptr);
  ASSERT_NE(plugin, nullptr);
  float controls[4] = {200.0f, 5.0f, 6000.0f, -5.0f};
  std::vector<float> buffers[4];
  // The length must cover the longest run below, 200000 frames. The first two buffers are inputs
  // and the last two outputs.
  for (auto& b : buffers) b.assign(200000, 0.25f);
  // The ports hold addresses, so the controls and buffers must stay where they are until cleanup.
  for (uint32_t i = 0; i < 4; ++i) d->connect_port(plugin, i, &controls[i]);
  for (uint32_t i = 0; i < 4; ++i) d->connect_port(plugin, 4 + i, buffers[i].data());
  d->activate(plugin);
  // Counting is switched on last, after loading, creation and activation, all of which may
  // allocate.
  g_allocations = 0;
  g_counting = true;
  for (uint32_t frames : {0u, 1u, 512u, 200000u}) {
    d->run(plugin, frames);
    // The plug-in reads the control through its port, so the four runs see low gains of 5, 6, 7
    // and 8.
    controls[1] += 1.0f;  // a redesign before the next block
  }
  // Counting stops before cleanup and before the check, whose failure message may itself allocate.
  g_counting = false;
  d->cleanup(plugin);
  EXPECT_EQ(g_allocations.load(), 0);
#else
  GTEST_SKIP() << "the sanitizer's allocator is in place";
#endif
}

TEST(Lv2Library, TwoInstancesOnTwoThreadsMatchThemRunOneAfterTheOther) {
  LoadedLibrary library(SHELVING_EQ_LV2_SO);
  ASSERT_TRUE(library.loaded()) << dlerror();
  const LV2_Descriptor* stereo = lv2_plugin(library, "http://shelving-eq.localhost/lv2/stereo");
  ASSERT_NE(stereo, nullptr);
  // Different noise, level and controls for the two instances: any state shared between them would
  // then change at least one output.
  const std::vector<float> input_a = test_signal(300000, 2, 0.6f, 7);
  const std::vector<float> input_b = test_signal(300000, 2, 0.9f, 8);
  const Controls controls_a{120.0f, 6.0f, 9000.0f, -3.0f};
  const Controls controls_b{800.0f, -15.0f, 3000.0f, 12.0f};

  // Each call builds its own runner on the thread that calls it, so creation and processing both
  // overlap. The descriptor is the one thing the two threads share here.
  auto run = [&](const std::vector<float>& input, const Controls& c) {
    Lv2Runner runner(stereo, 44100.0, 2);
    runner.set(c);
    return runner.run(input, {256, 4096, 17});
  };
  const std::vector<float> alone_a = run(input_a, controls_a);
  const std::vector<float> alone_b = run(input_b, controls_b);

  std::vector<float> together_a, together_b;
  std::thread thread_a([&] { together_a = run(input_a, controls_a); });
  std::thread thread_b([&] { together_b = run(input_b, controls_b); });
  // Both joins must come before the comparisons: they make the threads' results visible here and
  // end the use of the captured variables.
  thread_a.join();
  thread_b.join();
  EXPECT_EQ(first_difference(together_a, alone_a), -1);
  EXPECT_EQ(first_difference(together_b, alone_b), -1);
  // Two runs could agree and still both be wrong, so one of them is tied to the reference as well.
  EXPECT_EQ(first_difference(alone_a, module_output(input_a, 2, 44100.0f, controls_a)), -1);
}

// --- The built LADSPA library
// ---------------------------------------------------------------------

TEST(LadspaLibrary, DescribesBothPluginsWithTheChosenIdsLicenceAndDefaultHints) {
  LoadedLibrary library(SHELVING_EQ_LADSPA_SO);
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto entry = library.symbol<LADSPA_Descriptor_Function>("ladspa_descriptor");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry(0), nullptr);
  ASSERT_NE(entry(1), nullptr);
  // A LADSPA host counts up from 0 until it gets null, so the index after the last plug-in has to
  // return null.
  EXPECT_EQ(entry(2), nullptr);
  const struct {
    unsigned long id;
    const char* label;
    // Four controls plus one input and one output per channel: 6 for mono, 8 for stereo.
    unsigned long ports;
  } want[] = {{15317001, "shelving_eq_mono", 6}, {15317002, "shelving_eq_stereo", 8}};
  const char* names[] = {"LowFreq", "LowGain", "HighFreq", "HighGain"};
  const LADSPA_PortRangeHintDescriptor defaults[] = {
      LADSPA_HINT_DEFAULT_440, LADSPA_HINT_DEFAULT_LOW, LADSPA_HINT_DEFAULT_HIGH,
      LADSPA_HINT_DEFAULT_1};
  for (unsigned long i = 0; i < 2; ++i) {
    const LADSPA_Descriptor* d = entry(i);
    EXPECT_EQ(d->UniqueID, want[i].id);
    EXPECT_STREQ(d->Label, want[i].label);
    // The licence, as hosts show it: "None" would claim no copyright applies.
    EXPECT_STREQ(d->Copyright, "MIT");
    // This stops the test on a wrong count, before the loop indexes the port arrays.
    ASSERT_EQ(d->PortCount, want[i].ports);
    for (unsigned long p = 0; p < 4; ++p) {
      EXPECT_STREQ(d->PortNames[p], names[p]);
      EXPECT_EQ(d->PortDescriptors[p], LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL);
      // The hint word also carries flags for bounds and scale, so the mask keeps just the part
      // that selects the default.
      EXPECT_EQ(d->PortRangeHints[p].HintDescriptor & LADSPA_HINT_DEFAULT_MASK, defaults[p]);
      // Even ports are frequencies and odd ones gains.
      EXPECT_EQ(d->PortRangeHints[p].LowerBound, p % 2 == 0 ? 20.0f : -20.0f);
      // The upper limit is a fixed 20000 Hz; at low rates the instance clamps further, as to 16000
      // at 32000.
      EXPECT_EQ(d->PortRangeHints[p].UpperBound, p % 2 == 0 ? 20000.0f : 20.0f);
    }
  }
}

}  // namespace
