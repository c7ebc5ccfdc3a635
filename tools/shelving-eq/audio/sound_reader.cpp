#include "tools/shelving-eq/audio/sound_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/shelving-eq/audio/decode_bound.h"
#include "tools/shelving-eq/audio/header_checks.h"
#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/audio/stream_sink.h"
#include "tools/shelving-eq/audio/stream_spool.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

std::string seconds_text(double frames, int rate_hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", frames / rate_hz);
  return text;
}

// The length a header claims for its audio, where libsndfile logged it: each container its own
// way ("data : N (should be M)" in WAV, " SSND : N (...)" in AIFF, "  Data Size : N" in AU and
// RF64's ds64, "data : N" in W64 and CAF).
std::optional<uint64_t> claimed_bytes(SNDFILE* file, int format) {
  char log[16384] = "";
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "data" && key != "ssnd" && key != "data size") continue;
    unsigned long long claimed = 0;
    if (std::sscanf(line.c_str() + colon + 1, " %llu", &claimed) != 1) continue;
    // What each size counts besides the samples: W64's chunk header, AIFF's offset and block
    // size, CAF's edit count.
    const int major = format & SF_FORMAT_TYPEMASK;
    const unsigned long long extra = major == SF_FORMAT_W64    ? 24
                                     : major == SF_FORMAT_AIFF ? 8
                                     : major == SF_FORMAT_CAF  ? 4
                                                               : 0;
    claimed -= std::min(claimed, extra);
    return claimed;
  }
  return std::nullopt;
}

// A count no header promised: libsndfile's own "unknown" (a FLAC stream without a total), or one
// it derived from the unknown length that a long stream reports.
std::optional<int64_t> promised_frames(sf_count_t frames) {
  if (frames < 0 || frames >= (sf_count_t{1} << 40)) return std::nullopt;
  return frames;
}

}  // namespace

SoundReader::SoundReader(const std::string& path, const RawLayout& raw) : path_(path) {
  // What a decoder prints of its own while opening is kept for the tool's messages.
  const DecoderChatter::Scope quiet(&chatter_);
  // A constructor that throws runs no destructor: what it opened is closed here (a pipe's writer
  // would otherwise wait on its reader for ever).
  struct CloseOnThrow {
    SoundReader* reader;
    ~CloseOnThrow() {
      if (reader == nullptr) return;
      if (reader->file_ != nullptr) sf_close(reader->file_);
      if (reader->fd_ >= 0) close(reader->fd_);
      if (reader->spool_fd_ >= 0) close(reader->spool_fd_);
    }
  } opened{this};
  SF_INFO info{};
  // Raw samples have no header to mend or to look at: libsndfile is told what they are.
  const bool is_raw = raw.encoding != 0;
  if (is_raw) {
    info.format = SF_FORMAT_RAW | raw.encoding;
    info.samplerate = raw.rate_hz;
    info.channels = raw.channels;
  }
  open_input(path, is_raw, &info);
  check_opened(info);
  take_promise(info);
  if (is_raw)
    check_whole_frames(info);
  else
    check_claimed_length(info);
  opened.reader = nullptr;
}

void SoundReader::open_through(SF_VIRTUAL_IO io, void* source, bool stream, bool is_raw,
                               SF_INFO* info) {
  if (is_raw) {
    file_ = sf_open_virtual(&io, SFM_READ, info, source);
    return;
  }
  mended_ = std::make_unique<MendedInput>(io, source, stream);
  SF_VIRTUAL_IO mended_io = MendedInput::callbacks();
  file_ = sf_open_virtual(&mended_io, SFM_READ, info, mended_.get());
}

// A stream (standard input, a FIFO, a pipe as /dev/fd/N) of samples is read as it arrives;
// any other is copied whole and read as the file the copy is.
void SoundReader::open_stream(int fd, bool is_raw, SF_INFO* info) {
  stream_ = std::make_unique<StreamSource>(fd);
  if (is_raw) {
    open_through(StreamSource::callbacks(), stream_.get(), true, is_raw, info);
    return;
  }
  // A look at the header first, taking nothing more of the stream, says the encoding: a
  // decoder of another may read on, and all that was taken must still be there to copy.
  if (streamed_audio_start(*stream_)) {
    stream_->rewind(false);
    open_through(StreamSource::callbacks(), stream_.get(), true, is_raw, info);
    const bool as_it_arrives = file_ != nullptr && decodes_as_it_arrives(info->format);
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    *info = SF_INFO{};
    stream_->rewind(true);
    if (as_it_arrives) {
      open_through(StreamSource::callbacks(), stream_.get(), true, is_raw, info);
      return;
    }
  }
  spool_stream();
  open_through(BufferedFile::callbacks(), buffered_.get(), true, is_raw, info);
}

// Standard input or a named file, each as the stream or the file it is.
void SoundReader::open_input(const std::string& path, bool is_raw, SF_INFO* info) {
  if (path == "-") path_ = "standard input";
  struct stat input_status {};
  if (path == "-" && fstat(STDIN_FILENO, &input_status) != 0)
    throw unreadable(errno == EBADF ? "it is closed" : std::strerror(errno));
  if (path == "-" && S_ISDIR(input_status.st_mode)) throw unreadable("it is a directory");
  if (path == "-" && !S_ISREG(input_status.st_mode)) {
    open_stream(STDIN_FILENO, is_raw, info);
  } else if (path == "-") {
    // Redirected from a file: read as the file it is.
    buffered_ = std::make_unique<BufferedFile>(STDIN_FILENO);
    open_through(BufferedFile::callbacks(), buffered_.get(), false, is_raw, info);
  } else {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw unreadable(std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw unreadable("it is a directory");
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw unreadable(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) {
      open_stream(fd_, is_raw, info);
    } else {
      buffered_ = std::make_unique<BufferedFile>(fd_);
      open_through(BufferedFile::callbacks(), buffered_.get(), false, is_raw, info);
    }
  }
}

// Whether what was opened is audio at all: the reasons it is not, then its format.
void SoundReader::check_opened(const SF_INFO& info) {
  // Only a header says what a file holds: libsndfile would also take any bytes named .gsm,
  // .vox or .au as headerless audio of that kind, and an empty file as no audio.
  if (file_ == nullptr && buffered_ && buffered_->length() == 0) throw unreadable("it is empty");
  // A rate that is none, which libsndfile would make a whole number of.
  if (mended_)
    if (const std::string problem = header_rate_problem(*mended_); !problem.empty())
      throw unreadable(problem);
  if (file_ == nullptr) {
    const int error = sf_error(nullptr);
    throw unreadable(sf_error_number(error));
  }
  format_ = {info.format, info.channels, info.samplerate};
  // A WAV stream read as RF64 is still named as what it is.
  if (mended_ && mended_->came_as() != 0)
    format_.format = mended_->came_as() | (info.format & ~SF_FORMAT_TYPEMASK);
  if (info.channels < 1 || info.samplerate < 1)
    throw unreadable("no channels or no rate in its header");
}

// The frames the input promises, and what mending its header said.
void SoundReader::take_promise(const SF_INFO& info) {
  frames_ = promised_frames(info.frames);
  // A FLAC's total, which the decoder is no longer held to, is still the promise to check.
  if (mended_ && mended_->header_frames() && !frames_)
    frames_ = promised_frames(static_cast<sf_count_t>(*mended_->header_frames()));
  if (mended_ && !mended_->recovered().empty())
    warnings_.push_back(path_ + ": " + mended_->recovered());
}

// A raw file whose length is no whole number of frames was cut in a frame: said, as its last
// bytes are not filtered.
void SoundReader::check_whole_frames(const SF_INFO& info) {
  const sf_count_t frame_bytes = riff_bytes_per_sample(info.format) * info.channels;
  struct stat status {};
  if (buffered_ && frame_bytes > 0 && fstat(fd_ >= 0 ? fd_ : STDIN_FILENO, &status) == 0 &&
      status.st_size % frame_bytes != 0)
    warnings_.push_back(path_ + " ends in a partial frame: its last " +
                        std::to_string(status.st_size % frame_bytes) + " bytes of " +
                        std::to_string(frame_bytes) + " per frame are left out");
}

// The length the header claims for its audio, held against what libsndfile counted.
void SoundReader::check_claimed_length(const SF_INFO& info) {
  const int bytes = riff_bytes_per_sample(info.format) * info.channels;
  std::optional<uint64_t> claimed = claimed_bytes(file_, info.format);
  if (mended_ && mended_->claimed_bytes()) claimed = mended_->claimed_bytes();
  // An AIFF stream from SoX gives its unknown length as a placeholder: no promise.
  const bool placeholder = claimed && bytes > 0 &&
                           (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF &&
                           *claimed <= kSoxUnknownAiffBytes &&
                           *claimed + static_cast<uint64_t>(bytes) > kSoxUnknownAiffBytes;
  if (placeholder && stream_ && !stream_->ended()) frames_.reset();
  // A header that says 0 was written by one that could not know the length (as a WAV's data
  // size 0 is): no promise, or a stream would be held to none of its audio, where the file of
  // the same bytes is read to its end.
  if (claimed && bytes > 0 && *claimed != 0 && *claimed != 0xFFFFFFFF && !placeholder) {
    const uint64_t promised =
        std::min<uint64_t>(*claimed / static_cast<uint64_t>(bytes), INT64_MAX);
    // Some readers size a stream's audio by the length it reports, not by the header's word.
    if (!frames_ && stream_) frames_ = promised_frames(static_cast<sf_count_t>(promised));
    if (frames_ && promised_frames(static_cast<sf_count_t>(promised)) &&
        promised > static_cast<uint64_t>(info.frames)) {
      warnings_.push_back(shortfall(info.frames, static_cast<int64_t>(promised)));
      short_said_ = true;
    }
  }
  if (mended_ && frames_ && !short_said_)
    if (std::string note =
            header_count_disagreement(*mended_, path_, *frames_, bytes, info.samplerate);
        !note.empty())
      warnings_.push_back(std::move(note));
}

std::string SoundReader::failure(const char* verb, const std::string& where,
                                 const std::string& why) const {
  return std::string("cannot ") + verb + " " + path_ + (where.empty() ? "" : " at " + where) +
         ": " + why;
}

ToolError SoundReader::unreadable(const std::string& why) const {
  return ToolError(failure("read", "", why));
}

std::string SoundReader::undecodable(const std::string& where, const std::string& why) const {
  return failure("decode", where, why);
}

std::string SoundReader::shortfall(int64_t frames, int64_t promised) const {
  const int rate = format_.rate_hz;
  return path_ + " is shorter than its header says: " + std::to_string(frames) + " frames (" +
         seconds_text(static_cast<double>(frames), rate) + ") instead of " +
         std::to_string(promised) + " (" + seconds_text(static_cast<double>(promised), rate) +
         "); it ends at " + frame_text(frames, rate) + ", " + std::to_string(promised - frames) +
         " frames (" + seconds_text(static_cast<double>(promised - frames), rate) +
         ") missing; filtering what is there";
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
  if (fd_ >= 0) close(fd_);
  if (spool_fd_ >= 0) close(spool_fd_);
}

// The whole stream, copied into an unnamed temporary file, becomes the file that is read: its
// length is known, and every seek its reader makes finds what the stream held there.
void SoundReader::spool_stream() {
  mended_.reset();
  spool_fd_ = unnamed_temporary_file();
  if (spool_fd_ < 0)
    throw unreadable("cannot make a temporary file for it in " +
                     (std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") != '\0'
                          ? std::string(std::getenv("TMPDIR"))
                          : std::string("/tmp")) +
                     ": " + std::strerror(errno));
  if (!stream_->drain_to(spool_fd_)) {
    const int error = stream_->error() != 0 ? stream_->error() : errno;
    throw unreadable(error == ENOSPC ? std::string("no room for its copy in the temporary folder")
                                     : std::string(std::strerror(error)));
  }
  const sf_count_t bytes = stream_->received();
  stream_.reset();
  buffered_ = std::make_unique<BufferedFile>(spool_fd_);
  notes_.push_back(path_ + ": copied whole (" + std::to_string(bytes) +
                   " bytes) into an unnamed temporary file and read from there, as its format "
                   "is not decoded as it arrives");
}

InputKind SoundReader::kind() const {
  const int bits = integer_bits(format_.format);
  return bits != 0 && bits <= 16 ? InputKind::kPcm16 : InputKind::kWords;
}

// A decode error fails the run, and so does a decoder that stopped short of the frames the
// header promised while input was left. Input that ends short of them is a truncated file: what
// is there is filtered, with a warning (a short file's length was corrected on opening already).
// A stream is also checked for bytes that libsndfile went back for and could not have.
size_t SoundReader::checked(sf_count_t got, size_t wanted) {
  const int error = sf_error(file_);
  const auto input_ended = [&] {
    if (stream_) return stream_->ended();
    if (buffered_ == nullptr || !buffered_->reached_end()) return false;
    // libsndfile reads an MP3's last bytes on opening (its tags): only a decoder that has read
    // on to the end ran out of input (libmpg123 asks for a few kilobytes at a time).
    constexpr sf_count_t kReadAhead = sf_count_t{1} << 14;
    return !is_major(SF_FORMAT_MPEG) || buffered_->position() + kReadAhead >= buffered_->length();
  };
  if (got < 0 || error != SF_ERR_NO_ERROR) {
    // What the call decoded before the error is kept: the damage starts after it.
    const sf_count_t kept = std::max<sf_count_t>(got, 0);
    done_ += kept;
    decode_failed(error);
    return static_cast<size_t>(kept);
  }
  if (stream_ && stream_->error() != 0) throw unreadable(std::strerror(stream_->error()));
  if (stream_ && stream_->lost())
    throw ToolError(failure("read", "frame " + std::to_string(done_),
                            "its format needs to go back in the stream; give it as a file"));
  done_ += got;
  check_bound();
  // A shortfall said on opening does not excuse a decoder that stops before the frames that
  // were there: a stream whose audio starts past the kept stretch reads as none at all.
  // Damaged Ogg pages were said for themselves: the header's count is not a shortfall then.
  const bool ogg_said = ogg_damage_ && (!ogg_damage_->gaps.empty() || ogg_damage_->cut_short);
  if (static_cast<size_t>(got) < wanted && frames_ && done_ < *frames_ && !ogg_said) {
    if (!input_ended()) {
      // libsndfile's MP3 reader ends where libmpg123 met a corrupt stretch and resynced.
      const bool mp3 = is_major(SF_FORMAT_MPEG);
      if (mp3 && go_on_in_mp3()) return static_cast<size_t>(got);
      throw ToolError(with_chatter(
          undecodable(frame_text(done_, format_.rate_hz) + " of " + std::to_string(*frames_),
                      "the decoder stopped there" + (mp3 ? mp3_damage_note() : ""))));
    }
    if (!short_said_) warnings_.push_back(with_chatter(shortfall(done_, *frames_)));
    short_said_ = true;
  }
  // Only a FLAC's total is a count the decoder now goes past; other readers stop at theirs.
  if (static_cast<size_t>(got) < wanted && frames_may_grow() && frames_ && done_ > *frames_ &&
      !long_said_) {
    warnings_.push_back(longer_than_header(path_, done_, *frames_, format_.rate_hz));
    long_said_ = true;
  }
  if (static_cast<size_t>(got) < wanted) reading_ended();
  return static_cast<size_t>(got);
}

// Never more frames than the input's bytes can hold: a decoder that gives them is making them up.
void SoundReader::check_bound() const {
  const int64_t bytes = stream_ ? stream_->received() : buffered_ ? buffered_->length() : 0;
  if (bytes == 0 || done_ <= most_frames_in(bytes, format_.format, format_.channels)) return;
  throw ToolError(
      undecodable("frame " + std::to_string(done_),
                  std::to_string(bytes) + " bytes of " + describe_format(format_.format) +
                      " cannot hold that many frames; the decoder is reading past its audio"));
}

// Ogg pages carry checksums: a file's are walked before its audio is read, as libsndfile's Ogg
// readers pass over broken pages without a word and stop at a cut one as at the end.
void SoundReader::look_for_ogg_damage() {
  if (ogg_scanned_) return;
  ogg_scanned_ = true;
  if (!is_major(SF_FORMAT_OGG) || !buffered_ || stream_) return;
  const bool opus = (format_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
  OggDamage damage = scan_ogg(file_fd(), opus, format_.rate_hz);
  if (damage.read_failed) return;
  ogg_damage_ = std::move(damage);
  if (keep_going_ || ogg_damage_->gaps.empty()) return;  // said once the reading is over
  const OggGap& gap = ogg_damage_->gaps.front();
  throw ToolError(
      undecodable(frame_text(gap.from_frame, format_.rate_hz),
                  ogg_gap_text(gap, std::nullopt) +
                      " (--keep-going-past-damage filters what decodes on both sides)"));
}

// "up to 90112 frames (2.04 s) lost in 9606 bytes of broken pages at byte 282945": the pages around
// a gap bound it; the count decoded makes it exact where it is the only one.
std::string SoundReader::ogg_gap_text(const OggGap& gap, std::optional<int64_t> lost) const {
  const int64_t frames = lost.value_or(gap.to_frame - gap.from_frame);
  return std::string(lost ? "" : "up to ") + std::to_string(frames) + " frames (" +
         seconds_text(static_cast<double>(frames), format_.rate_hz) + ") lost in " +
         std::to_string(gap.bytes) + " bytes of broken pages at byte " + std::to_string(gap.byte);
}

// A FLAC frame that is corrupt or cut makes libFLAC lose sync for good: a fresh decoder seeks
// past it. Where none can, the file was cut (or is damaged to its end) and is read as far as it
// went.
void SoundReader::decode_failed(int error) {
  const int rate = format_.rate_hz;
  const std::string where = frame_text(done_, rate);
  if (is_major(SF_FORMAT_MPEG) && go_on_in_mp3()) return;
  if (is_major(SF_FORMAT_MPEG))
    throw ToolError(
        with_chatter(undecodable(where, "the MP3 decoder failed there" + mp3_damage_note())));
  if (!is_major(SF_FORMAT_FLAC) || !buffered_ || stream_ || !mended_)
    throw ToolError(with_chatter(undecodable(where, sf_error_number(error))));
  const std::optional<int64_t> resume = resume_after(done_);
  if (!resume) {
    ended_ = true;
    if (short_said_) return;
    short_said_ = true;
    if (frames_ && done_ < *frames_)
      warnings_.push_back(with_chatter(shortfall(done_, *frames_)));
    else
      warnings_.push_back(
          with_chatter(path_ + " ends in a cut or damaged frame at " + where +
                       "; the header gives no total to say how much is missing; filtering "
                       "what is there"));
    return;
  }
  const int64_t gap = *resume - done_;
  const std::string length =
      std::to_string(gap) + " frames (" + seconds_text(static_cast<double>(gap), rate) + ")";
  if (!keep_going_)
    throw ToolError(
        with_chatter(undecodable(where, "the FLAC decoder lost sync; " + length +
                                            " are damaged, and it decodes again after them "
                                            "(--keep-going-past-damage filters both sides)")));
  warnings_.push_back(with_chatter(path_ + " is damaged at " + where + ": " + length +
                                   " lost; filtering on after them"));
  lost_ += gap;
  done_ = *resume;
}

// The first frame past `frame` from which a fresh decoder reads again: in FLAC's usual block
// steps over a short stretch, then in doubling ones.
std::optional<int64_t> SoundReader::resume_after(int64_t frame) {
  constexpr int64_t kStep = 4096;
  const int64_t limit = frames_ ? *frames_ : frame + (int64_t{1} << 34);
  int64_t offset = kStep;
  for (int tries = 0; frame + offset < limit; ++tries) {
    if (reopen_at(frame + offset)) return frame + offset;
    offset = tries < 16 ? offset + kStep : offset * 2;
  }
  return std::nullopt;
}

bool SoundReader::reopen_at(int64_t frame) {
  if (file_ != nullptr) sf_close(file_);
  SF_VIRTUAL_IO io = MendedInput::callbacks();
  io.seek(0, SEEK_SET, mended_.get());
  SF_INFO info{};
  file_ = sf_open_virtual(&io, SFM_READ, &info, mended_.get());
  if (file_ == nullptr || sf_seek(file_, frame, SEEK_SET) != frame) return false;
  // A seek finds a frame header; only decoding shows the frames after it are whole.
  const int64_t probe = std::min<int64_t>(4096, frames_ ? *frames_ - frame : 4096);
  std::vector<double> decoded(static_cast<size_t>(probe) * static_cast<size_t>(format_.channels));
  const sf_count_t got = sf_readf_double(file_, decoded.data(), probe);
  return got > 0 && sf_error(file_) == SF_ERR_NO_ERROR && sf_seek(file_, frame, SEEK_SET) == frame;
}

// libsndfile's MP3 reader ends at the first corrupt stretch, and seeking past it decodes the
// same stretch again: libmpg123 itself goes on, from the start (its frames are libsndfile's,
// sample for sample), past what was read already.
std::string SoundReader::mp3_damage_note() const {
  return keep_going_ ? " (a corrupt stretch: through a stream the MP3 decoder cannot go on past it)"
                     : " (a corrupt stretch; --keep-going-past-damage filters what decodes on "
                       "both sides)";
}

bool SoundReader::go_on_in_mp3() {
  if (!keep_going_ || !buffered_ || stream_ || mp3_) return false;
  mp3_ = std::make_unique<Mp3Decoder>(file_fd(), format_.channels, format_.rate_hz);
  mp3_from_ = done_;
  std::vector<double> skipped(size_t{4096} * static_cast<size_t>(format_.channels));
  for (int64_t left = done_; left > 0;) {
    const size_t got =
        mp3_->read(skipped.data(), static_cast<size_t>(std::min<int64_t>(left, 4096)));
    if (got == 0) break;
    left -= static_cast<int64_t>(got);
  }
  chatter_.clear();  // libsndfile's decoder's notes on the stretch: the gap's warning says it
  return true;
}

size_t SoundReader::read_mp3(int32_t* words, size_t frames) {
  doubles_.resize(frames * static_cast<size_t>(format_.channels));
  const size_t got = mp3_->read(doubles_.data(), frames);
  over_range_ +=
      doubles_to_words(doubles_.data(), got * static_cast<size_t>(format_.channels), words);
  done_ += static_cast<int64_t>(got);
  if (got < frames) reading_ended();
  return got;
}

// Once: what is said only when the reading is over.
void SoundReader::reading_ended() {
  if (end_said_) return;
  end_said_ = true;
  ended_ = true;
  if (ogg_damage_) {
    const std::vector<OggGap>& gaps = ogg_damage_->gaps;
    for (const OggGap& gap : gaps) {
      std::optional<int64_t> lost;
      if (gaps.size() == 1 && frames_ && !ogg_damage_->cut_short && *frames_ >= done_)
        lost = *frames_ - done_;
      warnings_.push_back(path_ + " is damaged at " + frame_text(gap.from_frame, format_.rate_hz) +
                          ": " + ogg_gap_text(gap, lost) + "; filtering on after them");
    }
  }
  if (mp3_) {
    std::vector<int64_t> gaps = {mp3_from_};
    // One stretch is met by both decoders, a few MP3 frames (1152 each) apart: one gap.
    constexpr int64_t kSameStretch = 4 * 1152;
    for (const int64_t at : mp3_->gaps())
      if (at > gaps.back() + kSameStretch) gaps.push_back(at);
    const int64_t lost = frames_ && *frames_ > done_ ? *frames_ - done_ : 0;
    const std::string length = std::to_string(lost) + " frames (" +
                               seconds_text(static_cast<double>(lost), format_.rate_hz) + ")";
    for (const int64_t at : gaps)
      warnings_.push_back(path_ + " is damaged at " + frame_text(at, format_.rate_hz) + ": " +
                          (gaps.size() == 1
                               ? length
                               : "up to " + length + " (over " + std::to_string(gaps.size()) +
                                     " stretches together)") +
                          " lost; filtering on after them");
  }
  if (ogg_damage_ && ogg_damage_->cut_short && !short_said_) {
    short_said_ = true;
    warnings_.push_back(with_chatter(
        path_ + " is cut off: its audio ends at " + frame_text(done_, format_.rate_hz) +
        " in a page cut short or without the stream's last one; Ogg gives no total to say "
        "how much is missing; filtering what is there"));
  }
  if (!chatter_.empty()) warnings_.push_back(path_ + ": " + with_chatter(""));
}

// The decoder's own words, where it said any, go with the message they explain.
std::string SoundReader::with_chatter(std::string text) {
  if (chatter_.empty()) return text;
  const std::string said = chatter_.summary();
  chatter_.clear();
  return text.empty() ? said : text + " (" + said + ")";
}

size_t SoundReader::read_pcm16(int16_t* samples, size_t frames) {
  if (ended_) return 0;
  look_for_ogg_damage();
  sf_count_t got = 0;
  {
    std::optional<DecoderChatter::Scope> quiet;
    if (is_major(SF_FORMAT_MPEG)) quiet.emplace(&chatter_);
    got = sf_readf_short(file_, samples, static_cast<sf_count_t>(frames));
  }
  return checked(got, frames);
}

size_t SoundReader::read_words(int32_t* words, size_t frames) {
  if (ended_) return 0;
  if (mp3_) return read_mp3(words, frames);
  look_for_ogg_damage();
  const size_t count = frames * static_cast<size_t>(format_.channels);
  if (integer_bits(format_.format) != 0) {
    // Integers wider than 16 bits, read as integers: libsndfile puts them in the top bits.
    const size_t got = checked(sf_readf_int(file_, words, static_cast<sf_count_t>(frames)), frames);
    int32_shift_to_words(words, got * static_cast<size_t>(format_.channels));
    return got;
  }
  doubles_.resize(count);
  sf_count_t decoded = 0;
  {
    std::optional<DecoderChatter::Scope> quiet;
    if (is_major(SF_FORMAT_MPEG)) quiet.emplace(&chatter_);
    decoded = sf_readf_double(file_, doubles_.data(), static_cast<sf_count_t>(frames));
  }
  const size_t got = checked(decoded, frames);
  over_range_ +=
      doubles_to_words(doubles_.data(), got * static_cast<size_t>(format_.channels), words);
  return got;
}

std::vector<std::pair<int, std::string>> SoundReader::strings() const {
  std::vector<std::pair<int, std::string>> found;
  if (file_ == nullptr) return found;
  for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
    if (const char* text = sf_get_string(file_, id); text != nullptr && *text != '\0')
      found.emplace_back(id, text);
  return found;
}

}  // namespace shelving_eq_tool
