// Edges of the processing and parameter rules that a plausible one-line change would break
// without any other test noticing: each case is built to show exactly one of them.
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "shelving/parameters.h"
#include "shelving/sample_state.h"
#include "support/loaded_module.h"
#include "support/merged_call.h"

namespace {

void set_stage(float* c, float a0, float a1, float a2, float b0, float b1, float b2) {
  c[kA0] = a0, c[kA1] = a1, c[kA2] = a2, c[kB0] = b0, c[kB1] = b1, c[kB2] = b2;
}
void set_unity(float* c) { set_stage(c, 1, 0, 0, 1, 0, 0); }

void clear_histories(SampleState* s) {
  for (float* h : {&s->low_history[0][0], &s->high_history[0][0]})
    for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k) h[k] = 0.0f;
}

// Lengths that take the one-word path and the packed loops, mono and stereo.
struct Layout {
  const char* what;
  size_t words;
  bool stereo;
};
constexpr Layout kLayouts[] = {
    {"one mono word", 1, false},  {"three mono words", 3, false}, {"packed mono", 40, false},
    {"one stereo pair", 2, true}, {"packed stereo", 40, true},
};

class ContractEdgesTest : public LoadedModule {
 protected:
  void SetUp() override {
    LoadedModule::SetUp();
    ScriptedMerge::active = &merge_;
    DriverState* driver = open_driver(0x31, 44100);
    ASSERT_NE(driver, nullptr);
    s_ = entries_.open_sample(driver, 1);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    ScriptedMerge::active = nullptr;
    LoadedModule::TearDown();
  }
  std::vector<int32_t> process(const std::vector<int32_t>& words, bool stereo) {
    return process_words(entries_, merge_, s_, words, stereo);
  }
  ScriptedMerge merge_;
  SampleState* s_ = nullptr;
};

// INT32_MAX as a float is exactly 2^31, one past the word range: it saturates, as everything
// beyond does, and the largest float below it converts exactly.
TEST_F(ContractEdgesTest, SaturationStartsAtExactlyTwoToTheThirtyFirst) {
  set_unity(s_->low_coeffs);
  set_unity(s_->high_coeffs);
  const std::vector<int32_t> in = {INT32_MAX, INT32_MIN, 2147483520, -2147483520};
  const std::vector<int32_t> want = {INT32_MAX, INT32_MIN, 2147483520, -2147483520};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    std::vector<int32_t> words(layout.words);
    for (size_t i = 0; i < words.size(); ++i) words[i] = in[i % in.size()];
    clear_histories(s_);
    const std::vector<int32_t> out = process(words, layout.stereo);
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(out[i], want[i % in.size()]) << i;
  }
}

// The feed-forward products are summed left to right, then a1 y1 and a2 y2 are subtracted in
// that order. Each trap below gives 1 in that order and 0 in any other, since 2^60 + 1 and
// 2^60 - 1 round back to 2^60 in double.
TEST_F(ContractEdgesTest, SummationOrderIsFixed) {
  constexpr float k30 = 1073741824.0f;  // 2^30
  struct Trap {
    const char* what;
    bool high_stage;  // the trap sits in the high stage, the other stage is unity
    float b1, b2, a1, a2;
    float x1, x2, y1, y2;
  };
  const Trap traps[] = {
      {"low: (b0 v + b1 x1) + b2 x2", false, k30, 1, 0, 0, -k30, 1, 0, 0},
      {"low: (s - a1 y1) - a2 y2", false, 0, 0, k30, 1, 0, 0, k30, -1},
      {"high: (b0 v + b1 x1) + b2 x2", true, k30, 1, 0, 0, -k30, 1, 0, 0},
      {"high: (s - a1 y1) - a2 y2", true, 0, 0, k30, 1, 0, 0, k30, -1},
  };
  for (const Trap& t : traps)
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(t.what) + ", " + layout.what);
      float* trap = t.high_stage ? s_->high_coeffs : s_->low_coeffs;
      set_unity(t.high_stage ? s_->low_coeffs : s_->high_coeffs);
      set_stage(trap, 1, t.a1, t.a2, k30, t.b1, t.b2);
      clear_histories(s_);
      float* h = t.high_stage ? s_->high_history[kLeft] : s_->low_history[kLeft];
      h[kX1] = t.x1, h[kX2] = t.x2, h[kY1] = t.y1, h[kY2] = t.y2;
      // b0 v = 2^60 in either stage: a unity low stage hands the word 2^30 on as it is.
      std::vector<int32_t> words(layout.words, 0);
      words[0] = 1 << 30;
      EXPECT_EQ(process(words, layout.stereo)[0], 1);
    }
}

// Below 40 Hz half the rate is under 20 Hz: the upper bound is tested first and wins.
TEST_F(ContractEdgesTest, TheClampTestsTheUpperBoundFirst) {
  DriverState* slow = open_driver(0x32, 30);
  SampleState* s = entries_.open_sample(slow, 2);
  struct Case {
    float value, stored;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{17, 15}, {25, 15},  {20, 15},  {15, 20},
                        {10, 20}, {nan, 20}, {inf, 15}, {-inf, 20}};
  for (uint32_t token : {uint32_t{kTokenLowFreq}, uint32_t{kTokenHighFreq}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(token) + ": " + std::to_string(c.value));
      entries_.set_sample_preference(s, token, &c.value);
      EXPECT_EQ(entries_.sample_attribute(s, token), bits_of(c.stored));
    }
  entries_.close_sample(s);
  entries_.close_driver(slow);
}

// One processor-feature query, then one merge: nothing else of the host's, whatever the call.
TEST_F(ContractEdgesTest, EachCallMakesExactlyTwoHostCalls) {
  struct Case {
    const char* what;
    size_t span_words, merged_words;
    uint32_t operation;
  };
  const Case cases[] = {{"mono", 64, 64, 0},
                        {"stereo", 64, 64, 1},
                        {"no words merged", 64, 0, 0},
                        {"empty span", 0, 0, 1},
                        {"one word", 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    merge_.words.assign(c.merged_words, 1000);
    merge_.calls = 0;
    std::vector<int32_t> build(c.span_words, 0);
    const ZaxQueryCounts queries = zax_query_counts();
    const ZaxAllocStats alloc = zax_alloc_stats();
    int32_t* cursor = build.data();
    const MixerRecord mixer = merge_.record();
    entries_.sample_process(s_, 0, 0, 0, &cursor, build.data() + build.size(), 0, 0, 0, 0, 0, 0,
                            &mixer, c.operation);
    EXPECT_EQ(merge_.calls, 1);
    EXPECT_EQ(zax_query_counts().mmx, queries.mmx + 1);
    EXPECT_EQ(zax_query_counts().configuration, queries.configuration);
    EXPECT_EQ(zax_alloc_stats().requests, alloc.requests);
    EXPECT_EQ(zax_alloc_stats().live_blocks, alloc.live_blocks);
  }
}

}  // namespace
