// Writing mix words in a chosen format to OUT through an OutputFile: a file changes only when the
// whole stream has been written; a device, a FIFO or standard output gets the stream as it goes.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shelving/word_conversions.h"
#include "tools/shelving-eq/audio/buffered_file.h"
#include "tools/shelving-eq/audio/formats.h"
#include "tools/shelving-eq/audio/metadata.h"
#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/audio/stream_sink.h"

namespace shelving_eq_tool {

class SoundWriter {
 public:
  // frames: what the stream will hold, when known; a WAV stream's header says it, and a
  // container with 32-bit sizes that cannot hold it fails here. A WAV file that may not fit in
  // 4 GiB is written as RF64, which stays plain WAV if it ends smaller. metadata: what to keep
  // of IN's, where the container holds it; a channel layout makes WAV extensible. folder: a
  // batch's (see OutputFile).
  SoundWriter(const std::string& path, const AudioFormat& format,
              std::optional<int64_t> frames = std::nullopt, const Metadata* metadata = nullptr,
              bool keep_existing = false, const OutputFolder& folder = {});  // throws ToolError
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  // What OUT kept of the metadata given to the constructor.
  const MetadataKept& metadata_kept() const { return kept_; }
  // The format written: a WAV format may have become WAVEX (a layout) or RF64 (its size); after
  // commit, RF64 that stayed small reads WAVEX.
  int format() const { return format_.format; }
  // Writes frames of mix words, converted to the format's scale.
  void write(const int32_t* words, size_t frames);
  void commit();
  // commit for a batch: see OutputFile::commit_deferred.
  bool commit_deferred(std::string* temp_path, std::string* target_path);

  // Samples clipped in OUT's format: beyond an integer format's range, or (floating point) at
  // the ends of the words' range.
  uint64_t clipped() const { return clipped_; }
  // Floating-point output beyond full scale, kept as it is.
  uint64_t beyond_full_scale() const { return beyond_; }
  uint64_t samples() const { return samples_; }
  // The largest magnitude given to write, full scale 1, before any clipping.
  double peak() const { return static_cast<double>(peak_word_) / kMixFullScale; }
  bool integer_output() const { return bits_ != 0; }

 private:
  void finish_stream();
  void discard();
  std::string failure(const std::string& reason) const { return output_.failure(reason); }
  // Why a write failed: the buffered file's error, else errno, else libsndfile's message.
  std::string write_failure(const char* sndfile_message) const;
  // Why the audio does not fit the container's 32-bit sizes.
  std::string too_big(std::optional<uint64_t> data_bytes) const;  // known in advance, or not

  OutputFile output_;
  std::unique_ptr<BufferedFile> buffered_;  // a file: written in large pieces
  SF_VIRTUAL_IO buffered_io_{};
  std::unique_ptr<RiffStreamSink> sink_;  // a WAV stream
  SF_VIRTUAL_IO sink_io_{};
  std::FILE* spool_ = nullptr;  // a stream libsndfile cannot write as it goes
  SNDFILE* file_ = nullptr;
  AudioFormat format_;
  std::optional<int64_t> frames_;
  MetadataKept kept_;
  bool auto_downgrade_ = false;  // RF64 that libsndfile may leave plain WAV
  uint64_t limit_bytes_ = 0;     // audio bytes the container holds; 0: no limit
  uint64_t data_bytes_ = 0;      // audio bytes written (or a bound of them, compressed)
  int sample_bytes_ = 0;         // audio bytes a sample takes (a bound of it, compressed)
  int bits_ = 0;
  bool pcm16_ = false;  // 16-bit PCM: written as 16-bit integers
  std::vector<int16_t> pcm16_buffer_;
  std::vector<int32_t> ints_;
  std::vector<float> floats_;
  uint64_t clipped_ = 0;
  uint64_t beyond_ = 0;
  uint64_t samples_ = 0;
  int64_t peak_word_ = 0;
  uint64_t next_writeback_ = uint64_t{1} << 14;  // samples written when the disk is next kicked
};

}  // namespace shelving_eq_tool
