// Writing mix words in a chosen format to OUT, through an OutputFile: OUT changes only when the
// whole stream has been written.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/shelving-eq/audio/formats.h"
#include "tools/shelving-eq/audio/output_file.h"

namespace shelving_eq_tool {

class SoundWriter {
 public:
  SoundWriter(const std::string& path, const AudioFormat& format);  // throws ToolError
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  // Writes frames of mix words at 24-bit scale, limited to the format's range.
  void write(const int32_t* words, size_t frames);
  void commit();

  // Samples beyond full scale: clipped in integer formats, kept as they are in float formats.
  uint64_t clipped() const { return clipped_; }
  uint64_t samples() const { return samples_; }
  bool clips_in_file() const { return bits_ != 0; }

 private:
  void discard();

  std::string path_;
  OutputFile output_;
  SNDFILE* file_ = nullptr;
  AudioFormat format_;
  int bits_ = 0;
  bool pcm16_ = false;  // 16-bit PCM: written as 16-bit integers
  std::vector<int16_t> pcm16_buffer_;
  std::vector<int32_t> ints_;
  std::vector<float> floats_;
  uint64_t clipped_ = 0;
  uint64_t samples_ = 0;
};

}  // namespace shelving_eq_tool
