// A stream (standard input, a pipe, a FIFO) as a file libsndfile can open. Its readers look at a
// file's first bytes and seek back, some walk a header's chunks, and most walk on past the audio
// chunk to look for more chunks behind it before they seek back to read the audio. A stream can
// do neither, so this source keeps the stream's first stretch, where every header lies, and
// answers a seek beyond it lazily: nothing is taken from the stream for it, and a read there
// finds the end, which ends the walk. The audio is then read front to back through one window of
// the last bytes taken: memory stays bounded however long the stream.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace shelving_eq_tool {

class StreamSource {
 public:
  explicit StreamSource(int fd);

  // Callbacks for sf_open_virtual; user_data is the source.
  static SF_VIRTUAL_IO callbacks();

  // Set once libsndfile went back to bytes the stream no longer holds: what it read from there
  // is missing, and the decode cannot be trusted.
  bool lost() const { return lost_; }
  // The errno of a failed read of the stream, or 0.
  int error() const { return error_; }
  // True when the stream's end has been read.
  bool ended() const { return ended_; }
  // The bytes taken from the stream so far.
  sf_count_t received() const { return received_; }
  // The stream's first bytes, after taking the kept stretch (or the whole of a short stream);
  // ended() then tells whether that was all.
  const std::vector<char>& head() {
    length();
    return kept_;
  }

  // The first stretch of the stream, where any header lies (and all of a short stream).
  static constexpr size_t kKeptBytes = size_t{4} << 20;
  // How long the opening waits for the stream to show its length (its end within the kept
  // stretch) before it takes the stream as long.
  static constexpr int kProbeMilliseconds = 200;
  // How long a header's walk within the kept stretch waits for bytes that have not come yet.
  static constexpr int kGapMilliseconds = 50;
  // One read of the stream.
  static constexpr size_t kReadBytes = size_t{1} << 16;

 private:
  sf_count_t read(void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);
  sf_count_t tell() const;
  // True when bytes (or the end) can be read within milliseconds.
  bool arriving(int milliseconds) const;
  // The stream's length where it ends within the kept stretch and arrives by the probe's
  // deadline, else a length no header exceeds.
  sf_count_t length();
  // Takes the next bytes from the fd: into the kept stretch while it has room, else into the
  // window. False at the end or on an error.
  bool fill();

  int fd_;
  std::vector<char> kept_;  // the stream's first bytes, from offset 0
  std::unique_ptr<char[]> window_;
  sf_count_t window_at_ = 0;  // the stream offset of window_[0]
  size_t window_bytes_ = 0;
  sf_count_t position_ = 0;
  sf_count_t received_ = 0;
  bool ended_ = false;
  bool lost_ = false;
  bool probed_ = false;
  sf_count_t walked_ = 0;  // bytes asked for past the kept stretch since a seek, and not there
  int error_ = 0;
};

}  // namespace shelving_eq_tool
