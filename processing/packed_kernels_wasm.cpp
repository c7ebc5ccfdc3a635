// The packed kernels of packed_kernels.cpp in WebAssembly's SIMD128 (packed_stage_wasm.h): the
// same pipelines, steps and bits. WebAssembly rounds only to nearest and keeps denormals, so the
// shortcut would always hold (kernel_choices.h says whether it is taken), and every widened
// history narrows back to its float.
#include "platform/platform.h"
#include "processing/packed_kernels.h"

#if defined(SHELVING_EQ_WASM_SIMD)

#include <wasm_simd128.h>

#include "processing/kernel_choices.h"
#include "processing/packed_stage_wasm.h"
#include "shelving/float_bits.h"
#include "shelving/word_conversions.h"

namespace {

// Adds high outputs, float bits, into the build buffer four at a time.
void add_filtered(const int32_t* high_out, int32_t* dest, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const v128_t words = words_in_thread_mode(wasm_v128_load(&high_out[i]));
    wasm_v128_store(&dest[i], wasm_i32x4_add(wasm_v128_load(&dest[i]), words));
  }
  for (; i < count; ++i)
    add_mix_word(&dest[i], word_in_thread_mode(float_of(static_cast<uint32_t>(high_out[i]))));
}

// As packed_kernels.cpp: lane 0 runs the low stage of word i while lane 1 runs the high stage of
// word i - 2; the low stage's first two words and the high stage's last two run alone.
void filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch, int32_t* dest,
                 uint32_t count) {
  float* const low_history = state->low_history[kLeft];
  float* const high_history = state->high_history[kLeft];

  // Low outputs of words i - 1 and i - 2.
  float low_1, low_2;
  low_2 = low_stage_step(filter.low, low_history, scratch[0]);
  low_1 = low_stage_step(filter.low, low_history, scratch[1]);
  scratch[0] = static_cast<int32_t>(bits_of(low_2));
  scratch[1] = static_cast<int32_t>(bits_of(low_1));

  const PackedQuotients q = packed_quotients(filter.low, filter.high);
  PackedHistory h = packed_history(low_history, high_history);
  int32_t high_out[kMixBlockWords];
  for (uint32_t block = 2; block < count; block += kMixBlockWords) {
    const uint32_t block_end = count - block > kMixBlockWords ? block + kMixBlockWords : count;
    for (uint32_t i = block; i < block_end; ++i) {
      // Lane 0: the word, rounded to float for x1 and exact for v. Lane 1: the low output of word
      // i - 2, exact either way.
      const int32_t word = scratch[i];
      const v128_t x1_next =
          wasm_f64x2_promote_low_f32x4(wasm_f32x4_make(static_cast<float>(word), low_2, 0, 0));
      const v128_t v = wasm_f64x2_replace_lane(x1_next, 0, static_cast<double>(word));
      v128_t unused;
      const v128_t o = packed_step<kNearestShortcut>(q, h, v, x1_next, &unused);
      low_2 = low_1;
      low_1 = wasm_f32x4_extract_lane(o, 0);
      scratch[i] = wasm_i32x4_extract_lane(o, 0);
      high_out[i - block] = wasm_i32x4_extract_lane(o, 1);
    }
    add_filtered(high_out, &dest[block - 2], block_end - block);
  }
  store_history(h, low_history, high_history);

  for (uint32_t i = 0; i < 2; ++i) {
    const float low = float_of(static_cast<uint32_t>(scratch[count - 2 + i]));
    high_out[i] = static_cast<int32_t>(bits_of(high_stage_step(filter.high, high_history, low)));
  }
  add_filtered(high_out, &dest[count - 2], 2);
}

// As packed_kernels.cpp: left and right side by side, one register per stage, the high stage kLag
// pairs behind the low.
template <int kLag>
SHELVING_EQ_STEREO_INLINE void filter_stereo(SampleState* state, const StageFilters& filter,
                                             int32_t* scratch, int32_t* dest, uint32_t count) {
  constexpr uint32_t kLagWords = 2 * kLag;
  static_assert(kLagWords <= kPackedMinWords && kLagWords <= kMixBlockWords);
  const PackedQuotients low_q = packed_quotients(filter.low, filter.low);
  const PackedQuotients high_q = packed_quotients(filter.high, filter.high);
  PackedHistory low = packed_history(state->low_history[kLeft], state->low_history[kRight]);
  PackedHistory high = packed_history(state->high_history[kLeft], state->high_history[kRight]);
  // The widened low outputs that wait for their high step, oldest first.
  v128_t waiting[kLag];
  v128_t unused;
  uint32_t i = 0;
  for (int pair = 0; pair < kLag; ++pair, i += 2) {
    const v128_t v = wasm_f64x2_convert_low_i32x4(wasm_v128_load64_zero(&scratch[i]));
    const v128_t o_low =
        packed_step<kNearestShortcut>(low_q, low, v, rounded_to_float(v), &waiting[pair]);
    wasm_v128_store64_lane(&scratch[i], o_low, 0);
  }
  int32_t high_out[kMixBlockWords];
  const uint32_t pairs_end = count & ~1u;
  while (i < pairs_end) {
    const uint32_t block = i;
    const uint32_t block_end = pairs_end - i > kMixBlockWords ? i + kMixBlockWords : pairs_end;
    for (; i < block_end; i += 2) {
      const v128_t v = wasm_f64x2_convert_low_i32x4(wasm_v128_load64_zero(&scratch[i]));
      const v128_t o_high =
          packed_step<kNearestShortcut>(high_q, high, waiting[0], waiting[0], &unused);
      for (int pair = 0; pair + 1 < kLag; ++pair) waiting[pair] = waiting[pair + 1];
      const v128_t o_low =
          packed_step<kNearestShortcut>(low_q, low, v, rounded_to_float(v), &waiting[kLag - 1]);
      wasm_v128_store64_lane(&scratch[i], o_low, 0);
      wasm_v128_store64_lane(&high_out[i - block], o_high, 0);
    }
    add_filtered(high_out, &dest[block - kLagWords], i - block);
  }
  for (int pair = 0; pair < kLag; ++pair) {
    const v128_t o_high =
        packed_step<kNearestShortcut>(high_q, high, waiting[pair], waiting[pair], &unused);
    wasm_v128_store64_lane(&high_out[2 * pair], o_high, 0);
  }
  add_filtered(high_out, &dest[i - kLagWords], kLagWords);
  store_history(low, state->low_history[kLeft], state->low_history[kRight]);
  store_history(high, state->high_history[kLeft], state->high_history[kRight]);
  // A lone last word is a left word; the right channel waits for its pair.
  if (i < count) filter_word(state, filter, kLeft, scratch[i], &dest[i]);
}

}  // namespace

// WebAssembly has one rounding mode, to nearest: nearest is always true here.
void packed_filter_mono(SampleState* state, const StageFilters& filter, int32_t* scratch,
                        int32_t* dest, uint32_t count, bool) {
  filter_mono(state, filter, scratch, dest, count);
}

void packed_filter_stereo(SampleState* state, const StageFilters& filter, int32_t* scratch,
                          int32_t* dest, uint32_t count, bool) {
  filter_stereo<kStereoLag>(state, filter, scratch, dest, count);
}

#endif  // SHELVING_EQ_WASM_SIMD
