// WAV into a device, a FIFO or a pipe. libsndfile writes a WAV header first and fills in its
// sizes at the end, seeking back; a stream cannot seek. This sink holds the header until the
// first audio is written, fills in the sizes from the length known in advance (or marks them
// unknown, as streamed WAV does), and from then on passes bytes straight through, dropping the
// header rewritten at the end.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/shelving-eq/audio/output_file.h"

namespace shelving_eq_tool {

class RiffStreamSink {
 public:
  explicit RiffStreamSink(OutputFile* output) : output_(output) {}

  // Callbacks for sf_open_virtual; user_data is the sink.
  static SF_VIRTUAL_IO callbacks();

  bool released() const { return released_; }
  // Why a write failed ("cannot write OUT: ..."), or empty.
  const std::string& error() const { return error_; }
  // Sends the header with its sizes set for data_bytes of audio (unknown: nothing). Throws
  // ToolError.
  void release(std::optional<uint64_t> data_bytes, std::optional<uint64_t> frames);

 private:
  sf_count_t write(const void* data, sf_count_t count);
  sf_count_t pass_on(const void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);

  OutputFile* output_;
  std::vector<unsigned char> held_;
  bool released_ = false;
  sf_count_t position_ = 0;
  sf_count_t emitted_ = 0;
  std::string error_;
};

// Bytes per sample of a WAV encoding whose size follows from its frame count, else 0.
int riff_bytes_per_sample(int format);

}  // namespace shelving_eq_tool
