// Headers that do not say how long their audio is, mended before libsndfile reads them. A program
// that writes into a pipe cannot go back to fill in a length: it leaves WAV's data size at
// 0xFFFFFFFF (or 0), RF64's at 0, CAF's at -1. libsndfile takes those at their word: a WAV stream
// stops after 4 GiB, an RF64 or a zero-sized WAV holds nothing, a CAF is malformed. (SoX gives
// WAV's unknown size as 0x7FFFF000 bytes, which would stop a stream after 2 GiB.) The mend
// gives the audio the length the input really has (a file's) or an unbounded one (a stream's),
// where WAV needs more than 32 bits by rewriting its header as RF64's, and otherwise passes
// every byte through as it is.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shelving_eq_tool {

// A length that no input reaches: what a stream's length reads as.
constexpr sf_count_t kUnboundedLength = sf_count_t{1} << 62;

// What SoX writes into a pipe for audio of unknown length: WAV's data size, and AIFF's sound
// data (rounded down to whole frames).
constexpr uint64_t kSoxUnknownWavBytes = 0x7FFFF000;
constexpr uint64_t kSoxUnknownAiffBytes = 0x7F000000;

struct HeaderMend {
  std::vector<char> head;  // what the input's first `replaced` bytes read as
  sf_count_t replaced = 0;
  // Set where the header said there was no audio, although there is: a warning's text.
  std::string recovered;
  // Where the mend cut a size down to the input's length: the audio bytes the header claimed.
  std::optional<uint64_t> claimed_bytes;
  // Where a WAV header was rewritten as RF64's: the container it came as (WAV or WAVEX), for
  // naming it.
  int came_as = 0;
  // Bytes at the file's end that are no part of it (a header written again there).
  sf_count_t tail_cut = 0;
  // The same on a stream, whose end is known only once it comes: so many bytes are held back,
  // and dropped at the end if they are a W64 header.
  sf_count_t stream_tail = 0;
  // A FLAC's STREAMINFO total, which libsndfile would stop at: given to it as unknown, so that
  // the whole stream is decoded, and kept here as the header's promise.
  std::optional<uint64_t> header_frames;
};

// From the input's first bytes and its length (kUnboundedLength for a long stream), the mend its
// header needs; empty head when it needs none. On a stream a zero size is the writer's way of
// saying it could not know one: nothing to warn of.
// tail: the file's last bytes (none for a stream), where a header may have been written again.
HeaderMend mend_header(const char* first, size_t count, sf_count_t length, bool stream,
                       const std::vector<char>& tail = {});

// An input behind libsndfile's virtual I/O, seen with its header mended.
class MendedInput {
 public:
  // inner: the callbacks and user data of the input itself, which stay the caller's.
  MendedInput(const SF_VIRTUAL_IO& inner, void* inner_user, bool stream);
  MendedInput(const MendedInput&) = delete;
  MendedInput& operator=(const MendedInput&) = delete;

  static SF_VIRTUAL_IO callbacks();
  const std::string& recovered() const { return mend_.recovered; }
  std::optional<uint64_t> claimed_bytes() const { return mend_.claimed_bytes; }
  // The input's first bytes as they came, before any mend (up to 64 KiB).
  const std::vector<char>& first_bytes() const { return first_; }
  int came_as() const { return mend_.came_as; }
  std::optional<uint64_t> header_frames() const { return mend_.header_frames; }

 private:
  sf_count_t length();
  sf_count_t read(void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);
  sf_count_t tell() const;

  SF_VIRTUAL_IO inner_;
  void* inner_user_;
  HeaderMend mend_;
  std::vector<char> first_;
  sf_count_t position_ = 0;
  // A stream's bytes taken ahead of what was read (stream_tail): from inner offset held_at_.
  std::vector<char> held_;
  sf_count_t held_at_ = -1;
  sf_count_t read_holding_back(char* out, sf_count_t inner_at, sf_count_t count);
};

}  // namespace shelving_eq_tool
