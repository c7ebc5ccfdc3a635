// packed_stage.h in WebAssembly's SIMD128: two stage steps side by side, one in each f64x2 lane,
// each following stage_step to the bit in the same order:
//   s  = ((b0*v + b1*x1) + b2*x2 - a1*y1) - a2*y2     in double, in this order
//   o  = float(s)
//   x2 = x1;  y2 = y1;  x1 = float(v);  y1 = float(double(o) + 1e-10)
// Lane arithmetic and conversions round as their scalar forms do (to nearest, WebAssembly's only
// mode, with denormals kept), so nothing here may be reassociated or fused.
#pragma once

#include <wasm_simd128.h>

#include <cstdint>

#include "processing/stage_step.h"

// The five quotients of each lane's stage.
struct PackedQuotients {
  v128_t b0, b1, b2, a1, a2;
};

// Each lane's history, widened: every value is a float widened exactly, so narrowing gives the
// float back (no DAZ here to lose a denormal).
struct PackedHistory {
  v128_t x1, x2, y1, y2;
};

inline PackedQuotients packed_quotients(const StageQuotients& lane0, const StageQuotients& lane1) {
  return {wasm_f64x2_make(lane0.b0, lane1.b0), wasm_f64x2_make(lane0.b1, lane1.b1),
          wasm_f64x2_make(lane0.b2, lane1.b2), wasm_f64x2_make(lane0.a1, lane1.a1),
          wasm_f64x2_make(lane0.a2, lane1.a2)};
}

inline v128_t widen_pair(const float* lane0, const float* lane1) {
  return wasm_f64x2_promote_low_f32x4(wasm_f32x4_make(*lane0, *lane1, 0.0f, 0.0f));
}

inline PackedHistory packed_history(const float lane0[kHistoryWords],
                                    const float lane1[kHistoryWords]) {
  return {widen_pair(&lane0[kX1], &lane1[kX1]), widen_pair(&lane0[kX2], &lane1[kX2]),
          widen_pair(&lane0[kY1], &lane1[kY1]), widen_pair(&lane0[kY2], &lane1[kY2])};
}

inline void store_pair(v128_t wide, float* lane0, float* lane1) {
  const v128_t narrow = wasm_f32x4_demote_f64x2_zero(wide);
  *lane0 = wasm_f32x4_extract_lane(narrow, 0);
  *lane1 = wasm_f32x4_extract_lane(narrow, 1);
}

// Writes all four histories back.
inline void store_history(const PackedHistory& h, float lane0[kHistoryWords],
                          float lane1[kHistoryWords]) {
  store_pair(h.x1, &lane0[kX1], &lane1[kX1]);
  store_pair(h.x2, &lane0[kX2], &lane1[kX2]);
  store_pair(h.y1, &lane0[kY1], &lane1[kY1]);
  store_pair(h.y2, &lane0[kY2], &lane1[kY2]);
}

// To nearest, float(double(o) + 1e-10) is o itself once |o| >= 1: the offset is far below half
// the float spacing there (2^-25 at the least). Almost every word of audio takes the branch; see
// kNearestShortcut for whether it pays.
inline bool offset_cannot_change(v128_t wide) {
  return wasm_i64x2_all_true(wasm_f64x2_ge(wasm_f64x2_abs(wide), wasm_f64x2_splat(1.0)));
}

// Each lane's double rounded to float and widened back: x1 of a low stage step.
inline v128_t rounded_to_float(v128_t wide) {
  return wasm_f64x2_promote_low_f32x4(wasm_f32x4_demote_f64x2_zero(wide));
}

// One step of both lanes. x1_next is float(v) widened. Returns o of both lanes in the low two
// float lanes (the others zero), and o widened in *wide_out: the next stage's input.
template <bool kNearest>
inline v128_t packed_step(const PackedQuotients& q, PackedHistory& h, v128_t v, v128_t x1_next,
                          v128_t* wide_out) {
  const v128_t feed =
      wasm_f64x2_add(wasm_f64x2_add(wasm_f64x2_mul(q.b0, v), wasm_f64x2_mul(q.b1, h.x1)),
                     wasm_f64x2_mul(q.b2, h.x2));
  const v128_t s =
      wasm_f64x2_sub(wasm_f64x2_sub(feed, wasm_f64x2_mul(q.a1, h.y1)), wasm_f64x2_mul(q.a2, h.y2));
  const v128_t o = wasm_f32x4_demote_f64x2_zero(s);
  const v128_t wide = wasm_f64x2_promote_low_f32x4(o);
  *wide_out = wide;
  h.x2 = h.x1;
  h.y2 = h.y1;
  h.x1 = x1_next;
  if (kNearest && __builtin_expect(offset_cannot_change(wide), 1)) {
    h.y1 = wide;
  } else {
    // float + float rounded once equals the double sum rounded to float: one rounding shorter.
    h.y1 = wasm_f64x2_promote_low_f32x4(wasm_f32x4_add(o, wasm_f32x4_splat(kHistoryOffset)));
  }
  return o;
}
