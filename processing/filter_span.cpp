#include "processing/filter_span.h"

#include <emmintrin.h>

#include <climits>
#include <cstring>

#include "processing/packed_stage.h"
#include "processing/stage_step.h"

namespace {

struct StageFilters {
  StageQuotients low;
  StageQuotients high;
};

// Below these counts the pipelines do not fill; the words go through one at a time.
constexpr uint32_t kPackedMonoWords = 4;
constexpr uint32_t kPackedStereoWords = 4;

// The loops' best shapes depend on the xmm register count: sixteen on x86-64, eight on 32-bit
// x86. Each choice below was measured on both.
#if defined(__x86_64__)
constexpr bool kSixteenRegisters = true;
// The stereo loop takes its block pass inline: a call makes the compiler keep live registers on
// the stack around it. With eight registers the inlined pass spills far more than the call costs,
// and the mono loop is faster calling it on both.
#define SHELVING_EQ_STEREO_INLINE __attribute__((flatten))
#else
constexpr bool kSixteenRegisters = false;
#define SHELVING_EQ_STEREO_INLINE
#endif
// With eight, the round-to-nearest shortcut's test needs more live values than there are
// registers, and the spills cost more than the add it skips: mono and stereo are both faster
// there on the general path.
constexpr bool kNearestShortcut = kSixteenRegisters;
// The stereo high stage's lag (see filter_stereo): two pairs hold two more live registers, which
// eight cannot spare.
constexpr int kStereoLag = kSixteenRegisters ? 2 : 1;

// Filtered words are added into the build buffer a block at a time: blocks this short let the
// out-of-order core run the pass alongside the next block's chains (measured: a single pass over
// the whole span, which it cannot overlap, costs about as much as it saves).
constexpr uint32_t kMixBlockWords = 16;

// cvtss2si, not a cast: follow the thread's rounding mode. Out of range saturates, NaN adds 0.
int32_t to_mix_word(float value) {
  if (value != value) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value < -2147483648.0f) return INT32_MIN;
  return _mm_cvtss_si32(_mm_set_ss(value));
}

// Add as unsigned: the sum must wrap, and signed overflow is undefined.
void add_mix_word(int32_t* dest, int32_t word) {
  *dest = static_cast<int32_t>(static_cast<uint32_t>(*dest) + static_cast<uint32_t>(word));
}

void filter_word(SampleState* state, const StageFilters& filter, int channel, int32_t word,
                 int32_t* dest) {
  const float low = low_stage_step(filter.low, state->low_history[channel], word);
  const float high = high_stage_step(filter.high, state->high_history[channel], low);
  add_mix_word(dest, to_mix_word(high));
}

// Scratch words, once consumed, hold stage outputs as float bits.
int32_t bits_of(float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float float_of(int32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Adds outputs left as float bits into the build buffer, four at a time. In the filter loop the
// conversion and read-modify-write of each word competed with the chains for the FP ports.
void add_filtered(const int32_t* scratch, int32_t* dest, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 o = _mm_loadu_ps(reinterpret_cast<const float*>(&scratch[i]));
    __m128i* const build = reinterpret_cast<__m128i*>(&dest[i]);
    _mm_storeu_si128(build, _mm_add_epi32(_mm_loadu_si128(build), packed_mix_words(o)));
  }
  for (; i < count; ++i) add_mix_word(&dest[i], to_mix_word(float_of(scratch[i])));
}

// Mono has two dependency chains, one per stage, and they share one register: lane 0 runs the
// low stage of word i while lane 1 runs the high stage of word i - 2. Its input, the low output,
// comes out of the chain two steps before it is needed; with a skew of one word it would
// come out of the same step and lengthen the loop. The low stage's first two words and the high
// stage's last two run alone.
template <bool kNearest>
void filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch, int32_t* dest,
                 uint32_t count) {
  float* const low_history = state->low_history[kLeft];
  float* const high_history = state->high_history[kLeft];
  if (count < kPackedMonoWords) {
    for (uint32_t i = 0; i < count; ++i) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
    return;
  }

  // Low outputs of words i - 1 and i - 2, in float lane 0.
  __m128 low_1, low_2;
  {
    const float first = low_stage_step(filter.low, low_history, scratch[0]);
    const float second = low_stage_step(filter.low, low_history, scratch[1]);
    scratch[0] = bits_of(first);
    scratch[1] = bits_of(second);
    low_2 = _mm_set_ss(first);
    low_1 = _mm_set_ss(second);
  }

  const PackedQuotients q = packed_quotients(filter.low, filter.high);
  PackedHistory h = packed_history(low_history, high_history);
  for (uint32_t block = 2; block < count; block += kMixBlockWords) {
    const uint32_t block_end = count - block > kMixBlockWords ? block + kMixBlockWords : count;
    for (uint32_t i = block; i < block_end; ++i) {
      // Lane 0: the word, rounded to float for x1 and exact for v. Lane 1: the low output of word
      // i - 2. One widening serves both.
      const int32_t word = scratch[i];
      const __m128d x1_next =
          _mm_cvtps_pd(_mm_unpacklo_ps(_mm_cvtsi32_ss(_mm_setzero_ps(), word), low_2));
      const __m128d v = _mm_cvtsi32_sd(x1_next, word);
      __m128d unused;
      const __m128 o = packed_step<kNearest>(q, h, v, x1_next, &unused);
      low_2 = low_1;
      low_1 = o;
      // The low output waits for its high step; the high output replaces the low output it used.
      scratch[i] = _mm_cvtsi128_si32(_mm_castps_si128(o));
      scratch[i - 2] = _mm_cvtsi128_si32(_mm_shuffle_epi32(_mm_castps_si128(o), 1));
    }
    add_filtered(&scratch[block - 2], &dest[block - 2], block_end - block);
  }
  // The high stage's last two steps below rewrite all of its history, so its widened x1 (see
  // PackedHistory) is only read, as a double, never kept.
  store_feedback(h, low_history, high_history);
  store_pair(h.x1, &low_history[kX1], &high_history[kX1]);
  store_pair(h.x2, &low_history[kX2], &high_history[kX2]);

  for (uint32_t i = count - 2; i < count; ++i) {
    scratch[i] = bits_of(high_stage_step(filter.high, high_history, float_of(scratch[i])));
  }
  add_filtered(&scratch[count - 2], &dest[count - 2], 2);
}

// Stereo runs left and right side by side, one register per stage. The high stage of a pair
// needs only that pair's low output, so the two stages' chains overlap: the high stage runs kLag
// pairs behind the low stage. With a lag of one its input comes out of the low chain just in
// time and the two chains' operations collide more often (measured: a lag of two is faster
// where there are registers for it).
template <bool kNearest, int kLag>
SHELVING_EQ_STEREO_INLINE void filter_stereo(SampleState* state, const StageFilters& filter,
                                             int32_t* scratch, int32_t* dest, uint32_t count) {
  constexpr uint32_t kLagWords = 2 * kLag;
  static_assert(kLagWords <= kPackedStereoWords && kLagWords <= kMixBlockWords);
  uint32_t i = 0;
  if (count < kPackedStereoWords) {
    for (; i + 1 < count; i += 2) {
      filter_word(state, filter, kLeft, scratch[i], &dest[i]);
      filter_word(state, filter, kRight, scratch[i + 1], &dest[i + 1]);
    }
  } else {
    const PackedQuotients low_q = packed_quotients(filter.low, filter.low);
    const PackedQuotients high_q = packed_quotients(filter.high, filter.high);
    PackedHistory low = packed_history(state->low_history[kLeft], state->low_history[kRight]);
    PackedHistory high = packed_history(state->high_history[kLeft], state->high_history[kRight]);
    // The widened low outputs that wait for their high step, oldest first.
    __m128d waiting[kLag];
    __m128d unused;
    for (int pair = 0; pair < kLag; ++pair, i += 2) {
      __m128i* const words = reinterpret_cast<__m128i*>(&scratch[i]);
      const __m128d v = _mm_cvtepi32_pd(_mm_loadl_epi64(words));
      const __m128 o_low =
          packed_step<kNearest>(low_q, low, v, _mm_cvtps_pd(_mm_cvtpd_ps(v)), &waiting[pair]);
      _mm_storel_epi64(words, _mm_castps_si128(o_low));
    }
    // Scratch keeps the low outputs for the high history; the high outputs of a block wait here.
    int32_t high_out[kMixBlockWords];
    const uint32_t pairs_end = count & ~1u;
    while (i < pairs_end) {
      const uint32_t block = i;
      const uint32_t block_end = pairs_end - i > kMixBlockWords ? i + kMixBlockWords : pairs_end;
      for (; i < block_end; i += 2) {
        __m128i* const words = reinterpret_cast<__m128i*>(&scratch[i]);
        const __m128d v = _mm_cvtepi32_pd(_mm_loadl_epi64(words));
        const __m128 o_high = packed_step<kNearest>(high_q, high, waiting[0], waiting[0], &unused);
        for (int pair = 0; pair + 1 < kLag; ++pair) waiting[pair] = waiting[pair + 1];
        const __m128 o_low =
            packed_step<kNearest>(low_q, low, v, _mm_cvtps_pd(_mm_cvtpd_ps(v)), &waiting[kLag - 1]);
        _mm_storel_epi64(words, _mm_castps_si128(o_low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&high_out[i - block]),
                         _mm_castps_si128(o_high));
      }
      add_filtered(high_out, &dest[block - kLagWords], i - block);
    }
    for (int pair = 0; pair < kLag; ++pair) {
      const __m128 o_high =
          packed_step<kNearest>(high_q, high, waiting[pair], waiting[pair], &unused);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&high_out[2 * pair]), _mm_castps_si128(o_high));
    }
    add_filtered(high_out, &dest[i - kLagWords], kLagWords);
    store_feedback(low, state->low_history[kLeft], state->low_history[kRight]);
    store_pair(low.x1, &state->low_history[kLeft][kX1], &state->low_history[kRight][kX1]);
    store_pair(low.x2, &state->low_history[kLeft][kX2], &state->low_history[kRight][kX2]);
    store_feedback(high, state->high_history[kLeft], state->high_history[kRight]);
    for (int channel = kLeft; channel < kChannels; ++channel) {
      state->high_history[channel][kX1] = float_of(scratch[i - 2 + channel]);
      state->high_history[channel][kX2] = float_of(scratch[i - 4 + channel]);
    }
  }
  // A lone last word is a left word; the right channel waits for its pair.
  if (i < count) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
}

// MXCSR bits 13 and 14: the rounding control, 0 for round to nearest.
constexpr unsigned kRoundingControl = 0x6000;

// An instance with a history that is not finite (written by a host, say) would add 0 or saturate
// for good: it starts again from silence. Tested on the bits, so
// that no rounding mode or DAZ setting can change the answer.
void recover_histories(SampleState* state) {
  uint32_t non_finite = 0;
  for (int channel = kLeft; channel < kChannels; ++channel) {
    for (int k = 0; k < kHistoryWords; ++k) {
      non_finite |= (static_cast<uint32_t>(bits_of(state->low_history[channel][k])) &
                     0x7F800000u) == 0x7F800000u;
      non_finite |= (static_cast<uint32_t>(bits_of(state->high_history[channel][k])) &
                     0x7F800000u) == 0x7F800000u;
    }
  }
  if (non_finite != 0) {
    std::memset(state->low_history, 0, sizeof state->low_history);
    std::memset(state->high_history, 0, sizeof state->high_history);
  }
}

}  // namespace

void filter_span(SampleState* state, int32_t* words, int32_t* dest, uint32_t count, bool stereo) {
  const StageFilters filter{stage_quotients(state->low_coeffs),
                            stage_quotients(state->high_coeffs)};
  const bool nearest = (_mm_getcsr() & kRoundingControl) == 0;
  if (stereo) {
    if (kNearestShortcut && nearest) {
      filter_stereo<true, kStereoLag>(state, filter, words, dest, count);
    } else {
      filter_stereo<false, kStereoLag>(state, filter, words, dest, count);
    }
  } else if (kNearestShortcut && nearest) {
    // Mono data runs on the left-channel histories.
    filter_mono<true>(state, filter, words, dest, count);
  } else {
    filter_mono<false>(state, filter, words, dest, count);
  }
  recover_histories(state);
}
