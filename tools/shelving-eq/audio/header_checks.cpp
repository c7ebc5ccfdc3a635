#include "tools/shelving-eq/audio/header_checks.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/shelving-eq/audio/header_mend.h"

namespace shelving_eq_tool {

namespace {

uint64_t big(const unsigned char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// An IFF chunk's payload (4-byte ids, 4-byte big-endian sizes, padded to even) among the first
// bytes, from offset from; nullptr when it is not there whole.
const unsigned char* iff_chunk(const unsigned char* first, size_t count, size_t from,
                               const char* id, size_t need) {
  for (size_t at = from; at + 8 <= count;) {
    const uint64_t size = big(first + at + 4, 4);
    if (std::memcmp(first + at, id, 4) == 0)
      return at + 8 + need <= count ? first + at + 8 : nullptr;
    at += 8 + size + (size & 1);
  }
  return nullptr;
}

const unsigned char* aiff_comm(const char* first, size_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(first);
  if (count < 12 || std::memcmp(first, "FORM", 4) != 0 ||
      (std::memcmp(first + 8, "AIFF", 4) != 0 && std::memcmp(first + 8, "AIFC", 4) != 0))
    return nullptr;
  return iff_chunk(bytes, count, 12, "COMM", 18);
}

std::string rate_text(double rate) {
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate > 0 ? "infinity" : "minus infinity";
  char text[48];
  std::snprintf(text, sizeof text, "%.6g Hz", rate);
  return text;
}

// A rate is a finite, normal number of at least 1 Hz.
std::string judged(double rate, bool denormal) {
  if (!denormal && std::isfinite(rate) && rate >= 1.0) return "";
  return "no rate: its header says " +
         (denormal ? std::string("a denormal number") : rate_text(rate));
}

uint64_t little(const unsigned char* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The whole-number rate of a WAV, RF64, W64 or AU header, where the first bytes hold it.
std::optional<uint64_t> integer_rate(const char* first, size_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(first);
  if (count >= 24 && std::memcmp(first, ".snd", 4) == 0) return big(bytes + 16, 4);
  const bool riff = count >= 12 &&
                    (std::memcmp(first, "RIFF", 4) == 0 || std::memcmp(first, "RF64", 4) == 0) &&
                    std::memcmp(first + 8, "WAVE", 4) == 0;
  if (riff) {
    for (size_t at = 12; at + 8 <= count;) {
      const uint64_t size = little(bytes + at + 4, 4);
      if (std::memcmp(first + at, "fmt ", 4) == 0)
        return at + 16 <= count ? std::optional(little(bytes + at + 12, 4)) : std::nullopt;
      at += 8 + size + (size & 1);
    }
    return std::nullopt;
  }
  // W64: 16-byte ids, 64-bit sizes that count the chunk's 24-byte header, 8-byte alignment.
  if (count >= 40 && std::memcmp(first, "riff", 4) == 0) {
    for (size_t at = 40; at + 24 <= count;) {
      const uint64_t size = little(bytes + at + 16, 8);
      if (std::memcmp(first + at, "fmt ", 4) == 0)
        return at + 32 <= count ? std::optional(little(bytes + at + 28, 4)) : std::nullopt;
      if (size < 24 || size > count) return std::nullopt;
      at += (size + 7) & ~uint64_t{7};
    }
  }
  return std::nullopt;
}

const unsigned char* bytes_at(const char* first) {
  return reinterpret_cast<const unsigned char*>(first);
}

}  // namespace

std::string rate_problem(const char* first, size_t count) {
  if (const std::optional<uint64_t> rate = integer_rate(first, count); rate && *rate == 0)
    return judged(0.0, false);
  if (const unsigned char* comm = aiff_comm(first, count)) {
    // 80-bit extended: sign and 15-bit exponent, then a 64-bit mantissa whose top bit is the
    // integer bit.
    const unsigned char* rate = comm + 8;
    const int exponent = static_cast<int>(big(rate, 2) & 0x7FFF);
    const uint64_t mantissa = big(rate + 2, 8);
    const bool negative = (rate[0] & 0x80) != 0;
    if (exponent == 0x7FFF)
      return judged((mantissa << 1) == 0 ? (negative ? -INFINITY : INFINITY) : NAN, false);
    if (exponent == 0 && mantissa != 0) return judged(0.0, true);
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return judged(negative ? -value : value, false);
  }
  if (count >= 8 && bytes_at(first)[0] == 0x64 && bytes_at(first)[1] == 0xA3 &&
      bytes_at(first)[3] == 0 && bytes_at(first)[2] >= 1 && bytes_at(first)[2] <= 4) {
    // IRCAM: a float rate after the marker, little-endian after markers 1 and 3 (VAX, MIPS),
    // big-endian after 2 and 4 (Sun, NeXT).
    const uint64_t raw =
        bytes_at(first)[2] % 2 == 1 ? little(bytes_at(first) + 4, 4) : big(bytes_at(first) + 4, 4);
    float rate = 0;
    const auto word = static_cast<uint32_t>(raw);
    std::memcpy(&rate, &word, sizeof rate);
    return judged(rate, std::fpclassify(rate) == FP_SUBNORMAL);
  }
  if (count >= 8 && std::memcmp(first, "caff", 4) == 0) {
    // CAF: the desc chunk comes first, its rate a big-endian double.
    const auto* bytes = reinterpret_cast<const unsigned char*>(first);
    if (count < 8 + 12 + 8 || std::memcmp(first + 8, "desc", 4) != 0) return "";
    const uint64_t raw = big(bytes + 20, 8);
    double rate = 0;
    std::memcpy(&rate, &raw, sizeof rate);
    return judged(rate, std::fpclassify(rate) == FP_SUBNORMAL);
  }
  return "";
}

std::optional<uint64_t> aiff_comm_frames(const char* first, size_t count) {
  const unsigned char* comm = aiff_comm(first, count);
  if (comm == nullptr) return std::nullopt;
  return big(comm + 2, 4);
}

std::string comm_disagreement(const std::string& shown, std::optional<uint64_t> comm_frames,
                              int64_t audio_frames, int frame_bytes, int rate_hz) {
  if (!comm_frames || frame_bytes <= 0 || audio_frames < 0 ||
      *comm_frames == static_cast<uint64_t>(audio_frames))
    return "";
  // SoX, writing into a pipe, gives an unknown length as this many bytes of sound data.
  if (*comm_frames == kSoxUnknownAiffBytes / static_cast<uint64_t>(frame_bytes)) return "";
  char text[160];
  std::snprintf(text, sizeof text, "%llu frames (%.2f s), its sound data %lld (%.2f s)",
                static_cast<unsigned long long>(*comm_frames),
                static_cast<double>(*comm_frames) / rate_hz, static_cast<long long>(audio_frames),
                static_cast<double>(audio_frames) / rate_hz);
  return shown + ": its header disagrees with itself: COMM says " + text +
         "; filtering the frames its sound data holds";
}

std::string longer_than_header(const std::string& shown, int64_t frames, int64_t promised,
                               int rate_hz) {
  char text[160];
  std::snprintf(text, sizeof text, "%lld frames (%.2f s) instead of %lld (%.2f s)",
                static_cast<long long>(frames), static_cast<double>(frames) / rate_hz,
                static_cast<long long>(promised), static_cast<double>(promised) / rate_hz);
  return shown + " holds more than its header says: " + text + "; filtering all of it";
}

}  // namespace shelving_eq_tool
