// The packed kernels' target-dependent choices, one line of reason each. How they were measured is
// in docs/performance.md.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__wasm__)
// Sixteen xmm registers on x86-64, eight on 32-bit x86: every choice below follows from the count.
// WebAssembly has no registers of its own; the engines that run it map its values onto the
// host's, sixteen on x86-64 and 32 on 64-bit ARM.
constexpr bool kSixteenRegisters = true;
// Inlined, the stereo block pass keeps its registers; a call would put them on the stack.
#define SHELVING_EQ_STEREO_INLINE __attribute__((flatten))
#else
constexpr bool kSixteenRegisters = false;
// With eight registers the inlined pass spills more than the call costs.
#define SHELVING_EQ_STEREO_INLINE
#endif

#if defined(__wasm__)
// Under node 20 the lanes' magnitude test and its branch cost more than the add they keep off the
// chain: the stereo run took 18 % less time without them.
constexpr bool kNearestShortcut = false;
#else
// The shortcut's magnitude test needs more live values than eight registers hold.
constexpr bool kNearestShortcut = kSixteenRegisters;
#endif

// Pairs the stereo high stage runs behind the low: two overlap better, one needs fewer registers.
constexpr int kStereoLag = kSixteenRegisters ? 2 : 1;

// Short blocks of finished words let the add pass run beside the next block's chains.
constexpr uint32_t kMixBlockWords = 16;
