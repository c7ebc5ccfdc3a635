// Damaged input: where an Ogg file's pages are broken or cut off, and what a decoder library
// prints of its own on standard error, kept for the tool's own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

namespace shelving_eq_tool {

// libmpg123 itself, quiet, for an MP3 past a corrupt stretch: libsndfile's MP3 reader ends at
// one for good. It decodes as libsndfile does (gapless, floating point: the same samples), and
// drops what frames a stretch of bytes that only looks like MP3 makes of itself.
class Mp3Decoder {
 public:
  // fd: the MP3 file, read from its start by offset (the caller's own reads are not moved).
  // Throws ToolError where libmpg123 cannot open it.
  Mp3Decoder(int fd, int channels, int rate_hz);
  ~Mp3Decoder();
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // Up to frames frames as interleaved samples; 0 at the end.
  size_t read(double* samples, size_t frames);
  // Where (in frames decoded) each corrupt stretch was met.
  const std::vector<int64_t>& gaps() const { return gaps_; }
  struct Handle;  // libmpg123's, and the file it reads

 private:
  std::unique_ptr<Handle> handle_;
  int channels_;
  int rate_hz_;
  bool in_gap_ = false;
  bool ended_ = false;
  // Errors in a row, without a sample between them, before the rest is taken as lost.
  static constexpr int kMaxFailures = 64;
  int failures_ = 0;
  int64_t decoded_ = 0;
  std::vector<int64_t> gaps_;
  std::vector<float> floats_;
};

}  // namespace shelving_eq_tool
