// Minimal 32-bit float WAV reading and writing, enough for what the hosts read and write.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Stores and loads interleaved float samples as WAV, copying header fields in the machine's own
// byte order, which must be little-endian to match the format. Writing emits one fixed header and
// then the samples. Reading loads the whole file and walks its chunks up to the data, which must
// come after the format. When reading fails, the error text is set, and channels and rate may
// already have been changed.
struct WavData {
  int channels = 0;
  uint32_t rate = 0;
  std::vector<float> samples;  // interleaved
};

inline bool write_float_wav(const std::string& path, const WavData& wav) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(wav.samples.size() * 4);
  const auto channels = static_cast<uint16_t>(wav.channels);
  out.write("RIFF", 4);
  // Counts all that follows this field: "WAVE", the format chunk's header and body, the data
  // header and the data. Two samples give 36 + 8 = 44.
  u32(4 + 8 + 16 + 8 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(wav.rate);
  // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
  u32(wav.rate * 4u * channels);
  u16(static_cast<uint16_t>(4 * channels));
  u16(32);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(wav.samples.data()), data_bytes);
  return static_cast<bool>(out);
}

// Walks the chunks (hosts add their own); takes plain or extensible IEEE float, 32 bits.
inline bool read_float_wav(const std::string& path, WavData* wav, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&bytes](size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  auto u16 = [&bytes](size_t at) {
    uint16_t v;
    std::memcpy(&v, &bytes[at], 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(&bytes[8], "WAVE", 4) != 0) {
    *error = path + ": not a RIFF WAVE file";
    return false;
  }
  bool have_format = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    // Only a data chunk may claim more bytes than the file holds; it is shortened below.
    if (body + size > bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) break;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
      uint16_t tag = u16(body);
      // The extensible format keeps the real tag in the first two bytes of its subformat field, at
      // offset 24, hence the need for 26 bytes.
      if (tag == 0xFFFE && size >= 26) tag = u16(body + 24);
      wav->channels = u16(body + 2);
      wav->rate = u32(body + 4);
      if (tag != 3 || u16(body + 14) != 32) {
        *error = path + ": not 32-bit float";
        return false;
      }
      have_format = true;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if (!have_format) break;
      // A data chunk claiming 100 bytes with 42 present gives 10 samples; the two odd bytes are
      // dropped.
      const size_t available = std::min<size_t>(size, bytes.size() - body);
      wav->samples.resize(available / 4);
      std::memcpy(wav->samples.data(), &bytes[body], wav->samples.size() * 4);
      return true;
    }
    // Chunks start at even offsets and the pad byte is not in the size: a size of 5 advances 8 + 5
    // + 1 = 14 bytes.
    at = body + size + (size & 1);
  }
  *error = path + ": no float format and data chunk";
  return false;
}
