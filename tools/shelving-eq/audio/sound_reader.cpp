#include "tools/shelving-eq/audio/sound_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

SoundReader::SoundReader(const std::string& path) : path_(path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    throw ToolError("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISDIR(status.st_mode)) throw ToolError("cannot read " + path + ": it is a directory");
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) throw ToolError("cannot read " + path + ": " + sf_strerror(nullptr));
  format_ = {info.format, info.channels, info.samplerate};
  frames_ = info.frames;
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::fits_16_bits() const {
  const int bits = integer_bits(format_.format);
  return bits != 0 && bits <= 16;
}

size_t SoundReader::read(int32_t* samples, size_t frames) {
  buffer_.resize(frames * static_cast<size_t>(format_.channels));
  const sf_count_t got = sf_readf_double(file_, buffer_.data(), static_cast<sf_count_t>(frames));
  if (got < 0) throw ToolError("cannot read " + path_ + ": " + sf_strerror(file_));
  const size_t count = static_cast<size_t>(got) * static_cast<size_t>(format_.channels);
  over_full_scale_ += to_24_bit(buffer_.data(), count, samples);
  return static_cast<size_t>(got);
}

size_t SoundReader::read_pcm16(int16_t* samples, size_t frames) {
  const sf_count_t got = sf_readf_short(file_, samples, static_cast<sf_count_t>(frames));
  if (got < 0) throw ToolError("cannot read " + path_ + ": " + sf_strerror(file_));
  return static_cast<size_t>(got);
}

}  // namespace shelving_eq_tool
