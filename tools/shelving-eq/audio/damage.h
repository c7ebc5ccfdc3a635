// Damaged input: where an Ogg file's pages are broken or cut off, and what a decoder library
// prints of its own on standard error, kept for the tool's own messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shelving_eq_tool {

// "frame 1585152 (35.94 s)"
std::string frame_text(int64_t frame, int rate_hz);

// A stretch of an Ogg file whose pages fail their checksum or lost their framing.
struct OggGap {
  int64_t from_frame = 0;  // the last whole page before it ends here
  int64_t to_frame = 0;    // the first whole page after it ends here: an upper bound of the loss
  int64_t byte = 0;
  int64_t bytes = 0;
};

struct OggDamage {
  std::vector<OggGap> gaps;
  bool cut_short = false;  // no end-of-stream page: the file stops inside its audio
  int64_t last_frame = 0;  // where the last whole page ends
  bool read_failed = false;
};

// Walks the pages of the Ogg file open on fd (the first logical stream's). Granule positions
// become frames at rate_hz: Opus's count at 48 kHz from its pre-skip, Vorbis's from 0.
OggDamage scan_ogg(int fd, bool opus, int rate_hz);

// Standard error, taken over while a decoder call runs: libmpg123 prints its notes there
// itself, and libsndfile gives no way to quiet it. Its lines are kept; anything else that was
// written meanwhile (another thread's) is passed on as it was.
class DecoderChatter {
 public:
  DecoderChatter() = default;
  ~DecoderChatter();
  DecoderChatter(const DecoderChatter&) = delete;
  DecoderChatter& operator=(const DecoderChatter&) = delete;

  class Scope {
   public:
    explicit Scope(DecoderChatter* chatter);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DecoderChatter* chatter_;
    int saved_ = -1;
  };

  bool empty() const { return lines_.empty(); }
  // The first line, and how many followed: one clause for a message of the tool's.
  std::string summary() const;
  void clear() { lines_.clear(); }

 private:
  void take(int saved);
  int sink_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace shelving_eq_tool
