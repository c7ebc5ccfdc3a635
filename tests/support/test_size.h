// The size of the cases whose cost is walking big inputs through the tool's I/O. The native suite
// takes them at full size; a build configured with -DSHELVING_EQ_TEST_SIZE=reduced (the emulated
// and the sanitized suites, where qemu or the sanitizer pays for every byte and the native suite
// has walked the full size already) takes a smaller one. A reduced size must still be larger than
// every buffer and chunk the code under test has: callers give that floor.
#pragma once

#include <algorithm>
#include <cstdint>

// 1 at full size; the fraction of it a reduced build takes.
constexpr double test_size_scale() {
#if defined(SHELVING_EQ_TEST_SIZE_REDUCED)
  return 1.0 / 8;
#else
  return 1.0;
#endif
}

// full scaled by test_size_scale(), never below at_least (and never above full).
constexpr uint64_t scaled_test_size(uint64_t full, uint64_t at_least) {
  const auto scaled = static_cast<uint64_t>(static_cast<double>(full) * test_size_scale());
  return std::min(full, std::max(scaled, at_least));
}
