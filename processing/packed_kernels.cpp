#include "processing/packed_kernels.h"

#include "platform/platform.h"

// Without SSE2 every span goes through the plain kernel.
#if defined(SHELVING_EQ_SSE2)

#include <emmintrin.h>

#include "processing/kernel_choices.h"
#include "processing/packed_stage.h"
#include "shelving/float_bits.h"
#include "shelving/word_conversions.h"

namespace {

// Scratch and the block of high outputs hold stage outputs as float bits (bits_of, float_of).

// Adds high outputs, float bits, into the build buffer four at a time. In the filter loop the
// conversion and read-modify-write of each word competed with the chains for the FP ports.
void add_filtered(const int32_t* high_out, int32_t* dest, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 o = _mm_loadu_ps(reinterpret_cast<const float*>(&high_out[i]));
    __m128i* const build = reinterpret_cast<__m128i*>(&dest[i]);
    _mm_storeu_si128(build, _mm_add_epi32(_mm_loadu_si128(build), words_in_thread_mode(o)));
  }
  for (; i < count; ++i)
    add_mix_word(&dest[i], word_in_thread_mode(float_of(static_cast<uint32_t>(high_out[i]))));
}

// Mono has two dependency chains, one per stage, and they share one register: lane 0 runs the
// low stage of word i while lane 1 runs the high stage of word i - 2. Its input, the low output,
// comes out of the chain two steps before it is needed; with a skew of one word it would come out
// of the same step and lengthen the loop. The low stage's first two words and the high stage's
// last two run alone.
template <bool kNearest>
void filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch, int32_t* dest,
                 uint32_t count) {
  float* const low_history = state->low_history[kLeft];
  float* const high_history = state->high_history[kLeft];

  // Low outputs of words i - 1 and i - 2, in float lane 0.
  __m128 low_1, low_2;
  {
    const float first = low_stage_step(filter.low, low_history, scratch[0]);
    const float second = low_stage_step(filter.low, low_history, scratch[1]);
    scratch[0] = static_cast<int32_t>(bits_of(first));
    scratch[1] = static_cast<int32_t>(bits_of(second));
    low_2 = _mm_set_ss(first);
    low_1 = _mm_set_ss(second);
  }

  const PackedQuotients q = packed_quotients(filter.low, filter.high);
  PackedHistory h = packed_history(low_history, high_history);
  int32_t high_out[kMixBlockWords];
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
      scratch[i] = _mm_cvtsi128_si32(_mm_castps_si128(o));
      high_out[i - block] = _mm_cvtsi128_si32(_mm_shuffle_epi32(_mm_castps_si128(o), 1));
    }
    add_filtered(high_out, &dest[block - 2], block_end - block);
  }
  // The high stage's last two steps below rewrite all of its history, so its widened x1 (see
  // PackedHistory) is only read, as a double, never kept.
  store_feedback(h, low_history, high_history);
  store_pair(h.x1, &low_history[kX1], &high_history[kX1]);
  store_pair(h.x2, &low_history[kX2], &high_history[kX2]);

  for (uint32_t i = 0; i < 2; ++i) {
    const float low = float_of(static_cast<uint32_t>(scratch[count - 2 + i]));
    high_out[i] = static_cast<int32_t>(bits_of(high_stage_step(filter.high, high_history, low)));
  }
  add_filtered(high_out, &dest[count - 2], 2);
}

// Writes both stages' histories back; after_pairs points just past the last pair filtered.
void store_stereo_histories(SampleState* state, const PackedHistory& low, const PackedHistory& high,
                            const int32_t* after_pairs) {
  store_feedback(low, state->low_history[kLeft], state->low_history[kRight]);
  store_pair(low.x1, &state->low_history[kLeft][kX1], &state->low_history[kRight][kX1]);
  store_pair(low.x2, &state->low_history[kLeft][kX2], &state->low_history[kRight][kX2]);
  // The high stage's inputs are the low outputs that scratch keeps.
  store_feedback(high, state->high_history[kLeft], state->high_history[kRight]);
  for (int channel = kLeft; channel < kChannels; ++channel) {
    state->high_history[channel][kX1] = float_of(static_cast<uint32_t>(after_pairs[-2 + channel]));
    state->high_history[channel][kX2] = float_of(static_cast<uint32_t>(after_pairs[-4 + channel]));
  }
}

// Stereo runs left and right side by side, one register per stage. The high stage of a pair
// needs only that pair's low output, so the two stages' chains overlap: the high stage runs kLag
// pairs behind the low stage.
template <bool kNearest, int kLag>
SHELVING_EQ_STEREO_INLINE void filter_stereo(SampleState* state, const StageFilters& filter,
                                             int32_t* scratch, int32_t* dest, uint32_t count) {
  constexpr uint32_t kLagWords = 2 * kLag;
  static_assert(kLagWords <= kPackedMinWords && kLagWords <= kMixBlockWords);
  const PackedQuotients low_q = packed_quotients(filter.low, filter.low);
  const PackedQuotients high_q = packed_quotients(filter.high, filter.high);
  PackedHistory low = packed_history(state->low_history[kLeft], state->low_history[kRight]);
  PackedHistory high = packed_history(state->high_history[kLeft], state->high_history[kRight]);
  // The widened low outputs that wait for their high step, oldest first.
  __m128d waiting[kLag];
  __m128d unused;
  uint32_t i = 0;
  for (int pair = 0; pair < kLag; ++pair, i += 2) {
    __m128i* const words = reinterpret_cast<__m128i*>(&scratch[i]);
    const __m128d v = _mm_cvtepi32_pd(_mm_loadl_epi64(words));
    const __m128 o_low =
        packed_step<kNearest>(low_q, low, v, _mm_cvtps_pd(_mm_cvtpd_ps(v)), &waiting[pair]);
    _mm_storel_epi64(words, _mm_castps_si128(o_low));
  }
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
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&high_out[i - block]), _mm_castps_si128(o_high));
    }
    add_filtered(high_out, &dest[block - kLagWords], i - block);
  }
  for (int pair = 0; pair < kLag; ++pair) {
    const __m128 o_high =
        packed_step<kNearest>(high_q, high, waiting[pair], waiting[pair], &unused);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&high_out[2 * pair]), _mm_castps_si128(o_high));
  }
  add_filtered(high_out, &dest[i - kLagWords], kLagWords);
  store_stereo_histories(state, low, high, &scratch[i]);
  // A lone last word is a left word; the right channel waits for its pair.
  if (i < count) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
}

}  // namespace

void packed_filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch,
                        int32_t* dest, uint32_t count, bool nearest) {
  if (kNearestShortcut && nearest) {
    filter_mono<true>(state, filter, scratch, dest, count);
  } else {
    filter_mono<false>(state, filter, scratch, dest, count);
  }
}

void packed_filter_stereo(SampleState* state, const StageFilters& filter, int32_t* scratch,
                          int32_t* dest, uint32_t count, bool nearest) {
  if (kNearestShortcut && nearest) {
    filter_stereo<true, kStereoLag>(state, filter, scratch, dest, count);
  } else {
    filter_stereo<false, kStereoLag>(state, filter, scratch, dest, count);
  }
}

#endif  // SHELVING_EQ_SSE2
