#include "tools/shelving-eq/audio/sound_writer.h"

#include <algorithm>

#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

SoundWriter::SoundWriter(const std::string& path, const AudioFormat& format)
    : path_(path),
      output_(path),
      format_(format),
      bits_(std::min(integer_bits(format.format), 24)),
      pcm16_((format.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.format = format.format;
  info.channels = format.channels;
  info.samplerate = format.rate_hz;
  file_ = sf_open_fd(output_.fd(), SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) throw ToolError("cannot write " + path + ": " + sf_strerror(nullptr));
}

SoundWriter::~SoundWriter() { discard(); }

void SoundWriter::discard() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  output_.discard();
}

void SoundWriter::write(const int32_t* words, size_t frames) {
  const size_t count = frames * static_cast<size_t>(format_.channels);
  samples_ += count;
  sf_count_t written = 0;
  // Integer output is rounded here to the format's depth: libsndfile would truncate the low bits.
  if (pcm16_) {
    pcm16_buffer_.resize(count);
    clipped_ += words_to_pcm16(words, count, pcm16_buffer_.data());
    written = sf_writef_short(file_, pcm16_buffer_.data(), static_cast<sf_count_t>(frames));
  } else if (bits_ != 0) {
    ints_.resize(count);
    clipped_ += words_to_ints(words, count, bits_, ints_.data());
    written = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
  } else {
    floats_.resize(count);
    clipped_ += words_to_floats(words, count, floats_.data());
    written = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
  }
  if (written != static_cast<sf_count_t>(frames))
    throw ToolError("cannot write " + path_ + ": " + sf_strerror(file_));
}

void SoundWriter::commit() {
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) throw ToolError("cannot write " + path_ + ": " + sf_error_number(closed));
  output_.commit();
}

}  // namespace shelving_eq_tool
