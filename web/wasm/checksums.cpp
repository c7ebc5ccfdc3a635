// The module's pinned checksums, computed in WebAssembly: the same long pseudo-random run through
// its entries and the same design grid as the native bit-identity test, which every build must
// reproduce. node (web/test/checksums.mjs) compares them with the pinned values. The host's four
// operations the entries call are given here: memory from malloc, each driver's rate from a table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/driver_entries.h"
#include "processing/sample_process.h"
#include "shelving/float_bits.h"
#include "shelving/sample_entries.h"
#include "shelving/sample_state.h"

namespace {

struct DriverRate {
  HostWord driver;
  int32_t rate;
};
// Filled by open_driver and read by QOR_digital_configuration, which lets the last matching entry
// win. Each completed run clears it, so a driver word can be used again with another rate.
std::vector<DriverRate> g_rates;

}  // namespace

extern "C" {
void* QOR_mem_alloc_lock(uint32_t bytes) { return std::malloc(bytes); }
void QOR_mem_free_lock(void* block) { std::free(block); }
void QOR_digital_configuration(HostWord driver, int32_t* rate, int32_t*, char*) {
  for (const DriverRate& entry : g_rates)
    if (entry.driver == driver && rate != nullptr) *rate = entry.rate;
}
uint32_t QOR_MMX_available(void) { return 0; }
}

namespace {

// The unsigned arithmetic wraps modulo 2^64, so a given seed yields the same sequence on every
// build.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Random {
  uint64_t state;
  uint64_t next() { return splitmix(state); }
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
  // Keeps the top 24 bits, which a float holds exactly, so the conversion never rounds and the
  // result stays from 0 up to 1 - 2^-24.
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

// The order of the fields is part of the checksum: visiting them differently changes the value
// even when the state is the same.
void add_instance(Checksum& sum, const SampleState* state) {
  for (float coefficient : state->low_coeffs) sum.add(coefficient);
  for (float coefficient : state->high_coeffs) sum.add(coefficient);
  for (const auto& channel : state->low_history)
    for (float word : channel) sum.add(word);
  for (const auto& channel : state->high_history)
    for (float word : channel) sum.add(word);
}

// The rate goes into the table first, so that it is there when the entry asks for it by this
// driver word.
DriverState* open_driver(HostWord output_driver, int32_t rate_hz) {
  g_rates.push_back({output_driver, rate_hz});
  return FLT_open_driver(output_driver, 0, 0);
}

// The merge draws from the run's own generator, so the number of words it writes shifts every
// later draw of the run.
struct MergeSource {
  Random* random;
  uint32_t words_wanted;
  int64_t magnitude;
};

void random_merge(HostWord source_word, HostWord, HostWord, int32_t** cursor, void* end, HostWord,
                  HostWord, HostWord, HostWord, HostWord, uint32_t operation, uint32_t) {
  auto* source = reinterpret_cast<MergeSource*>(source_word);
  int32_t* out = *cursor;
  // Whole words only: one to three spare bytes before end are dropped by the division.
  const auto room =
      static_cast<uint32_t>((static_cast<char*>(end) - reinterpret_cast<char*>(out)) / 4);
  uint32_t words = source->words_wanted < room ? source->words_wanted : room;
  // Bit 0 of the operation marks stereo, where a frame is two words: 7 words become 6.
  if (operation & 1u) words &= ~1u;
  for (uint32_t i = 0; i < words; ++i) {
    // Counts the values from -magnitude to +magnitude: 256 gives 513, so the remainder 0 to 512
    // becomes -256 to 256.
    const int64_t span = 2 * source->magnitude + 1;
    out[i] = static_cast<int32_t>(
        static_cast<int64_t>(source->random->next() % static_cast<uint64_t>(span)) -
        source->magnitude);
  }
  *cursor = out + words;
}

const MixerRecord kRandomMixer{0, random_merge};

// Of 16 draws, on average one is NaN, one minus infinity and one from a range far too wide; the
// rest are ordinary values, up to half the rate for frequencies. Tokens other than 0 and 2 draw
// from the gain range.
float random_parameter(Random& random, uint32_t token, float rate) {
  const bool is_freq = token == 0 || token == 2;
  switch (random.below(16)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return -std::numeric_limits<float>::infinity();
    case 2: return random.between(-1e6f, 1e6f);
    default: return is_freq ? random.between(20.0f, rate * 0.5f) : random.between(-20.0f, 20.0f);
  }
}

}  // namespace

#define SHELVING_EQ_EXPORT(name) extern "C" __attribute__((export_name(#name)))

// 0 when a driver or an instance could not be opened.
SHELVING_EQ_EXPORT(processing_run_checksum) uint64_t processing_run_checksum() {
  // One generator feeds the rates, choices, parameters and merged words, so adding, removing or
  // reordering a single draw changes the checksum.
  Random random{0x5EED0001};
  Checksum sum;
  const int32_t fixed_rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 192000};
  std::vector<DriverState*> drivers;
  std::vector<float> rates;
  for (int32_t rate : fixed_rates) rates.push_back(static_cast<float>(rate));
  for (int i = 0; i < 3; ++i) rates.push_back(static_cast<float>(4000 + random.below(196000)));
  for (size_t i = 0; i < rates.size(); ++i) {
    drivers.push_back(open_driver(0x100 + i, static_cast<int32_t>(rates[i])));
    if (drivers.back() == nullptr) return 0;
  }
  constexpr int kInstances = 12;
  std::vector<SampleState*> instances;
  std::vector<float> instance_rates;
  for (int i = 0; i < kInstances; ++i) {
    const uint32_t d = random.below(static_cast<uint32_t>(drivers.size()));
    instances.push_back(FLTSMP_open_sample(drivers[d], 0x2000 + static_cast<HostWord>(i)));
    instance_rates.push_back(rates[d]);
    if (instances.back() == nullptr) return 0;
  }
  constexpr uint32_t kMaxWords = 4096;
  // The extra word holds an end that is not word-aligned: the largest span is 4096 * 4 + 3 = 16387
  // bytes, within the 16388 allocated.
  std::vector<int32_t> build(kMaxWords + 1);
  const int64_t magnitudes[] = {1 << 8, 1 << 15, 1 << 24, 1 << 28};
  for (int call = 0; call < 6000; ++call) {
    const uint32_t which = random.below(kInstances);
    SampleState* state = instances[which];
    // Sets no parameter in three calls out of four, and sometimes several in a row. Token 4 lies
    // past the four parameters, so the status returned for it is hashed too.
    while (random.below(4) == 0) {
      const uint32_t token = random.below(5);
      const float value = random_parameter(random, token, instance_rates[which]);
      sum.add(FLTSMP_set_sample_preference(state, token, &value));
    }
    // Fresh noise in the whole buffer makes any word the entry leaves alone, or writes past the
    // span, show in the checksum.
    for (int32_t& word : build) word = static_cast<int32_t>(random.next());
    const uint32_t span_words = random.below(kMaxWords + 1);
    const uint32_t span_bytes = span_words * 4 + (random.below(8) == 0 ? random.below(4) : 0);
    // One time in eight the source may offer fewer words than the span holds. The braces matter:
    // their initializers are evaluated left to right, which fixes the order of the draws, as
    // function arguments would not.
    MergeSource source{&random, random.below(8) == 0 ? random.below(span_words + 1) : span_words,
                       magnitudes[random.below(4)]};
    const uint32_t operation = static_cast<uint32_t>(random.next());
    int32_t* cursor = build.data();
    void* end = reinterpret_cast<char*>(build.data()) + span_bytes;
    sum.add(static_cast<uint32_t>(FLTSMP_sample_process(state, reinterpret_cast<HostWord>(&source),
                                                        2, 3, &cursor, end, 7, 8, 9, 10, 11, 12,
                                                        &kRandomMixer, operation)));
    sum.add(static_cast<uint32_t>(cursor - build.data()));
    for (int32_t word : build) sum.add(static_cast<uint32_t>(word));
  }
  // The final attributes and state are hashed before each instance is closed, and the instances
  // are closed before the drivers they were opened on.
  for (SampleState* state : instances) {
    for (uint32_t token = 0; token < 4; ++token) sum.add(FLTSMP_sample_attribute(state, token));
    add_instance(sum, state);
    close_record(state);
  }
  for (DriverState* driver : drivers) close_record(driver);
  g_rates.clear();
  return sum.value;
}

SHELVING_EQ_EXPORT(design_grid_checksum) uint64_t design_grid_checksum() {
  Checksum sum;
  const int32_t grid_rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
  for (int32_t rate : grid_rates) {
    DriverState* driver = open_driver(0x300, rate);
    if (driver == nullptr) return 0;
    SampleState* state = FLTSMP_open_sample(driver, 1);
    if (state == nullptr) return 0;
    const double half = rate * 0.5;
    for (int f = 0; f <= 96; ++f) {
      const double t = f / 96.0;
      // Squaring t packs the points towards the low frequencies: at 48000 Hz the middle step, f =
      // 48, gives 20 + 23980 * 0.25 = 6015 Hz, and the last gives half the rate.
      const float freq = static_cast<float>(20.0 + (half - 20.0) * t * t);
      FLTSMP_set_sample_preference(state, 0, &freq);
      FLTSMP_set_sample_preference(state, 2, &freq);
      // Gains from -20 to 20 in steps of 0.5, all exact in a float. The two shelves get opposite
      // signs, so at g = 0 one is given 0.0 and the other -0.0.
      for (int g = -40; g <= 40; ++g) {
        const float gain = static_cast<float>(g) * 0.5f;
        const float opposite = -gain;
        FLTSMP_set_sample_preference(state, 1, &gain);
        FLTSMP_set_sample_preference(state, 3, &opposite);
        add_instance(sum, state);
      }
    }
    close_record(state);
    close_record(driver);
    // The next rate opens the same driver word, 0x300, so the old entry is dropped first.
    g_rates.clear();
  }
  return sum.value;
}
