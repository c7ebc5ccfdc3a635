#include "tools/shelving-eq/audio/sound_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

SF_INFO info_for(const AudioFormat& format) {
  SF_INFO info{};
  info.format = format.format;
  info.channels = format.channels;
  info.samplerate = format.rate_hz;
  return info;
}

bool riff(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && riff_bytes_per_sample(format) > 0;
}

// Containers libsndfile writes into a pipe as it goes.
bool streams_itself(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_AU ||
         major == SF_FORMAT_RAW;
}

// Encodings whose file libsndfile cannot make without a single frame.
bool holds_no_empty_stream(int format) {
  return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ||
         (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
}

}  // namespace

SoundWriter::SoundWriter(const std::string& path, const AudioFormat& format,
                         std::optional<int64_t> frames, const Metadata* metadata,
                         bool keep_existing, const OutputFolder& folder)
    : output_(path, keep_existing, folder),
      format_(format),
      frames_(frames),
      bits_(std::min(integer_bits(format.format), 24)),
      pcm16_((format.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
  // Only WAVE_FORMAT_EXTENSIBLE says where the channels go.
  if ((format_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && metadata != nullptr &&
      !metadata->channel_map.empty() && !layout_implied(SF_FORMAT_WAV, metadata->channel_map))
    format_.format = SF_FORMAT_WAVEX | (format_.format & SF_FORMAT_SUBMASK);
  // Compressed encodings take fewer bytes than 16-bit samples: a bound for the limit.
  const int sample_bytes = riff_bytes_per_sample(format_.format);
  sample_bytes_ = sample_bytes > 0 ? sample_bytes : 2;
  std::optional<uint64_t> data_bytes;
  if (frames_ && sample_bytes > 0)
    data_bytes = static_cast<uint64_t>(*frames_) * static_cast<uint64_t>(format_.channels) *
                 static_cast<uint64_t>(sample_bytes);
  // A WAV stream goes out as it is written, its sizes marked unknown where they do not fit.
  if (output_.seekable() || !riff(format_.format)) {
    const SizePlan plan = plan_for_size(format_.format, data_bytes);
    if (!plan.fits) throw ToolError(failure(too_big(data_bytes)));
    format_.format = plan.format;
    auto_downgrade_ = plan.auto_downgrade;
    limit_bytes_ = plan.limit_bytes;
  }
  SF_INFO info = info_for(format_);
  if (!sf_format_check(&info))
    throw ToolError(failure(describe_format(format_.format) + " cannot hold " +
                            std::to_string(format_.channels) + " channels at " +
                            std::to_string(format_.rate_hz) + " Hz"));
  if (output_.seekable()) {
    buffered_ = std::make_unique<BufferedFile>(output_.fd());
    buffered_io_ = BufferedFile::callbacks();
    file_ = sf_open_virtual(&buffered_io_, SFM_WRITE, &info, buffered_.get());
  } else if (riff(format.format)) {
    sink_ = std::make_unique<RiffStreamSink>(&output_);
    sink_io_ = RiffStreamSink::callbacks();
    file_ = sf_open_virtual(&sink_io_, SFM_WRITE, &info, sink_.get());
  } else {
    // libsndfile writes some formats to a stream itself; the others are made in an unnamed
    // temporary file and copied out when complete.
    if (streams_itself(format.format)) {
      file_ = sf_open_fd(output_.fd(), SFM_WRITE, &info, SF_FALSE);
    } else {
      spool_ = std::tmpfile();
      if (spool_ == nullptr) throw ToolError(failure(std::strerror(errno)));
      file_ = sf_open_fd(fileno(spool_), SFM_WRITE, &info, SF_FALSE);
    }
  }
  if (file_ == nullptr) throw ToolError(failure(sf_strerror(nullptr)));
  if (auto_downgrade_) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  if (metadata != nullptr)
    kept_ = write_metadata(file_, format_.format, format_.channels, *metadata);
}

std::string SoundWriter::too_big(std::optional<uint64_t> data_bytes) const {
  return size_limit_text(format_.format, data_bytes);
}

std::string SoundWriter::write_failure(const char* sndfile_message) const {
  if (buffered_ && buffered_->error() != 0) return failure(std::strerror(buffered_->error()));
  // libsndfile's own message says only "system error": errno says which.
  return failure(errno != 0 ? std::strerror(errno) : sndfile_message);
}

SoundWriter::~SoundWriter() { discard(); }

void SoundWriter::discard() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  if (spool_ != nullptr) std::fclose(spool_);
  spool_ = nullptr;
  output_.discard();
}

void SoundWriter::write(const int32_t* words, size_t frames) {
  if (limit_bytes_ != 0) {
    const uint64_t bytes = data_bytes_ + frames * static_cast<size_t>(format_.channels) *
                                             static_cast<uint64_t>(sample_bytes_);
    // Stopped before the sizes wrap: the file is discarded, never left with a wrong header.
    if (bytes > limit_bytes_) throw ToolError(failure(too_big(std::nullopt)));
    data_bytes_ = bytes;
  }
  if (sink_ && !sink_->released()) {
    // libsndfile lays the header out anew at the first write, with the strings set since the
    // open: have it do so now, so that the header sent is the one the audio follows.
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    const auto bytes =
        static_cast<uint64_t>(riff_bytes_per_sample(format_.format) * format_.channels);
    if (frames_)
      sink_->release(static_cast<uint64_t>(*frames_) * bytes, static_cast<uint64_t>(*frames_));
    else
      sink_->release(std::nullopt, std::nullopt);
  }
  const size_t count = frames * static_cast<size_t>(format_.channels);
  samples_ += count;
  int32_t low = 0;
  int32_t high = 0;
  for (size_t i = 0; i < count; ++i) {
    low = std::min(low, words[i]);
    high = std::max(high, words[i]);
  }
  peak_word_ = std::max({peak_word_, -int64_t{low}, int64_t{high}});
  errno = 0;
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
    beyond_ += words_to_floats(words, count, floats_.data(), &clipped_);
    written = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
  }
  if (sink_ && !sink_->error().empty()) throw ToolError(sink_->error());
  // Every 128 Ki samples (a quarter to half a megabyte) the disk starts on what is written, so that
  // it never waits for the tool and the sync at the end is short. Kicks megabytes apart leave the
  // disk idle in between: an hour-long file's final sync then takes a quarter of the run.
  // The first kicks come sooner (16, 32 and 64 Ki samples), so that most of a short file is on its
  // way to the disk before the final sync has to wait for it.
  constexpr uint64_t kWritebackSamples = uint64_t{1} << 17;
  if (samples_ >= next_writeback_) {
    output_.start_writeback();
    while (next_writeback_ <= samples_)
      next_writeback_ += std::min(next_writeback_, kWritebackSamples);
  }
  if (written != static_cast<sf_count_t>(frames))
    throw ToolError(write_failure(sf_strerror(file_)));
}

void SoundWriter::commit() {
  finish_stream();
  output_.commit();
}

bool SoundWriter::commit_deferred(std::string* temp_path, std::string* target_path) {
  finish_stream();
  return output_.commit_deferred(temp_path, target_path);
}

void SoundWriter::finish_stream() {
  if (samples_ == 0 && holds_no_empty_stream(format_.format))
    throw ToolError(failure("IN holds no audio, and " + describe_format(format_.format) +
                            " cannot hold an empty stream; choose another format (e.g. wav)"));
  if (sink_ && !sink_->released()) sink_->release(0, 0);
  errno = 0;
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (sink_ && !sink_->error().empty()) throw ToolError(sink_->error());
  if (closed != 0 || (buffered_ && !buffered_->flush()))
    throw ToolError(write_failure(sf_error_number(closed)));
  if (auto_downgrade_) {
    char magic[4] = {};
    if (pread(output_.fd(), magic, sizeof magic, 0) == 4 && std::memcmp(magic, "RIFF", 4) == 0)
      format_.format = SF_FORMAT_WAVEX | (format_.format & SF_FORMAT_SUBMASK);
  }
  if (spool_ != nullptr) {
    std::rewind(spool_);
    char buffer[1 << 16];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, spool_)) > 0;)
      output_.write(buffer, got);
    std::fclose(spool_);
    spool_ = nullptr;
  }
}

}  // namespace shelving_eq_tool
