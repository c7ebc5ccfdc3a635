// Long pseudo-random runs through the module's entries, folded into checksums that every build,
// Linux or Windows, 32- or 64-bit, must reproduce bit for bit: one pinned value each, no target of
// its own. A changed checksum means the stored coefficients, the filtered words or the histories
// now differ from the other builds.
#include <cstdint>
#include <limits>
#include <vector>

#include "shelving/sample_state.h"
#include "support/loaded_module.h"

namespace {

struct Random {
  uint64_t state;
  uint64_t next() { return splitmix(state); }
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
  // Uniform in [0, 1) with 24 bits.
  float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
  float between(float low, float high) { return low + (high - low) * unit(); }
};

// 64-bit FNV-1a over 32-bit words, low byte first.
struct Checksum {
  uint64_t value = 0xCBF29CE484222325ull;
  void add(uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
      value ^= (word >> shift) & 0xFFu;
      value *= 0x100000001B3ull;
    }
  }
  void add(float number) { add(bits_of(number)); }
};

void add_instance(Checksum& sum, const SampleState* state) {
  for (float coefficient : state->low_coeffs) sum.add(coefficient);
  for (float coefficient : state->high_coeffs) sum.add(coefficient);
  for (const auto& channel : state->low_history)
    for (float word : channel) sum.add(word);
  for (const auto& channel : state->high_history)
    for (float word : channel) sum.add(word);
}

// What the run's merge writes: random words of up to a given magnitude.
struct MergeSource {
  Random* random;
  uint32_t words_wanted;
  int64_t magnitude;
};

void ZAX_CALL random_merge(HostWord source_word, HostWord, HostWord, int32_t** cursor, void* end,
                           HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                           uint32_t) {
  auto* source = reinterpret_cast<MergeSource*>(source_word);
  int32_t* out = *cursor;
  const auto room =
      static_cast<uint32_t>((static_cast<char*>(end) - reinterpret_cast<char*>(out)) / 4);
  uint32_t words = source->words_wanted < room ? source->words_wanted : room;
  if (operation & 1u) words &= ~1u;  // whole stereo pairs
  for (uint32_t i = 0; i < words; ++i) {
    const int64_t span = 2 * source->magnitude + 1;
    out[i] = static_cast<int32_t>(
        static_cast<int64_t>(source->random->next() % static_cast<uint64_t>(span)) -
        source->magnitude);
  }
  *cursor = out + words;
}

const MixerRecord kRandomMixer{0, random_merge};

float random_parameter(Random& random, uint32_t token, float rate) {
  const bool is_freq = token == 0 || token == 2;  // LowFreq, HighFreq
  switch (random.below(16)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return -std::numeric_limits<float>::infinity();
    case 2: return random.between(-1e6f, 1e6f);  // mostly clamped
    default: return is_freq ? random.between(20.0f, rate * 0.5f) : random.between(-20.0f, 20.0f);
  }
}

class BitIdentityTest : public LoadedModule {};

TEST_F(BitIdentityTest, RandomProcessingRun) {
  Random random{0x5EED0001};
  Checksum sum;

  const int32_t fixed_rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 192000};
  std::vector<DriverState*> drivers;
  std::vector<float> rates;
  for (int32_t rate : fixed_rates) rates.push_back(static_cast<float>(rate));
  for (int i = 0; i < 3; ++i) rates.push_back(static_cast<float>(4000 + random.below(196000)));
  for (size_t i = 0; i < rates.size(); ++i) {
    drivers.push_back(open_driver(0x100 + i, static_cast<int32_t>(rates[i])));
    ASSERT_NE(drivers.back(), nullptr);
  }

  constexpr int kInstances = 12;
  std::vector<SampleState*> instances;
  std::vector<float> instance_rates;
  for (int i = 0; i < kInstances; ++i) {
    const uint32_t d = random.below(static_cast<uint32_t>(drivers.size()));
    instances.push_back(entries_.open_sample(drivers[d], 0x2000 + static_cast<HostWord>(i)));
    instance_rates.push_back(rates[d]);
    ASSERT_NE(instances.back(), nullptr);
  }

  constexpr uint32_t kMaxWords = 4096;
  std::vector<int32_t> build(kMaxWords + 1);
  const int64_t magnitudes[] = {1 << 8, 1 << 15, 1 << 24, 1 << 28};
  for (int call = 0; call < 6000; ++call) {
    const uint32_t which = random.below(kInstances);
    SampleState* state = instances[which];
    // Parameter changes between calls, token 4 included: it changes nothing but redesigns.
    while (random.below(4) == 0) {
      const uint32_t token = random.below(5);
      const float value = random_parameter(random, token, instance_rates[which]);
      sum.add(entries_.set_sample_preference(state, token, &value));
    }

    for (int32_t& word : build) word = static_cast<int32_t>(random.next());
    const uint32_t span_words = random.below(kMaxWords + 1);
    const uint32_t span_bytes = span_words * 4 + (random.below(8) == 0 ? random.below(4) : 0);
    MergeSource source{&random, random.below(8) == 0 ? random.below(span_words + 1) : span_words,
                       magnitudes[random.below(4)]};
    const uint32_t operation = static_cast<uint32_t>(random.next());  // bit 0: stereo
    int32_t* cursor = build.data();
    void* end = reinterpret_cast<char*>(build.data()) + span_bytes;
    sum.add(static_cast<uint32_t>(
        entries_.sample_process(state, reinterpret_cast<HostWord>(&source), 2, 3, &cursor, end, 7,
                                8, 9, 10, 11, 12, &kRandomMixer, operation)));
    sum.add(static_cast<uint32_t>(cursor - build.data()));
    for (int32_t word : build) sum.add(static_cast<uint32_t>(word));
  }

  for (SampleState* state : instances) {
    for (uint32_t token = 0; token < 4; ++token) sum.add(entries_.sample_attribute(state, token));
    add_instance(sum, state);
    entries_.close_sample(state);
  }
  for (DriverState* driver : drivers) entries_.close_driver(driver);

  EXPECT_EQ(sum.value, 0x93D10CB383DAF7D4ull) << std::hex << "checksum 0x" << sum.value;
}

// Coefficients over a dense grid of corners, gains and rates, where the power, sine and cosine
// of the design are most likely to round differently between builds.
TEST_F(BitIdentityTest, DesignGrid) {
  Checksum sum;
  const int32_t grid_rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
  for (int32_t rate : grid_rates) {
    DriverState* driver = open_driver(0x300, rate);
    ASSERT_NE(driver, nullptr);
    SampleState* state = entries_.open_sample(driver, 1);
    ASSERT_NE(state, nullptr);
    const double half = rate * 0.5;
    for (int f = 0; f <= 96; ++f) {
      // 20 Hz to half the rate, denser at the low end; basic operations only, so that the test
      // itself computes the same corners everywhere.
      const double t = f / 96.0;
      const float freq = static_cast<float>(20.0 + (half - 20.0) * t * t);
      entries_.set_sample_preference(state, 0, &freq);
      entries_.set_sample_preference(state, 2, &freq);
      for (int g = -40; g <= 40; ++g) {
        const float gain = static_cast<float>(g) * 0.5f;
        const float opposite = -gain;
        entries_.set_sample_preference(state, 1, &gain);
        entries_.set_sample_preference(state, 3, &opposite);
        add_instance(sum, state);
      }
    }
    entries_.close_sample(state);
    entries_.close_driver(driver);
  }
  EXPECT_EQ(sum.value, 0x5F38D3589D5E5212ull) << std::hex << "checksum 0x" << sum.value;
}

// Parameters at which glibc's pow and that of the 32-bit Windows runtime differ by an ulp, enough
// for one stored coefficient to differ by one float ulp between the builds. Expected: correctly
// rounded power, sine and cosine, a0 a1 a2 b0 b1 b2.
struct DivergentCase {
  int32_t rate;
  bool high_shelf;
  float freq;
  float gain;
  float coeffs[kCoefficients];
};

TEST_F(BitIdentityTest, DesignWhereTheRuntimesDisagree) {
  const DivergentCase cases[] = {
      {175061,
       false,
       73622.5156f,
       -0x1.35b15p+4f,
       {0x1.2725eep+1f, 0x1.d682b4p+1f, 0x1.87bb16p+0f, 0x1.7a71bcp-2f, 0x1.4c3526p-2f,
        0x1.d72654p-4f}},
      {62586,
       false,
       10328.4355f,
       0x1.50f698p+3f,
       {0x1.39f9bap+2f, -0x1.233bbep+2f, 0x1.9bed76p+0f, 0x1.dc1ca8p+2f, -0x1.1d98c4p+1f,
        0x1.651f2ap+0f}},
      {36537,
       false,
       16894.375f,
       0x1.1c3868p+4f,
       {0x1.4cff1ap+1f, 0x1.e51b08p+1f, 0x1.7f56acp+0f, 0x1.0db9p+4f, 0x1.e5622cp+4f,
        0x1.b9363p+3f}},
      {121398,
       false,
       8713.50293f,
       0x1.2a7754p+4f,
       {0x1.adc10ap+2f, -0x1.5d7894p+3f, 0x1.26c88p+2f, 0x1.3015ecp+3f, -0x1.2d110ep+3f,
        0x1.aa596cp+1f}},
      {188522,
       true,
       83825.9062f,
       0x1.285658p+4f,
       {0x1.a102c8p+2f, 0x1.64c732p+3f, 0x1.37df52p+2f, 0x1.10ccdp+3f, 0x1.484a9ap+3f,
        0x1.e0834ep+1f}},
      {164857,
       true,
       64568.1406f,
       -0x1.3cfcbp+3f,
       {0x1.e59af2p+0f, 0x1.90563cp+0f, 0x1.1de8f8p-1f, 0x1.745492p+0f, 0x1.ddf85p+0f,
        0x1.65318cp-1f}},
  };
  for (const DivergentCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.high_shelf ? "high" : "low") << " shelf " << c.freq
                                    << " Hz " << c.gain << " dB at " << c.rate);
    DriverState* driver = open_driver(0x400, c.rate);
    ASSERT_NE(driver, nullptr);
    SampleState* state = entries_.open_sample(driver, 1);
    ASSERT_NE(state, nullptr);
    entries_.set_sample_preference(state, c.high_shelf ? 2 : 0, &c.freq);
    entries_.set_sample_preference(state, c.high_shelf ? 3 : 1, &c.gain);
    const float* stored = c.high_shelf ? state->high_coeffs : state->low_coeffs;
    for (int k = 0; k < kCoefficients; ++k)
      EXPECT_EQ(bits_of(stored[k]), bits_of(c.coeffs[k])) << "coefficient " << k;
    entries_.close_sample(state);
    entries_.close_driver(driver);
  }
}

}  // namespace
