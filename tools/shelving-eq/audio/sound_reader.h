// Reading any file libsndfile reads, or standard input ("-"), as 16-bit samples where they fit
// and as mix words (full scale 2^23) otherwise. A decode error is a failure naming the frame;
// a file shorter than its header says is read as far as it goes, with a warning.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/shelving-eq/audio/buffered_file.h"
#include "tools/shelving-eq/audio/damage.h"
#include "tools/shelving-eq/audio/formats.h"
#include "tools/shelving-eq/audio/header_mend.h"
#include "tools/shelving-eq/audio/stream_source.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

// How a file's samples become mix words.
enum class InputKind {
  kPcm16,  // at most 16 bits: mixed by the host's PCM16 merge at volume 256
  kWords,  // wider integers or floating point: mix words of the tool's own
};

// What header-less samples hold, as the command line says it (encoding 0: the input has a header).
struct RawLayout {
  int encoding = 0;  // libsndfile's subtype with its byte order
  int rate_hz = 0;
  int channels = 0;
};

class SoundReader {
 public:
  explicit SoundReader(const std::string& path, const RawLayout& raw = {});  // throws ToolError
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  const std::string& path() const { return path_; }
  const AudioFormat& format() const { return format_; }
  // The frames the header promises, where it promises a number.
  std::optional<int64_t> frames() const { return frames_; }
  // Whether the audio may go on past frames() (a FLAC's total, which is only the header's word):
  // a stream's header must not be sized by it.
  bool frames_may_grow() const { return mended_ && mended_->header_frames().has_value(); }
  InputKind kind() const;
  // Reads up to frames frames as 16-bit samples (kPcm16); returns the frames read, 0 at the end.
  size_t read_pcm16(int16_t* samples, size_t frames);
  // Reads up to frames frames as mix words (kWords); returns the frames read, 0 at the end.
  size_t read_words(int32_t* words, size_t frames);
  // Floating-point input beyond the words' range (+48 dBFS), limited to it on reading.
  uint64_t over_range() const { return over_range_; }
  // What was wrong with the input's header: a length mended, or more promised than the input
  // holds (said on opening where the length is known, else once the reading has met the end).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // What -v says of how the input was read (a stream copied whole before it was decoded).
  const std::vector<std::string>& notes() const { return notes_; }
  // The file's strings (title, artist, ...), by libsndfile's SF_STR_ number.
  std::vector<std::pair<int, std::string>> strings() const;
  // The open file, for what libsndfile keeps beside the audio (layout, chunks, markers).
  SNDFILE* handle() const { return file_; }
  // A corrupt stretch inside the audio stops the reading there (the default), or is passed
  // over: what decodes on both sides is read, and each gap is a warning.
  void keep_going_past_damage(bool keep) { keep_going_ = keep; }

 private:
  // Opening, step by step.
  void open_input(const std::string& path, bool is_raw, SF_INFO* info);
  void open_stream(int fd, bool is_raw, SF_INFO* info);
  void open_through(SF_VIRTUAL_IO io, void* source, bool stream, bool is_raw, SF_INFO* info);
  void check_opened(const SF_INFO& info);
  void take_promise(const SF_INFO& info);
  void check_whole_frames(const SF_INFO& info);
  void check_claimed_length(const SF_INFO& info);
  // The reader's failures, each worded once: "cannot VERB IN[ at WHERE]: why".
  std::string failure(const char* verb, const std::string& where, const std::string& why) const;
  // "cannot read IN: why"
  ToolError unreadable(const std::string& why) const;
  // "cannot decode IN at WHERE: why" (with what the decoder said, through with_chatter, where it
  // was the decoder that stopped)
  std::string undecodable(const std::string& where, const std::string& why) const;
  size_t checked(sf_count_t got, size_t wanted);
  std::string shortfall(int64_t frames, int64_t promised) const;
  void spool_stream();
  void check_bound() const;
  // Damage: what is said or done where the decoder failed or stopped early.
  void look_for_ogg_damage();
  void decode_failed(int error);
  std::optional<int64_t> resume_after(int64_t frame);
  bool reopen_at(int64_t frame);
  void reading_ended();
  std::string with_chatter(std::string text);
  std::string mp3_damage_note() const;
  bool go_on_in_mp3();
  size_t read_mp3(int32_t* words, size_t frames);
  std::string ogg_gap_text(const OggGap& gap, std::optional<int64_t> lost) const;
  // The file buffered_ reads, which the damage checks read again on their own.
  int file_fd() const { return spool_fd_ >= 0 ? spool_fd_ : fd_ >= 0 ? fd_ : STDIN_FILENO; }
  bool is_major(int major) const { return (format_.format & SF_FORMAT_TYPEMASK) == major; }

  std::string path_;
  std::unique_ptr<StreamSource> stream_;
  int fd_ = -1;  // a file read through buffered_
  std::unique_ptr<BufferedFile> buffered_;
  int spool_fd_ = -1;  // a stream's whole copy, read through buffered_
  SNDFILE* file_ = nullptr;
  AudioFormat format_;
  std::optional<int64_t> frames_;
  int64_t done_ = 0;
  std::vector<int32_t> ints_;
  std::vector<double> doubles_;
  uint64_t over_range_ = 0;
  std::unique_ptr<MendedInput> mended_;
  std::vector<std::string> warnings_;
  std::vector<std::string> notes_;
  bool short_said_ = false;
  bool long_said_ = false;
  bool keep_going_ = false;
  bool ogg_scanned_ = false;
  std::optional<OggDamage> ogg_damage_;
  int64_t lost_ = 0;    // frames of damaged stretches passed over
  bool ended_ = false;  // nothing more to read: the rest was cut off or damaged
  bool end_said_ = false;
  DecoderChatter chatter_;
  std::unique_ptr<Mp3Decoder> mp3_;  // past a corrupt stretch of an MP3
  int64_t mp3_from_ = 0;
};

}  // namespace shelving_eq_tool
