// A stream (standard input, a pipe, a FIFO) as a file libsndfile can open. Its readers look at a
// file's first bytes and seek back, some walk a header's chunks, and most walk on past the audio
// chunk to look for more chunks behind it before they seek back to read the audio. A stream can
// do neither, so this source keeps the stream's first stretch, where every header lies, and
// answers a read ahead of what it has taken as the end: nothing is taken from the stream for it,
// which ends the walk. The audio is then read front to back through one window of the last
// bytes taken: memory stays bounded however long the stream.
//
// Nothing here depends on how fast the bytes come or in what pieces: the stream is taken only in
// whole blocks of kReadBytes (or to its end), and only when a read asks for the byte that follows
// what was taken. So the same bytes always give the same answers.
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
  // Takes the stream up to offset `bytes` at least (or to its end), waiting for it, and only
  // into the kept stretch. Returns the bytes kept from offset 0.
  const std::vector<char>& take_kept(sf_count_t bytes);
  // Every byte taken, then the rest of the stream, written to out_fd (a file). False when a
  // byte was already let go, or a read or write failed (errno set).
  bool drain_to(int out_fd);
  // Back to the stream's start, for a reader that opens it again; while `taking` is false,
  // reads end where the bytes taken so far end (a look at a header that takes nothing more).
  void rewind(bool taking) {
    position_ = 0;
    walked_ = 0;
    taking_ = taking;
  }

  // The first stretch of the stream, where any header lies (and all of a short stream).
  static constexpr size_t kKeptBytes = size_t{4} << 20;
  // One read of the stream: it is taken in blocks of this many bytes.
  static constexpr size_t kReadBytes = size_t{1} << 16;

 private:
  // The stream's length where it had ended by the first time a reader asked (a short stream is
  // then read as the file of those bytes would be), else a length no header exceeds. The
  // answer never changes after: a reader sizes its audio by it once.
  sf_count_t length();
  sf_count_t read(void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);
  sf_count_t tell() const;
  // Takes the next block from the fd, waiting for all of it: into the kept stretch while it has
  // room, else into the window. False at the end or on an error.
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
  bool taking_ = true;
  bool length_said_ = false;
  sf_count_t length_ = 0;
  sf_count_t walked_ = 0;  // bytes asked for ahead of the stream since a seek, and not given
  int error_ = 0;
};

}  // namespace shelving_eq_tool
