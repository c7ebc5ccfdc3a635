// Two stage steps side by side, one in each lane of an SSE2 register of doubles.
//
// Each lane follows stage_step to the bit:
//   s  = ((b0*v + b1*x1) + b2*x2 - a1*y1) - a2*y2     in double, in this order
//   o  = float(s)
//   x2 = x1;  y2 = y1;  x1 = float(v);  y1 = float(double(o) + 1e-10)
// Packed double arithmetic and conversions round lane by lane under the same MXCSR (rounding
// mode, FTZ, DAZ) as their scalar forms, so nothing here may be reassociated or fused.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "processing/stage_step.h"

// The five quotients of each lane's stage.
struct PackedQuotients {
  __m128d b0, b1, b2, a1, a2;
};

// Each lane's history, widened. Every value is a float widened exactly (as the scalar rule widens
// at every use), so narrowing gives the float back, except a denormal x1 under DAZ: the high
// stage's x1 is therefore written back from the float it came from.
struct PackedHistory {
  __m128d x1, x2, y1, y2;
};

inline PackedQuotients packed_quotients(const StageQuotients& lane0, const StageQuotients& lane1) {
  return {_mm_set_pd(lane1.b0, lane0.b0), _mm_set_pd(lane1.b1, lane0.b1),
          _mm_set_pd(lane1.b2, lane0.b2), _mm_set_pd(lane1.a1, lane0.a1),
          _mm_set_pd(lane1.a2, lane0.a2)};
}

inline __m128d widen_pair(const float* lane0, const float* lane1) {
  return _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(lane0), _mm_load_ss(lane1)));
}

inline PackedHistory packed_history(const float lane0[kHistoryWords],
                                    const float lane1[kHistoryWords]) {
  return {widen_pair(&lane0[kX1], &lane1[kX1]), widen_pair(&lane0[kX2], &lane1[kX2]),
          widen_pair(&lane0[kY1], &lane1[kY1]), widen_pair(&lane0[kY2], &lane1[kY2])};
}

inline void store_pair(__m128d wide, float* lane0, float* lane1) {
  const __m128 narrow = _mm_cvtpd_ps(wide);
  _mm_store_ss(lane0, narrow);
  _mm_store_ss(lane1, _mm_shuffle_ps(narrow, narrow, 1));
}

// Writes y1 and y2 back; x1 and x2 are the caller's, see PackedHistory.
inline void store_feedback(const PackedHistory& h, float lane0[kHistoryWords],
                           float lane1[kHistoryWords]) {
  store_pair(h.y1, &lane0[kY1], &lane1[kY1]);
  store_pair(h.y2, &lane0[kY2], &lane1[kY2]);
}

// In round-to-nearest, float(double(o) + 1e-10) is o itself once |o| >= 1: the offset is far
// below half the float spacing there (2^-25 at the least). The branch is taken on almost every
// word of audio, so the prediction keeps the add and its rounding off the dependency chain.
inline bool offset_cannot_change(__m128d wide) {
  const __m128d magnitude =
      _mm_and_pd(wide, _mm_castsi128_pd(_mm_set_epi32(INT32_MAX, -1, INT32_MAX, -1)));
  return _mm_movemask_pd(_mm_cmpge_pd(magnitude, _mm_set1_pd(1.0))) == 3;
}

// One step of both lanes. x1_next is float(v) widened. Returns o of both lanes in the low two
// float lanes, and o widened in *wide_out: the next stage's input, without a second conversion.
template <bool kNearest>
inline __m128 packed_step(const PackedQuotients& q, PackedHistory& h, __m128d v, __m128d x1_next,
                          __m128d* wide_out) {
  const __m128d feed =
      _mm_add_pd(_mm_add_pd(_mm_mul_pd(q.b0, v), _mm_mul_pd(q.b1, h.x1)), _mm_mul_pd(q.b2, h.x2));
  const __m128d s = _mm_sub_pd(_mm_sub_pd(feed, _mm_mul_pd(q.a1, h.y1)), _mm_mul_pd(q.a2, h.y2));
  const __m128 o = _mm_cvtpd_ps(s);
  const __m128d wide = _mm_cvtps_pd(o);
  *wide_out = wide;
  h.x2 = h.x1;
  h.y2 = h.y1;
  h.x1 = x1_next;
  if (kNearest && __builtin_expect(offset_cannot_change(wide), 1)) {
    h.y1 = wide;
  } else {
    // float + float rounded once equals the double sum rounded to float, in every rounding mode
    // and under FTZ and DAZ: the float add is the rule's own result, one rounding shorter.
    h.y1 = _mm_cvtps_pd(_mm_add_ps(o, _mm_set1_ps(kHistoryOffset)));
  }
  return o;
}
