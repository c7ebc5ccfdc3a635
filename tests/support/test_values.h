// Small helpers shared by the tests, the stress run and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

// bits_of and float_of: the module's own, so that a test and the module read a float alike.
#include "shelving/float_bits.h"

// splitmix64: the same sequence on every platform, unlike the standard library's distributions.
inline uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;

// 64-bit FNV-1a over bytes.
inline uint64_t fnv1a(uint64_t hash, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;
  return hash;
}
