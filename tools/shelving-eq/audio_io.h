// Audio files through libsndfile: reading any mono or stereo file as 24-bit samples (or as 16-bit
// ones where they fit), and writing mix words in a chosen format to a temporary file that
// replaces OUT only when done.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/shelving-eq/sample_convert.h"

namespace shelving_eq_tool {

struct AudioFormat {
  int format = 0;  // libsndfile's major | subtype
  int channels = 0;
  int rate_hz = 0;
};

// "WAV, 16-bit PCM"
std::string describe_format(int format);

// Resolves a --format value: "wav", "flac", "pcm24", "float", "wav:pcm24", ... Parts not given
// are taken from the input's format where the container allows them. Throws ToolError.
int resolve_format(const std::string& wanted, int input_format);

// The major format an extension such as ".flac" names, or 0.
int format_for_extension(const std::string& path);

// Bits of an integer output format (8, 16, 24, 32), or 0 for floating-point output.
int integer_bits(int format);

// True when both paths name one existing file, however they are spelt.
bool same_file(const std::string& a, const std::string& b);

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

// Writes to a temporary file beside path; commit() renames it to path. Until then, and on any
// failure, path is left as it was and the temporary file is removed.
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
  std::string temp_path_;
  int fd_ = -1;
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
