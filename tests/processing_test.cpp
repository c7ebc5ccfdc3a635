// The processing entry: merge plumbing, per-word filtering, mono and stereo, and the guards.
#include <cfenv>
#include <cmath>
#include <complex>
#include <numeric>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "shelving/sample_entries.h"
#include "support/loaded_module.h"
#include "support/reference_filter.h"
#include "support/scripted_merge.h"

namespace {

// Drives the module's sample_process entry and checks the words it adds to a build buffer, the
// histories it leaves in the SampleState and how far it moves the build cursor. In each call the
// merge fills a scratch span, and the module filters those words and adds them to the build
// buffer. ProcessTest opens a driver and a sample and makes merge_ the active scripted merge, so a
// test sets merge_.words before calling process. Expected results are fixed numbers, a
// ReferenceFilter run beside the module, or pinned hashes. Histories carry over between calls, so
// tests that need cleared ones use a newly opened sample.
constexpr uint32_t kMono = 0;
constexpr uint32_t kStereo = 1;
constexpr int32_t kGuardWord = 0x5EEDF00D;
constexpr size_t kGuardWords = 16;

// A build buffer with guard words on both sides.
struct BuildBuffer {
  // The whole storage starts as guard words and the middle is then overwritten. BuildBuffer(4, 9)
  // therefore holds 36 words: 16 guards, four nines and 16 guards.
  explicit BuildBuffer(size_t words, int32_t fill = 0)
      : storage(words + 2 * kGuardWords, kGuardWord) {
    std::fill(begin(), end(), fill);
  }
  // begin, end and size leave the guards out. Code given these pointers can run up to 16 words
  // past either side and still land in storage, where guards_intact can see the damage.
  int32_t* begin() { return storage.data() + kGuardWords; }
  int32_t* end() { return storage.data() + storage.size() - kGuardWords; }
  size_t size() const { return storage.size() - 2 * kGuardWords; }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuardWords; ++i)
      if (storage[i] != kGuardWord || storage[storage.size() - 1 - i] != kGuardWord) return false;
    return true;
  }
  std::vector<int32_t> words() const {
    return {storage.begin() + kGuardWords, storage.end() - kGuardWords};
  }
  std::vector<int32_t> storage;
};

// With b equal to a, the terms from past inputs and past outputs cancel as long as both pasts
// agree, which holds when the sample starts from cleared histories. The nonzero a1 and a2 keep the
// histories involved in every result.
void set_all_coeffs_pass(SampleState* s) {
  // 0 dB on both stages: b equal to a exactly.
  for (float* c : {s->low_coeffs, s->high_coeffs}) {
    c[kA0] = 2.5f, c[kA1] = -3.0f, c[kA2] = 1.25f;
    c[kB0] = c[kA0], c[kB1] = c[kA1], c[kB2] = c[kA2];
  }
}

// A stage that only scales: b0 = gain * a0, everything else 0.
void set_scale(float* c, float gain) {
  // The zero coefficients give the histories no weight, so each output depends on its own input
  // word alone. Several words in one run are then independent checks.
  c[kA0] = 1.0f, c[kA1] = 0.0f, c[kA2] = 0.0f;
  c[kB0] = gain, c[kB1] = 0.0f, c[kB2] = 0.0f;
}

}  // namespace

// Fixture for one loaded module with a 44100 driver and an open sample_ at its default parameters.
// Tests that need other coefficients or cleared histories for every case open further samples on
// driver_ and close them themselves.
class ProcessTest : public LoadedModule {
 protected:
  void SetUp() override {
    // The base class must load the module first, because entries_ and open_driver depend on it.
    // The sample in turn needs the driver, so a failed assertion stops the chain before a null
    // pointer is passed on.
    LoadedModule::SetUp();
    driver_ = open_driver(0x44, 44100);
    ASSERT_NE(driver_, nullptr);
    sample_ = entries_.open_sample(driver_, 0x77);
    ASSERT_NE(sample_, nullptr);
    // The active pointer is static while merge_ belongs to this fixture object, so it has to be
    // set for each test and cleared again in TearDown before the object goes away.
    ScriptedMerge::active = &merge_;
  }
  void TearDown() override {
    ScriptedMerge::active = nullptr;
    LoadedModule::TearDown();
  }

  // One processing call over the whole build buffer; returns the words the cursor moved.
  ptrdiff_t process(BuildBuffer& build, uint32_t operation, SampleState* s = nullptr) {
    return process_span(build.begin(), build.end(), operation, s);
  }
  // end is a void pointer so that a test can pass a span that is not a whole number of words, or
  // one that ends below begin. The module moves the local cursor, and the difference from begin is
  // the number of words it claims to have written.
  ptrdiff_t process_span(int32_t* begin, void* end, uint32_t operation, SampleState* s = nullptr) {
    int32_t* cursor = begin;
    const MixerRecord mixer = merge_.record();
    // The small numbers are distinct markers, so a swapped or dropped argument shows in what the
    // merge records. A null s selects the fixture's sample_.
    EXPECT_EQ(entries_.sample_process(s ? s : sample_, 11, 12, 13, &cursor, end, 17, 18, 19, 20, 21,
                                      22, &mixer, operation),
              kResultOk);
    return cursor - begin;
  }
  // Runs words through a fresh copy of the instance's state in the reference.
  std::vector<int32_t> reference(const std::vector<int32_t>& words, bool stereo,
                                 ReferenceFilter* filter) {
    std::vector<int32_t> out(words.size(), 0);
    // The caller owns filter, and its histories move on with each call, so one filter can follow a
    // sample through several process calls. out starts at zero, so the result is comparable only
    // with a build buffer that also started at zero.
    filter->run(words.data(), out.data(), static_cast<uint32_t>(words.size()), stereo);
    return out;
  }

  DriverState* driver_ = nullptr;
  SampleState* sample_ = nullptr;
  ScriptedMerge merge_;
};

TEST_F(ProcessTest, MergeGetsTheTwelveArgumentsInOrder) {
  // An unusual value in the host's MMX setting makes the twelfth merge argument recognisable. It
  // is put back to 1 right after the call, before any assertion can leave the test.
  zax_set_mmx_available(0xABCD);
  merge_.words = {1, 2, 3};
  BuildBuffer build(8);
  process(build, 0xF0F0F0F1u);
  zax_set_mmx_available(1);
  ASSERT_EQ(merge_.calls, 1);
  // Slots 4 and 5 are placeholders, since the scratch pointers are known only at run time. They
  // are skipped in the loop and checked separately. Slot 11 holds the full operation word, not
  // just its stereo bit, and the marker 22 does not appear among the merge's arguments.
  const HostWord want[] = {11, 12, 13, 0, 0, 17, 18, 19, 20, 21, 0xF0F0F0F1u, 0xABCD};
  for (int i : {0, 1, 2, 5, 6, 7, 8, 9, 10, 11})
    EXPECT_EQ(merge_.args[i], want[i]) << "argument " << i + 1;
  EXPECT_NE(merge_.args[3], reinterpret_cast<HostWord>(build.begin()))
      << "scratch cursor, not the build cursor";
  // Eight build words give a scratch span of 8 * 4 = 32 bytes, so the end passed to the merge lies
  // 32 bytes after the scratch start.
  EXPECT_EQ(merge_.args[4], reinterpret_cast<HostWord>(merge_.scratch_start) + 8 * 4);
  EXPECT_EQ(merge_.span_bytes, 32u);
  EXPECT_TRUE(merge_.span_was_clear);
}

TEST_F(ProcessTest, SpanIsClearedWhenItIsNotAWholeNumberOfWords) {
  merge_.words = {};
  BuildBuffer build(4);
  // Dirty the scratch buffer first.
  merge_.words = std::vector<int32_t>(4, -1);
  // This first run leaves -1 in the scratch words. Without it, the check after the second run
  // could pass on memory that had never been written.
  process(build, kMono);
  merge_.words = {};
  // Seven bytes are one whole word and three odd bytes. Clearing only whole words would leave the
  // last three bytes dirty from the run before.
  process_span(build.begin(), reinterpret_cast<char*>(build.begin()) + 7, kMono);
  EXPECT_EQ(merge_.span_bytes, 7u);
  EXPECT_TRUE(merge_.span_was_clear);
}

TEST_F(ProcessTest, DefaultsAt44100MatchTheReferenceVectors) {
  struct Vector {
    const char* what;
    std::vector<int32_t> words;
    size_t index;
    int32_t want;
  };
  // 20000 words give the start-up transient time to die out, so the last outputs show the steady
  // gain. For DC, 10000 * 10^(-10/20) is about 3162.3, and for the alternating signal 10000 *
  // 10^(2/20) is about 12589.3.
  std::vector<int32_t> dc(20000, 10000), alternating(20000);
  // Even indexes are positive and the length is even, so size - 2 picks a positive word and size -
  // 1 a negative one.
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -10000 : 10000;
  const Vector vectors[] = {
      {"first word", {10000}, 0, 11687},
      {"settled DC is -10 dB", dc, dc.size() - 1, 3162},
      {"settled half rate is +2 dB (last +)", alternating, alternating.size() - 2, 12589},
      {"settled half rate is +2 dB (last -)", alternating, alternating.size() - 1, -12589},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.what);
    // Each vector gets its own sample, because histories left by the previous one would change the
    // first word and the settling.
    SampleState* s = entries_.open_sample(driver_, 1);
    merge_.words = v.words;
    BuildBuffer build(v.words.size());
    EXPECT_EQ(process(build, kMono, s), static_cast<ptrdiff_t>(v.words.size()));
    EXPECT_EQ(build.words()[v.index], v.want);
    entries_.close_sample(s);
  }
}

TEST_F(ProcessTest, ZeroWordOnClearedHistoriesAddsZeroAndLeavesTheOffsetInY1) {
  merge_.words = {0};
  BuildBuffer build(1, 5);
  process(build, kMono);
  EXPECT_EQ(build.words()[0], 5) << "added, not stored";
  // In both stages X1 is exactly zero while Y1 holds the small offset. Since one stage feeds the
  // other, this also shows that the offset stored by the first is not part of the value it passes
  // on. Comparing bits rules out a negative zero or a nearby value.
  for (const float* h : {sample_->low_history[kLeft], sample_->high_history[kLeft]}) {
    EXPECT_EQ(bits_of(h[kX1]), 0u);
    EXPECT_EQ(bits_of(h[kY1]), bits_of(1e-10f));
  }
}

TEST_F(ProcessTest, ZeroDecibelStagesPassWordsAndRoundLargeOnes) {
  struct Case {
    int32_t in, want;
  };
  // A float has 24 significant bits, so above 2^24 = 16777216 only even integers fit. 16777217
  // lies halfway between two floats and goes to the even mantissa, 16777216. 16777219 lies between
  // 16777218 and 16777220 and goes up to 16777220 by the same rule.
  for (Case c :
       {Case{1, 1}, Case{-32768, -32768}, Case{16777216, 16777216}, Case{-16777216, -16777216},
        Case{16777217, 16777216}, Case{16777219, 16777220}, Case{123456, 123456}}) {
    SCOPED_TRACE(c.in);
    SampleState* s = entries_.open_sample(driver_, 1);
    set_all_coeffs_pass(s);
    merge_.words = {c.in};
    BuildBuffer build(1);
    process(build, kMono, s);
    EXPECT_EQ(build.words()[0], c.want);
    entries_.close_sample(s);
  }
  // A whole run at 0 dB through the real design adds exactly the merged words.
  for (uint32_t token : {kTokenLowGain, kTokenHighGain}) {
    const float zero = 0.0f;
    entries_.set_sample_preference(sample_, token, &zero);
  }
  uint64_t seed = 7;
  merge_.words.resize(4096);
  // The words cover the 16-bit range, -32768 to 32767, which floats hold exactly. Any difference
  // from the merged words therefore comes from the filter and not from the conversion of the
  // input.
  for (int32_t& w : merge_.words) w = static_cast<int32_t>(splitmix(seed) % 65536) - 32768;
  BuildBuffer build(merge_.words.size());
  process(build, kStereo);
  EXPECT_EQ(build.words(), merge_.words);
}

TEST_F(ProcessTest, AdditionWrapsAround) {
  set_all_coeffs_pass(sample_);
  // In stereo the two words go to different channels, so each is the first word its histories see.
  // Adding 1 to INT32_MAX must give INT32_MIN, and adding -1 to INT32_MIN must give INT32_MAX.
  merge_.words = {1, -1};
  BuildBuffer build(2, 0);
  build.begin()[0] = INT32_MAX;
  build.begin()[1] = INT32_MIN;
  process(build, kStereo);
  EXPECT_EQ(build.words()[0], INT32_MIN);
  EXPECT_EQ(build.words()[1], INT32_MAX);
}

TEST_F(ProcessTest, FilteredValuesOutsideTheWordRangeSaturateAndNaNAddsZero) {
  struct Case {
    const char* what;
    float gain;
    int32_t in, want;
  };
  // Only the filtered value saturates; the addition after it wraps, as the test above shows. 4 *
  // 2^30 is 2^32 and is cut to INT32_MAX, while 2 * -2^30 is exactly -2^31 and fits. 2147483520 is
  // 2^31 - 128, the last float before the limit, and must come through unchanged.
  const Case cases[] = {
      {"above", 4.0f, 1 << 30, INT32_MAX},
      {"below", 4.0f, -(1 << 30), INT32_MIN},
      {"exactly -2^31", 2.0f, -(1 << 30), INT32_MIN},
      {"largest float below 2^31", 1.0f, 2147483520, 2147483520},
      {"NaN", NAN, 1000, 0},
      {"+inf", INFINITY, 1000, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleState* s = entries_.open_sample(driver_, 1);
    set_scale(s->low_coeffs, c.gain);
    set_scale(s->high_coeffs, 1.0f);
    merge_.words = {c.in};
    BuildBuffer build(1);
    process(build, kMono, s);
    EXPECT_EQ(build.words()[0], c.want);
    entries_.close_sample(s);
  }
}

TEST_F(ProcessTest, ConversionFollowsTheThreadsRoundingMode) {
  struct Case {
    int mode;
    const char* what;
    int32_t from_5, from_minus_5;  // 2.5 and -2.5 after the stage's halving
  };
  // A plain C++ cast would cut toward zero and give 2 and -2 in every row, so the upward and
  // downward rows are the ones that tell it apart. Nearest also gives 2 and -2, because ties go to
  // the even integer.
  const Case cases[] = {{FE_TONEAREST, "nearest", 2, -2},
                        {FE_UPWARD, "upward", 3, -2},
                        {FE_DOWNWARD, "downward", 2, -3},
                        {FE_TOWARDZERO, "toward zero", 2, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleState* s = entries_.open_sample(driver_, 1);
    set_scale(s->low_coeffs, 0.5f);
    set_scale(s->high_coeffs, 1.0f);
    merge_.words = {5, -5};
    BuildBuffer build(2);
    // The mode belongs to the thread, so it is restored straight after the call. The expectations
    // and later tests then run under the mode that was set before.
    const int saved = std::fegetround();
    std::fesetround(c.mode);
    process(build, kMono, s);
    std::fesetround(saved);
    EXPECT_EQ(build.words()[0], c.from_5);
    EXPECT_EQ(build.words()[1], c.from_minus_5);
    entries_.close_sample(s);
  }
}

TEST_F(ProcessTest, MonoRunsOnTheLeftHistoriesOnly) {
  // Nonzero values that differ per slot make any write to the right channel visible, even one that
  // only clears or shifts its histories.
  for (int c = 0; c < kHistoryWords; ++c) {
    sample_->low_history[kRight][c] = 3.25f * static_cast<float>(c + 1);
    sample_->high_history[kRight][c] = -7.5f * static_cast<float>(c + 1);
  }
  const SampleState before = *sample_;
  merge_.words.assign(1000, 0);
  uint64_t seed = 3;
  // The shift keeps 24 random bits, and subtracting 2^23 centres them around zero.
  for (int32_t& w : merge_.words) w = static_cast<int32_t>(splitmix(seed) >> 40) - (1 << 23);
  BuildBuffer build(merge_.words.size());
  process(build, 0xFFFFFFFEu);  // every bit but the stereo bit
  EXPECT_EQ(std::memcmp(before.low_history[kRight], sample_->low_history[kRight], 16), 0);
  EXPECT_EQ(std::memcmp(before.high_history[kRight], sample_->high_history[kRight], 16), 0);
  EXPECT_NE(std::memcmp(before.low_history[kLeft], sample_->low_history[kLeft], 16), 0);
}

TEST_F(ProcessTest, StereoLeftResultsEqualTheMonoRunOfTheLeftWords) {
  uint64_t seed = 11;
  std::vector<int32_t> left(3000), interleaved;
  for (int32_t& w : left) {
    w = static_cast<int32_t>(splitmix(seed) % 200001) - 100000;
    interleaved.push_back(w);
    // The right words range ten times wider than the left ones, so anything leaking from right to
    // left would change the left results clearly.
    interleaved.push_back(static_cast<int32_t>(splitmix(seed) % 2000001) - 1000000);
  }
  SampleState* mono = entries_.open_sample(driver_, 1);
  merge_.words = left;
  BuildBuffer mono_build(left.size());
  process(mono_build, kMono, mono);
  merge_.words = interleaved;
  BuildBuffer stereo_build(interleaved.size());
  process(stereo_build, kStereo, sample_);
  for (size_t i = 0; i < left.size(); ++i)
    ASSERT_EQ(stereo_build.words()[2 * i], mono_build.words()[i]) << i;
  EXPECT_EQ(std::memcmp(mono->low_history[kLeft], sample_->low_history[kLeft], 16), 0);
  EXPECT_EQ(std::memcmp(mono->high_history[kLeft], sample_->high_history[kLeft], 16), 0);
  entries_.close_sample(mono);
}

// Output words hide most faults of evaluation order, since each stage rounds to float; the
// histories show them. Each run is compared bit for bit with the reference and pinned.
TEST_F(ProcessTest, LongRunsMatchTheReferenceBitForBit) {
  struct Run {
    const char* what;
    float low_freq, low_gain, high_freq, high_gain;
    int rate;
    bool stereo;
    int signal;       // 0 noise, 1 full scale then small, 2 small
    uint64_t pinned;  // hash of every output word and the final histories
  };
  // Each pinned hash guards against a change made to both the module and the reference, which
  // comparing the two alone would not notice. A deliberate change in the arithmetic needs new
  // values here, and the failure message prints the new hash.
  const Run runs[] = {
      {"defaults, mono noise", 500, -10, 4000, 2, 44100, false, 0, 0x5404F35D1E2A3A52ull},
      {"defaults, stereo noise", 500, -10, 4000, 2, 44100, true, 0, 0x1F07BAF00702D3CFull},
      {"0 dB stages", 1000, 0, 5000, 0, 48000, true, 0, 0x3A43676A507443B3ull},
      {"20 Hz corners at +20 dB", 20, 20, 20, 20, 48000, false, 1, 0xAF2C1BA9148D7E0Cull},
      {"20 Hz corners at -20 dB", 20, -20, 20, -20, 44100, true, 1, 0x7A0CA6A23C5D7384ull},
      {"half-rate corners", 22050, 12, 22050, -12, 44100, true, 0, 0xFB040DB601F58BB7ull},
      {"low rate, small words", 150, 7.5f, 3000, -3, 8000, false, 2, 0xF5787CDFECFD51Eull},
      {"high rate, full scale", 40, -20, 30000, 20, 192000, true, 1, 0x12032C10B2A82C92ull},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    DriverState* driver = open_driver(0x500, r.rate);
    SampleState* s = entries_.open_sample(driver, 1);
    // The array order is the token order, since the loop below uses the index as the preference
    // token.
    const float params[] = {r.low_freq, r.low_gain, r.high_freq, r.high_gain};
    for (uint32_t t = 0; t < kParameterCount; ++t) entries_.set_sample_preference(s, t, &params[t]);
    // The reference copies the sample's state here, after the preferences have set the
    // coefficients and before any word has been processed. Made earlier, it would keep the default
    // coefficients.
    ReferenceFilter ref = ReferenceFilter::from(*s);
    uint64_t seed = 99;
    uint64_t hash = kFnvOffset;
    for (int call = 0; call < 6; ++call) {
      std::vector<int32_t> words(5000);
      for (size_t i = 0; i < words.size(); ++i) {
        const uint64_t x = splitmix(seed);
        // Noise takes the top 32 bits as a signed word and shifts right by 4, giving values from
        // -2^27 to 2^27 - 1. Signal 1 plays two calls of extreme words and then values from -3 to
        // 3, so the later calls show how large histories decay.
        if (r.signal == 0) words[i] = static_cast<int32_t>(x >> 32) >> 4;
        if (r.signal == 1)
          words[i] = call < 2 ? ((x & 1) ? INT32_MAX : INT32_MIN) : static_cast<int32_t>(x % 7) - 3;
        if (r.signal == 2) words[i] = static_cast<int32_t>(x % 65) - 32;
      }
      merge_.words = words;
      BuildBuffer build(words.size());
      process(build, r.stereo ? kStereo : kMono, s);
      ASSERT_EQ(build.words(), reference(words, r.stereo, &ref)) << "call " << call;
      hash = fnv1a(hash, build.begin(), build.size() * 4);
    }
    hash = fnv1a(hash, s->low_history, sizeof s->low_history);
    hash = fnv1a(hash, s->high_history, sizeof s->high_history);
    EXPECT_EQ(hash, r.pinned) << std::hex << "0x" << hash;
    EXPECT_EQ(std::memcmp(ref.low_history, s->low_history, sizeof ref.low_history), 0);
    EXPECT_EQ(std::memcmp(ref.high_history, s->high_history, sizeof ref.high_history), 0);
    entries_.close_sample(s);
    entries_.close_driver(driver);
  }
}

TEST_F(ProcessTest, HistoriesPersistAcrossCallsParameterChangesAndModeSwitches) {
  uint64_t seed = 5;
  std::vector<int32_t> all(6000);
  for (int32_t& w : all) w = static_cast<int32_t>(splitmix(seed) % 60001) - 30000;
  ReferenceFilter ref = ReferenceFilter::from(*sample_);
  // The steps add up to the 6000 words in all. NaN marks "keep" because 0 is a valid gain. The
  // empty step must leave the histories alone, and the mono steps must leave the right channel
  // where the stereo step before them did.
  struct Step {
    size_t words;
    uint32_t operation;
    float new_low_gain;  // NaN: keep
  };
  const Step steps[] = {{1000, kStereo, NAN}, {0, kStereo, NAN},    {500, kMono, 6.0f},
                        {2000, kStereo, NAN}, {1500, kMono, -3.0f}, {1000, kStereo, NAN}};
  size_t at = 0;
  for (const Step& step : steps) {
    if (!std::isnan(step.new_low_gain)) {
      entries_.set_sample_preference(sample_, kTokenLowGain, &step.new_low_gain);
      // Only the coefficients are copied, not the histories. If setting the gain reset the
      // sample's histories, the next comparison with the reference would fail.
      std::memcpy(ref.low_coeffs, sample_->low_coeffs, sizeof ref.low_coeffs);
    }
    std::vector<int32_t> words(all.begin() + static_cast<ptrdiff_t>(at),
                               all.begin() + static_cast<ptrdiff_t>(at + step.words));
    at += step.words;
    merge_.words = words;
    BuildBuffer build(words.size());
    EXPECT_EQ(process(build, step.operation), static_cast<ptrdiff_t>(words.size()));
    ASSERT_EQ(build.words(), reference(words, step.operation & 1, &ref));
  }
  EXPECT_EQ(std::memcmp(ref.low_history, sample_->low_history, sizeof ref.low_history), 0);
  EXPECT_EQ(std::memcmp(ref.high_history, sample_->high_history, sizeof ref.high_history), 0);
}

// --- What the module does with spans and cursors it cannot trust --------------------------------

TEST_F(ProcessTest, EmptyMergeChangesNothingButStillCallsTheHost) {
  const SampleState before = *sample_;
  merge_.words = {};
  BuildBuffer build(16, 9);
  EXPECT_EQ(process(build, kStereo), kResultOk);
  EXPECT_EQ(merge_.calls, 1);
  EXPECT_EQ(std::memcmp(&before, sample_, sizeof before), 0);
  EXPECT_EQ(build.words(), std::vector<int32_t>(16, 9));
}

TEST_F(ProcessTest, SpanEdgesAndCursorsOutsideTheSpan) {
  struct Case {
    const char* what;
    size_t build_words;
    ptrdiff_t end_offset_bytes;  // build end relative to the build cursor
    size_t merged_words;
    bool move_cursor;
    intptr_t cursor_offset_bytes;
    uintptr_t want_span_bytes;
    ptrdiff_t want_advance;
  };
  const ptrdiff_t big = static_cast<ptrdiff_t>(kScratchBytes) + 4000;
  // An end at or below the cursor counts as an empty span, and a span larger than the scratch
  // buffer is cut to it. The merge's returned cursor is held inside the span: -64 bytes gives no
  // words, 4096 gives the full 32 / 4 = 8, and 14 gives three whole words. An end 64 bytes below
  // the cursor still points into storage, as 16 guard words take up 64 bytes.
  const Case cases[] = {
      {"empty span", 8, 0, 5, false, 0, 0, 0},
      {"end below cursor", 8, -64, 5, false, 0, 0, 0},
      {"span past the scratch buffer is cut", kScratchWords + 1000, big, kScratchWords + 1000,
       false, 0, kScratchBytes, kScratchWords},
      {"cursor before the scratch start", 8, 32, 8, true, -64, 32, 0},
      {"cursor past the scratch end", 8, 32, 8, true, 4096, 32, 8},
      {"cursor inside, partial word", 8, 32, 8, true, 14, 32, 3},
      {"span of 7 bytes holds one word", 8, 7, 8, false, 0, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigning a new object resets the call count for the case but keeps the address of merge_,
    // so ScriptedMerge::active stays valid.
    merge_ = ScriptedMerge{};
    merge_.words.assign(c.merged_words, 1000);
    merge_.move_cursor = c.move_cursor;
    merge_.cursor_offset_bytes = c.cursor_offset_bytes;
    SampleState* s = entries_.open_sample(driver_, 1);
    set_all_coeffs_pass(s);
    BuildBuffer build(c.build_words, 1);
    const ptrdiff_t advance = process_span(
        build.begin(), reinterpret_cast<char*>(build.begin()) + c.end_offset_bytes, kMono, s);
    EXPECT_EQ(merge_.calls, 1);
    EXPECT_EQ(merge_.span_bytes, c.want_span_bytes);
    EXPECT_EQ(advance, c.want_advance);
    const std::vector<int32_t> words = build.words();
    // The buffer starts at 1 and each merged word is 1000 at 0 dB, so words inside the advance
    // read 1001 and words past it stay 1.
    for (size_t i = 0; i < words.size(); ++i)
      ASSERT_EQ(words[i], static_cast<ptrdiff_t>(i) < c.want_advance ? 1001 : 1) << "word " << i;
    EXPECT_TRUE(build.guards_intact());
    entries_.close_sample(s);
  }
}

TEST_F(ProcessTest, LoneLastStereoWordIsALeftWord) {
  merge_.words = {1000, 2000, 3000};
  ReferenceFilter ref = ReferenceFilter::from(*sample_);
  const SampleState before = *sample_;
  BuildBuffer build(4);
  // The merge writes three words into a four-word span.
  EXPECT_EQ(process(build, kStereo), 3);
  std::vector<int32_t> want = reference({1000, 2000, 3000}, true, &ref);
  // The fourth word lies in the span but not in the merged data, so it keeps the buffer's initial
  // zero.
  want.push_back(0);
  EXPECT_EQ(build.words(), want);
  EXPECT_EQ(std::memcmp(ref.low_history, sample_->low_history, sizeof ref.low_history), 0);
  EXPECT_EQ(std::memcmp(ref.high_history, sample_->high_history, sizeof ref.high_history), 0);
  // The right channel saw exactly one word.
  EXPECT_EQ(sample_->low_history[kRight][kX1], 2000.0f);
  EXPECT_EQ(sample_->low_history[kRight][kX2], 0.0f);
  (void)before;
}

// --- Through the stand-in's real merge ---------------------------------------------------------

TEST_F(ProcessTest, SinesThroughTheRealMergeFollowTheDesignedResponse) {
  const double rate = 44100;
  for (double freq : {60.0, 500.0, 2000.0, 4000.0, 12000.0}) {
    SCOPED_TRACE(freq);
    SampleState* s = entries_.open_sample(driver_, 1);
    const size_t frames = 44100;
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(
          std::lround(10000 * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate)));
      pcm[2 * i] = v;
      pcm[2 * i + 1] = 0;
    }
    ZaxPcmSource source{pcm.data(), static_cast<uint32_t>(frames), 2, 0, 1, 1};
    std::vector<int32_t> out(frames * 2, 0);
    int32_t* cursor = out.data();
    while (source.position < source.frame_count) {
      // Each call covers at most 2048 words, which is 1024 stereo frames. The module moves cursor,
      // so the next call continues where the last one stopped, and the loop ends once the source
      // position reaches the frame count.
      int32_t* end = std::min(cursor + 2048, out.data() + out.size());
      entries_.sample_process(s, reinterpret_cast<HostWord>(&source), 0, 0, &cursor, end, 0, 0, 0,
                              0, 0, 0, zax_mixer_record(), kStereo);
    }
    double in_energy = 0, out_energy = 0, right_energy = 0;
    // The first half is skipped to let the transient settle. The remaining 22050 frames last half
    // a second, which holds whole periods of each tested frequency, 30 of them at 60 Hz, so the
    // energies are not skewed by a cut period.
    for (size_t i = frames / 2; i < frames; ++i) {
      in_energy += static_cast<double>(pcm[2 * i]) * pcm[2 * i];
      out_energy += static_cast<double>(out[2 * i]) * out[2 * i];
      right_energy += std::abs(out[2 * i + 1]);
    }
    const double measured = 10 * std::log10(out_energy / in_energy);
    // z is the one-sample delay at this frequency, so each stage's response is its b polynomial
    // over its a polynomial. The stages run in series, which means their gains in dB add up.
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * freq / rate);
    double designed = 0;
    for (const float* c : {s->low_coeffs, s->high_coeffs})
      designed +=
          20 * std::log10(std::abs((double{c[kB0]} + double{c[kB1]} * z + double{c[kB2]} * z * z) /
                                   (double{c[kA0]} + double{c[kA1]} * z + double{c[kA2]} * z * z)));
    EXPECT_NEAR(measured, designed, 0.05);
    EXPECT_EQ(right_energy, 0) << "a silent right channel stays silent";
    entries_.close_sample(s);
  }
}
