// Reading any mono or stereo file libsndfile reads, as 24-bit samples (or as 16-bit ones where
// they fit).
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/shelving-eq/audio/formats.h"

namespace shelving_eq_tool {

class SoundReader {
 public:
  explicit SoundReader(const std::string& path);  // throws ToolError
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  const AudioFormat& format() const { return format_; }
  int64_t frames() const { return frames_; }
  // True for integer formats of at most 16 bits: read_pcm16 then gives every sample exactly,
  // read would give it times 256.
  bool fits_16_bits() const;
  // Reads up to frames frames as 24-bit samples; returns the frames read (0 at the end).
  size_t read(int32_t* samples, size_t frames);
  // Reads up to frames frames as 16-bit samples; returns the frames read (0 at the end).
  size_t read_pcm16(int16_t* samples, size_t frames);
  // Input samples beyond full scale (floating-point input), limited to it on reading.
  uint64_t over_full_scale() const { return over_full_scale_; }

 private:
  std::string path_;
  SNDFILE* file_ = nullptr;
  AudioFormat format_;
  int64_t frames_ = 0;
  std::vector<double> buffer_;
  uint64_t over_full_scale_ = 0;
};

}  // namespace shelving_eq_tool
