// Fuzzes the processing entry: a driver at any rate, two instances, and a sequence of parameter
// sets and processing calls with any span (reversed, empty, far past the scratch buffer), a merge
// that writes any number of words and leaves its cursor anywhere, and any operation word. Every
// call must change the build buffer only in the words produced, by exactly what the reference
// filter gives, move the cursor by those words, and leave the scratch buffer past the span alone.
#include <cfenv>
#include <cmath>
#include <vector>

#include "fuzz_support.h"
#include "processing/sample_process.h"
#include "shelving/sample_entries.h"
#include "support/reference_filter.h"

namespace {

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kScratchTail = 0x5A;
constexpr size_t kScratchTailBytes = 64;
constexpr HostWord kPassThrough[] = {0x1002, 0x1003, 0x1004, 0x1007, 0x1008,
                                     0x1009, 0x100A, 0x100B, 0x100C};

enum Signal : uint8_t { kFromInput, kFullScale, kTiny, kNoise, kSignals };

struct Rng {
  uint64_t state;
  uint64_t next() { return splitmix(state); }
};

// What the merge of one call does, and what it saw.
struct Merge {
  // Set before the call
  uintptr_t want_span = 0;
  size_t words = 0;
  Signal signal = kFromInput;
  Rng rng{0};
  std::vector<int32_t> input_words;  // for kFromInput, repeated
  bool move_cursor = false;
  int64_t cursor_offset = 0;  // bytes from the scratch start
  uint32_t operation = 0;
  uint32_t features = 0;
  // Seen
  int calls = 0;
  std::vector<int32_t> written;
};

Merge* g_merge = nullptr;

int32_t next_word(Merge& m, size_t i) {
  switch (m.signal) {
    case kFromInput: return m.input_words.empty() ? 0 : m.input_words[i % m.input_words.size()];
    case kFullScale: return (m.rng.next() & 1) ? INT32_MAX : INT32_MIN;
    case kTiny: return static_cast<int32_t>(m.rng.next() % 3) - 1;
    default: return static_cast<int32_t>(m.rng.next() >> 32);
  }
}

void ZAX_CALL fuzz_merge(HostWord a1, HostWord a2, HostWord a3, int32_t** cursor, void* end,
                         HostWord a6, HostWord a7, HostWord a8, HostWord a9, HostWord a10,
                         uint32_t operation, uint32_t features) {
  Merge& m = *g_merge;
  ++m.calls;
  const HostWord seen[] = {a1, a2, a3, a6, a7, a8, a9, a10};
  for (size_t i = 0; i < std::size(seen); ++i) FUZZ_CHECK(seen[i] == kPassThrough[i]);
  FUZZ_CHECK(operation == m.operation);
  FUZZ_CHECK(features == m.features);
  FUZZ_CHECK(*cursor == module_scratch());
  const auto start = reinterpret_cast<uintptr_t>(*cursor);
  FUZZ_CHECK(reinterpret_cast<uintptr_t>(end) - start == m.want_span);
  static const std::vector<unsigned char> zeros(kScratchBytes, 0);
  FUZZ_CHECK(std::memcmp(*cursor, zeros.data(), m.want_span) == 0);

  const size_t count = std::min(m.words, static_cast<size_t>(m.want_span / 4));
  m.written.resize(count);
  for (size_t i = 0; i < count; ++i) m.written[i] = (*cursor)[i] = next_word(m, i);
  if (m.move_cursor)
    *cursor = reinterpret_cast<int32_t*>(start + static_cast<uintptr_t>(m.cursor_offset));
  else
    *cursor += count;
}

const MixerRecord kMixer{0xDEAD, fuzz_merge};

struct Instance {
  SampleState* state;
  ReferenceFilter reference;
};

void set_parameter(FuzzedDataProvider& in, Instance& instance) {
  const uint32_t token = fuzzed_token(in);
  const float value = fuzzed_value(in);
  FLTSMP_set_sample_preference(instance.state, token, &value);
  std::memcpy(instance.reference.low_coeffs, instance.state->low_coeffs,
              sizeof instance.reference.low_coeffs);
  std::memcpy(instance.reference.high_coeffs, instance.state->high_coeffs,
              sizeof instance.reference.high_coeffs);
}

int64_t fuzzed_span(FuzzedDataProvider& in) {
  // Long spans cost milliseconds each: keep them a small share of the calls.
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 144) return in.ConsumeIntegralInRange<int64_t>(0, 256);
  if (choice < 216) return in.ConsumeIntegralInRange<int64_t>(0, 16384);
  if (choice < 236) return in.ConsumeIntegralInRange<int64_t>(-4096, 0);
  if (choice < 244) return in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), 0);
  if (choice < 250) return int64_t{kScratchBytes} + in.ConsumeIntegralInRange<int64_t>(-8, 8);
  return in.ConsumeIntegralInRange<int64_t>(0, 600000);
}

// Each long span costs milliseconds: past a budget per input, spans are cut down to short ones
// so that the fuzzer keeps its pace.
constexpr int64_t kSpanBudgetBytes = 2 * int64_t{kScratchBytes};

void process(FuzzedDataProvider& in, Instance& instance, const Instance& other, int64_t* budget) {
  Merge m;
  int64_t span = fuzzed_span(in);
  if (span > *budget) span %= 257;
  *budget -= std::max<int64_t>(span, 0);
  const uint64_t cleared = span <= 0 ? 0 : std::min<uint64_t>(span, kScratchBytes);
  m.want_span = static_cast<uintptr_t>(cleared);
  m.operation = in.ConsumeIntegral<uint32_t>();
  m.features = in.ConsumeIntegral<uint8_t>() < 16 ? in.ConsumeIntegral<uint32_t>() : 1;
  m.signal = static_cast<Signal>(in.ConsumeIntegral<uint8_t>() % kSignals);
  m.rng.state = in.ConsumeIntegral<uint64_t>();
  if (m.signal == kFromInput) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 16);
    for (size_t i = 0; i < count; ++i) m.input_words.push_back(in.ConsumeIntegral<int32_t>());
  }
  const uint8_t amount = in.ConsumeIntegral<uint8_t>();
  m.words = amount < 128 ? SIZE_MAX : in.ConsumeIntegralInRange<size_t>(0, cleared / 4 + 4);
  const uint8_t cursor = in.ConsumeIntegral<uint8_t>();
  m.move_cursor = cursor >= 160;
  if (cursor >= 240)
    m.cursor_offset = in.ConsumeIntegral<int64_t>();
  else if (cursor >= 160)
    m.cursor_offset = in.ConsumeIntegralInRange<int64_t>(-64, static_cast<int64_t>(cleared) + 64);
  static constexpr int kModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const int rounding = mode < 224 ? FE_TONEAREST : kModes[mode % 4];

  // The build buffer: the span's words between two guard zones, all of it compared afterwards.
  const size_t span_words = span <= 0 ? 0 : static_cast<size_t>((span + 3) / 4);
  std::vector<int32_t> build(span_words + 2 * kGuardBytes / 4);
  Rng fill{m.rng.state ^ 0xF111};
  for (int32_t& w : build) w = static_cast<int32_t>(fill.next());
  int32_t* const dest = build.data() + kGuardBytes / 4;
  const auto dest_address = reinterpret_cast<uintptr_t>(dest);
  void* const end = reinterpret_cast<void*>(dest_address + static_cast<uintptr_t>(span));
  const std::vector<int32_t> build_before = build;

  unsigned char* const scratch = reinterpret_cast<unsigned char*>(module_scratch());
  const size_t tail = std::min<size_t>(kScratchTailBytes, kScratchBytes - cleared);
  std::memset(scratch + cleared, kScratchTail, tail);
  const SampleState before = *instance.state;
  const SampleState other_before = *other.state;

  zax_set_mmx_available(m.features);
  g_merge = &m;
  int32_t* build_cursor = dest;
  std::fesetround(rounding);
  const int32_t result = FLTSMP_sample_process(
      instance.state, kPassThrough[0], kPassThrough[1], kPassThrough[2], &build_cursor, end,
      kPassThrough[3], kPassThrough[4], kPassThrough[5], kPassThrough[6], kPassThrough[7],
      kPassThrough[8], &kMixer, m.operation);
  std::fesetround(FE_TONEAREST);
  g_merge = nullptr;
  zax_set_mmx_available(1);

  FUZZ_CHECK(result == kResultOk);
  FUZZ_CHECK(m.calls == 1);
  // Only whole words between the scratch start and the cursor, inside the span, count. The
  // cursor is an address: an offset that wraps around lands past the end, not before the start.
  const auto start = reinterpret_cast<uintptr_t>(module_scratch());
  const uintptr_t cursor_address =
      start + (m.move_cursor ? static_cast<uintptr_t>(m.cursor_offset) : m.written.size() * 4);
  const uintptr_t reached = cursor_address < start ? 0 : cursor_address - start;
  const auto produced = static_cast<size_t>(std::min<uintptr_t>(reached, cleared) / 4);
  FUZZ_CHECK(build_cursor == dest + produced);

  std::vector<int32_t> words(produced, 0);  // the rest of the span was cleared
  std::copy_n(m.written.begin(), std::min(produced, m.written.size()), words.begin());
  std::vector<int32_t> expected = build_before;
  std::fesetround(rounding);
  instance.reference.run(words.data(), expected.data() + kGuardBytes / 4,
                         static_cast<uint32_t>(produced), (m.operation & kStereoBit) != 0);
  std::fesetround(FE_TONEAREST);
  FUZZ_CHECK(std::memcmp(expected.data(), build.data(), build.size() * 4) == 0);
  // Every stage the module stores is stable: whatever the parameters, no history leaves the
  // finite range, so the clearing at the end of the call never has to act.
  FUZZ_CHECK(!instance.reference.recovered);
  for (const float* h : {&instance.state->low_history[0][0], &instance.state->high_history[0][0]})
    for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k) FUZZ_CHECK(std::isfinite(h[k]));

  for (size_t i = 0; i < tail; ++i) FUZZ_CHECK(scratch[cleared + i] == kScratchTail);
  FUZZ_CHECK(std::memcmp(&before, instance.state, offsetof(SampleState, low_history)) == 0);
  FUZZ_CHECK(std::memcmp(before.low_coeffs, instance.state->low_coeffs, sizeof before.low_coeffs) ==
             0);
  FUZZ_CHECK(
      std::memcmp(before.high_coeffs, instance.state->high_coeffs, sizeof before.high_coeffs) == 0);
  FUZZ_CHECK(std::memcmp(instance.reference.low_history, instance.state->low_history,
                         sizeof before.low_history) == 0);
  FUZZ_CHECK(std::memcmp(instance.reference.high_history, instance.state->high_history,
                         sizeof before.high_history) == 0);
  FUZZ_CHECK(std::memcmp(&other_before, other.state, sizeof other_before) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_guard_pages();
  FuzzedDataProvider in(data, size);
  const uint64_t live_before = zax_alloc_stats().live_blocks;
  const bool had_scratch = module_scratch() != nullptr;

  const int32_t rate = fuzzed_rate(in);
  zax_set_driver_rate(0x51, rate);
  DriverState* driver = FLT_open_driver(0x51, 0, 0);
  if (rate <= 0) {
    FUZZ_CHECK(driver == nullptr);
    FUZZ_CHECK(std::strcmp(FLT_error(), "Invalid output rate") == 0);
    FUZZ_CHECK(zax_alloc_stats().live_blocks == live_before + (had_scratch ? 0 : 1));
    return 0;
  }
  FUZZ_CHECK(driver != nullptr);
  Instance instances[2];
  for (Instance& instance : instances) {
    instance.state = FLTSMP_open_sample(driver, 0x77);
    FUZZ_CHECK(instance.state != nullptr);
    instance.reference = ReferenceFilter::from(*instance.state);
  }

  int64_t budget = kSpanBudgetBytes;
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    Instance& instance = instances[op & 1];
    if (op < 64)
      set_parameter(in, instance);
    else
      process(in, instance, instances[(op & 1) ^ 1], &budget);
  }

  for (Instance& instance : instances) FUZZ_CHECK(close_record(instance.state) == kResultOk);
  FUZZ_CHECK(close_record(driver) == kResultOk);
  FUZZ_CHECK(zax_alloc_stats().live_blocks == live_before + (had_scratch ? 0 : 1));
  FUZZ_CHECK(zax_alloc_stats().bad_frees == 0);
  return 0;
}
