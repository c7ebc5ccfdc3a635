// A long random workout of the loaded module, the way a plug-in validator drives one: many drivers
// and instances, parameters changed between calls, spans of every length, mono and stereo, tiny
// and full-scale words. Each call is checked against the reference filter and for writes outside
// its span; the whole run is done twice and must give the same checksum.
//
//   stress [--seed N] [--calls N] [--soak]
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "shelving/sample_entries.h"
#include "support/loaded_module.h"
#include "support/reference_filter.h"

namespace {

constexpr int kDrivers = 6;
constexpr int kInstancesPerDriver = 8;
constexpr size_t kGuardWords = 64;
constexpr int32_t kGuardWord = 0x6B6B6B6B;
constexpr uint64_t kSoakCalls = 2'000'000;
// Any history beyond this many times the largest word seen means the filter ran away; a stable
// shelf pair stays within a few times its peak gain of 20 dB per stage.
constexpr double kBoundFactor = 1e4;
// Low rates keep the default HighFreq above half the rate; high ones put low corners near 0 Hz.
constexpr int32_t kRates[] = {1000,  4000,  6000,  8000,  11025,  16000,  22050,  32000,
                              44100, 48000, 88200, 96000, 176400, 192000, 384000, 768000};

struct Rng {
  uint64_t state;
  uint64_t next() { return splitmix(state); }
  uint64_t below(uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

enum Signal { kSilence, kTiny, kSmallNoise, kNoise, kFullScale, kSine, kSignals };

// What the merge writes; reached through the merge's first argument.
struct MergeSource {
  Rng rng;
  Signal signal;
  double phase, step;
  size_t words_wanted;  // the merge writes at most this many words
  std::vector<int32_t> written;
};

int32_t next_word(MergeSource& m) {
  switch (m.signal) {
    case kSilence: return 0;
    case kTiny: return static_cast<int32_t>(m.rng.below(3)) - 1;
    case kSmallNoise: return static_cast<int32_t>(m.rng.below(65)) - 32;
    case kNoise: return static_cast<int32_t>(m.rng.next() >> 32) >> 8;
    case kFullScale: return (m.rng.next() & 1) ? INT32_MAX : INT32_MIN;
    default: m.phase += m.step; return static_cast<int32_t>(std::lround(2e9 * std::sin(m.phase)));
  }
}

// A well-behaved merge: stores whole frames from the cursor, never past the end.
void ZAX_CALL stress_merge(HostWord source, HostWord, HostWord, int32_t** cursor, void* end,
                           HostWord, HostWord, HostWord, HostWord, HostWord, uint32_t operation,
                           uint32_t) {
  auto& m = *reinterpret_cast<MergeSource*>(source);
  const size_t frame = (operation & 1) ? 2 : 1;
  const size_t room =
      static_cast<size_t>(reinterpret_cast<char*>(end) - reinterpret_cast<char*>(*cursor)) / 4;
  size_t count = std::min(room, m.words_wanted) / frame * frame;
  m.written.resize(count);
  for (size_t i = 0; i < count; ++i) m.written[i] = (*cursor)[i] = next_word(m);
  *cursor += count;
}

const MixerRecord kMixer{0, stress_merge};

struct Instance {
  SampleState* state = nullptr;
  ReferenceFilter reference;
  double scale = 1;  // largest word seen, or history held when the design last changed
};

struct Driver {
  DriverState* state = nullptr;
  int32_t rate = 0;
  Instance instances[kInstancesPerDriver];
};

struct Figures {
  uint64_t calls = 0, process_calls = 0, words = 0, parameter_sets = 0, opens = 0;
  uint64_t bounded_calls = 0, near_circle_calls = 0;  // processing calls held to the bound, or not
  uint64_t checksum = kFnvOffset;
};

[[noreturn]] void fail(const char* what, uint64_t call) {
  std::fprintf(stderr, "stress: %s (call %" PRIu64 ")\n", what, call);
  std::exit(1);
}

[[noreturn]] void fail_on(const SampleState& s, const char* what, uint64_t call) {
  std::fprintf(stderr, "rate %g, parameters %g Hz %g dB, %g Hz %g dB\n", s.driver->output_rate,
               s.low_freq, s.low_gain, s.high_freq, s.high_gain);
  for (int k = 0; k < kCoefficients; ++k)
    std::fprintf(stderr, "coefficient %d: %.9g %.9g\n", k, s.low_coeffs[k], s.high_coeffs[k]);
  for (int k = 0; k < int{kChannels} * int{kHistoryWords}; ++k)
    std::fprintf(stderr, "history %d: %.9g %.9g\n", k, (&s.low_history[0][0])[k],
                 (&s.high_history[0][0])[k]);
  fail(what, call);
}

bool subnormal(float v) { return v != 0.0f && std::fabs(v) < 1.17549435e-38f; }

double largest_history(const SampleState& s) {
  double largest = 0;
  for (const float* h : {&s.low_history[0][0], &s.high_history[0][0]})
    for (int i = 0; i < int{kChannels} * int{kHistoryWords}; ++i)
      largest = std::isfinite(h[i]) ? std::max(largest, std::fabs(double{h[i]})) : INFINITY;
  return largest;
}

// Poles strictly inside the unit circle, tested as the processing forms the quotients and on the
// floats themselves (the denominator at z = 1 and z = -1 keeps a0's sign): the module must never
// store a stage that can grow without bound, whatever the parameters and rate.
bool stable_stage(const float c[kCoefficients]) {
  const double a0 = c[kA0], a1 = c[kA1], a2 = c[kA2];
  const double p1 = a1 / a0, p2 = a2 / a0;
  if (!(std::isfinite(p1) && std::isfinite(p2) && std::fabs(p2) < 1 && std::fabs(p1) < 1 + p2))
    return false;
  const double at_dc = (a0 + a1) + a2, at_half_rate = (a0 - a1) + a2;
  return a0 > 0 ? at_dc > 0 && at_half_rate > 0 : at_dc < 0 && at_half_rate < 0;
}

// A corner at or above half the rate is held at the upper limit: the low shelf flat at its gain
// (b0 alone), the high shelf unity.
bool half_rate_corner_at_limit(const float c[kCoefficients], bool high, float corner, float rate) {
  if (double{corner} / double{rate} < 0.5) return true;
  const bool zeros = c[kA1] == 0 && c[kA2] == 0 && c[kB1] == 0 && c[kB2] == 0;
  return zeros && c[kA0] == 1 && (!high || c[kB0] == 1);
}

bool stable_design(const SampleState& s) {
  const float rate = s.driver->output_rate;
  return stable_stage(s.low_coeffs) && stable_stage(s.high_coeffs) &&
         half_rate_corner_at_limit(s.low_coeffs, false, s.low_freq, rate) &&
         half_rate_corner_at_limit(s.high_coeffs, true, s.high_freq, rate);
}

double pole_radius(const float c[kCoefficients]) {
  const double a0 = c[kA0];
  const double p1 = c[kA1] / a0, p2 = c[kA2] / a0;
  const double discriminant = p1 * p1 - 4 * p2;
  if (discriminant < 0) return std::sqrt(p2);
  const double root = std::sqrt(discriminant);
  return std::max(std::fabs(-p1 + root), std::fabs(-p1 - root)) / 2;
}

// A stable stage with a pole this close to the circle (a corner that the float coefficients can
// barely tell from 0 Hz: low corners at the highest rates, the default HighFreq on a driver of
// 4000 Hz) has a time constant of millions of words; it stays finite, but its transient may pass
// any fixed bound.
constexpr double kNearCircle = 1e-6;
bool well_damped(const SampleState& s) {
  return pole_radius(s.low_coeffs) < 1 - kNearCircle &&
         pole_radius(s.high_coeffs) < 1 - kNearCircle;
}

// Histories stay within a bound set by the largest word and by the histories the design started
// from, and out of the subnormal range.
void check_histories(const SampleState& s, bool bounded, double scale, uint64_t call) {
  const float* histories[] = {&s.low_history[0][0], &s.high_history[0][0]};
  for (const float* h : histories)
    for (int i = 0; i < int{kChannels} * int{kHistoryWords}; ++i) {
      if (subnormal(h[i])) fail_on(s, "subnormal history value", call);
      if (!std::isfinite(h[i])) fail_on(s, "history not finite", call);
      // A bound past the float range holds nothing.
      if (!bounded || !(kBoundFactor * scale < FLT_MAX)) continue;
      if (std::fabs(double{h[i]}) > kBoundFactor * scale) fail_on(s, "history unbounded", call);
    }
}

class Workout {
 public:
  Workout(const ModuleEntries& e, uint64_t seed) : e_(e), rng_{seed} {}

  void open_instance(Driver& d, Instance& in) {
    in = Instance{};
    in.state = e_.open_sample(d.state, static_cast<HostWord>(rng_.next()));
    if (in.state == nullptr) fail("open_sample refused", figures_.calls);
    in.reference = ReferenceFilter::from(*in.state);
    if (!stable_design(*in.state)) fail_on(*in.state, "unstable design at open", figures_.calls);
    ++figures_.opens;
  }

  void open_driver(int index) {
    Driver& d = drivers_[index];
    d.rate = rng_.below(3) == 0 ? static_cast<int32_t>(8000 + rng_.below(184001))
                                : kRates[rng_.below(std::size(kRates))];
    const HostWord handle = 0x7000 + static_cast<HostWord>(index);
    zax_set_driver_rate(handle, d.rate);
    d.state = e_.open_driver(handle, 0, 0);
    if (d.state == nullptr) fail("open_driver refused", figures_.calls);
    for (Instance& in : d.instances) open_instance(d, in);
  }

  void close_driver(Driver& d) {
    for (Instance& in : d.instances) e_.close_sample(in.state), in.state = nullptr;
    e_.close_driver(d.state);
    d.state = nullptr;
  }

  float parameter_value(uint32_t token, int32_t rate) {
    const bool freq = token == kTokenLowFreq || token == kTokenHighFreq;
    switch (rng_.below(8)) {
      case 0:  // any bit pattern: NaN, infinities and huge values included
        return float_of(static_cast<uint32_t>(rng_.next()));
      case 1: return freq ? static_cast<float>(rate) : 1e9f;  // clamps to the upper bound
      case 2: return -INFINITY;
      default:
        return freq ? static_cast<float>(20.0 * std::pow(rate / 40.0, rng_.unit()))
                    : static_cast<float>(rng_.unit() * 40.0 - 20.0);
    }
  }

  void set_parameter(Instance& in, int32_t rate) {
    const uint32_t token = rng_.below(10) == 0 ? static_cast<uint32_t>(rng_.next())
                                               : static_cast<uint32_t>(rng_.below(kParameterCount));
    const float value = parameter_value(token, rate);
    e_.set_sample_preference(in.state, token, &value);
    std::memcpy(in.reference.low_coeffs, in.state->low_coeffs, sizeof in.reference.low_coeffs);
    std::memcpy(in.reference.high_coeffs, in.state->high_coeffs, sizeof in.reference.high_coeffs);
    if (!stable_design(*in.state)) fail_on(*in.state, "unstable design", figures_.calls);
    in.scale = std::max(in.scale, largest_history(*in.state));
    ++figures_.parameter_sets;
  }

  size_t span_words() {
    switch (rng_.below(10)) {
      case 0: return 0;
      case 1: return kScratchWords;
      case 2:
      case 3: return static_cast<size_t>(rng_.below(kScratchWords + 1));
      case 4:
      case 5: return static_cast<size_t>(rng_.below(4097));
      default: return static_cast<size_t>(rng_.below(65));
    }
  }

  void process(Instance& in) {
    const size_t span = span_words();
    MergeSource source{{rng_.next()},
                       static_cast<Signal>(rng_.below(kSignals)),
                       0,
                       0.001 + rng_.unit() * 3,
                       rng_.below(4) == 0 ? static_cast<size_t>(rng_.below(span + 1)) : span,
                       {}};
    const bool stereo = rng_.below(2) != 0;
    const uint32_t operation = (static_cast<uint32_t>(rng_.next()) & ~1u) | (stereo ? 1u : 0u);
    const auto fill = static_cast<int32_t>(rng_.next());
    build_.assign(span + 2 * kGuardWords, kGuardWord);
    std::fill(build_.begin() + kGuardWords, build_.end() - kGuardWords, fill);
    int32_t* const start = build_.data() + kGuardWords;
    int32_t* cursor = start;
    const SampleState before = *in.state;

    if (e_.sample_process(in.state, reinterpret_cast<HostWord>(&source), 2, 3, &cursor,
                          start + span, 7, 8, 9, 10, 11, 12, &kMixer, operation) != 0)
      fail("processing returned non-zero", figures_.calls);

    const size_t produced = source.written.size();
    if (cursor != start + produced) fail("cursor not moved by the words produced", figures_.calls);
    for (size_t i = 0; i < kGuardWords; ++i)
      if (build_[i] != kGuardWord || build_[build_.size() - 1 - i] != kGuardWord)
        fail("write outside the build span", figures_.calls);
    for (size_t i = produced; i < span; ++i)
      if (start[i] != fill) fail("write past the words produced", figures_.calls);
    // Everything but the histories stays as it was.
    if (std::memcmp(&before, in.state, offsetof(SampleState, low_history)) != 0 ||
        std::memcmp(before.low_coeffs, in.state->low_coeffs, sizeof before.low_coeffs) != 0 ||
        std::memcmp(before.high_coeffs, in.state->high_coeffs, sizeof before.high_coeffs) != 0)
      fail("processing changed more than the histories", figures_.calls);

    expected_.assign(produced, fill);
    in.reference.run(source.written.data(), expected_.data(), static_cast<uint32_t>(produced),
                     stereo);
    if (produced != 0 && std::memcmp(expected_.data(), start, produced * 4) != 0)
      fail("output differs from the reference filter", figures_.calls);
    if (std::memcmp(in.reference.low_history, in.state->low_history,
                    sizeof in.reference.low_history) != 0 ||
        std::memcmp(in.reference.high_history, in.state->high_history,
                    sizeof in.reference.high_history) != 0)
      fail("histories differ from the reference filter", figures_.calls);

    for (int32_t w : source.written)
      in.scale = std::max(in.scale, std::fabs(static_cast<double>(w)));
    if (in.reference.recovered) fail_on(*in.state, "histories had to be cleared", figures_.calls);
    const bool bounded = well_damped(*in.state);
    check_histories(*in.state, bounded, in.scale, figures_.calls);
    (bounded ? figures_.bounded_calls : figures_.near_circle_calls) += 1;

    figures_.checksum = fnv1a(figures_.checksum, start, produced * 4);
    ++figures_.process_calls;
    figures_.words += produced;
  }

  Figures run(uint64_t calls) {
    for (int d = 0; d < kDrivers; ++d) open_driver(d);
    for (figures_.calls = 0; figures_.calls < calls; ++figures_.calls) {
      Driver& d = drivers_[rng_.below(kDrivers)];
      Instance& in = d.instances[rng_.below(kInstancesPerDriver)];
      const uint64_t action = rng_.below(100);
      if (action < 70) {
        process(in);
      } else if (action < 94) {
        set_parameter(in, d.rate);
      } else if (action < 99) {
        e_.close_sample(in.state);
        open_instance(d, in);
      } else {
        close_driver(d);
        open_driver(static_cast<int>(&d - drivers_));
      }
    }
    for (Driver& d : drivers_) {
      for (Instance& in : d.instances) {
        figures_.checksum =
            fnv1a(figures_.checksum, in.state->low_history, sizeof in.state->low_history);
        figures_.checksum =
            fnv1a(figures_.checksum, in.state->high_history, sizeof in.state->high_history);
      }
      close_driver(d);
    }
    return figures_;
  }

 private:
  const ModuleEntries& e_;
  Rng rng_;
  Driver drivers_[kDrivers];
  Figures figures_;
  std::vector<int32_t> build_, expected_;
};

Figures run_once(uint64_t seed, uint64_t calls) {
  const ZaxAllocStats start = zax_alloc_stats();
  char message[512] = "";
  const HostWord provider = zax_load_provider(module_path().c_str(), message, sizeof message);
  if (provider == 0) {
    std::fprintf(stderr, "stress: cannot load the module: %s\n", message);
    std::exit(1);
  }
  const ModuleEntries entries = find_entries(provider);
  Figures figures = Workout(entries, seed).run(calls);
  zax_unload_provider(provider);
  const ZaxAllocStats end = zax_alloc_stats();
  // The scratch buffer is the one block the module keeps for as long as it is loaded.
  if (end.live_blocks != start.live_blocks + 1) fail("blocks left live", figures.calls);
  if (end.bad_frees != start.bad_frees) fail("free of a block not handed out", figures.calls);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1, calls = 2000;
  bool soak = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--soak") {
      soak = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--calls N] [--soak]\n", argv[0]);
      return 2;
    }
  }
  if (soak) calls = std::max(calls, kSoakCalls);

  const Figures first = run_once(seed, calls);
  const Figures second = run_once(seed, calls);
  std::printf("stress: seed %" PRIu64 ", %" PRIu64 " calls (%" PRIu64 " processing, %" PRIu64
              " words, %" PRIu64 " parameter sets, %" PRIu64
              " opens; every design stable and every history finite; %" PRIu64
              " calls held to the bound, %" PRIu64
              " on a pole within 1e-6 of the circle), checksum %016" PRIx64 ", guard pages %s\n",
              seed, first.calls, first.process_calls, first.words, first.parameter_sets,
              first.opens, first.bounded_calls, first.near_circle_calls, first.checksum,
              zax_alloc_guard_pages() ? "on" : "off");
  if (first.checksum != second.checksum) {
    std::fprintf(stderr, "stress: the same seed gave checksum %016" PRIx64 " then %016" PRIx64 "\n",
                 first.checksum, second.checksum);
    return 1;
  }
  return 0;
}
