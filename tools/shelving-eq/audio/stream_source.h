// Standard input as a file libsndfile can open. Its readers look at a file's first bytes and
// seek back, and some seek about in the header; a pipe cannot. This source keeps the first
// stretch of the stream, so that seeks within it work, and reads forward for seeks ahead.
#pragma once

#include <sndfile.h>

#include <vector>

namespace shelving_eq_tool {

class StreamSource {
 public:
  explicit StreamSource(int fd) : fd_(fd) {}

  // Callbacks for sf_open_virtual; user_data is the source.
  static SF_VIRTUAL_IO callbacks();

 private:
  sf_count_t read(void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);
  // The stream's length where it ends within the kept stretch, else a length no header exceeds.
  sf_count_t length();
  // Reads from the fd into the kept stretch, or into scratch past it; false at the end.
  bool fill();

  int fd_;
  std::vector<char> kept_;  // the stream's first bytes, from offset 0
  sf_count_t position_ = 0;
  sf_count_t received_ = 0;  // bytes taken from the fd so far
  bool ended_ = false;
  std::vector<char> pending_;  // bytes received past the kept stretch, not yet read
  sf_count_t pending_at_ = 0;  // the stream offset of pending_[0]
};

}  // namespace shelving_eq_tool
