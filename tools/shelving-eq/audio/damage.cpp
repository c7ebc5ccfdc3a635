/*
 * Finds where an Ogg or MP3 file is damaged and lets an MP3 be decoded past the damage. scan_ogg
 * maps an Ogg file and walks it page by page: look_at_page judges the bytes at each position, and
 * an OggWalk turns runs of broken bytes into gaps counted in frames. DecoderChatter gathers what
 * libmpg123 prints: a Scope points standard error at a file in memory while it lives, and its
 * destructor restores it before take sorts the lines. Mp3Decoder drives libmpg123 through its own
 * read and seek callbacks, drops frames whose format is not the stream's, and notes the frame at
 * which a gap starts.
 */
#include "tools/shelving-eq/audio/damage.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

// Entry i is what byte i leaves after eight shifts, top bit first, so that page_crc can take a
// byte per step. Entry 1 reaches the top bit only at the eighth shift and so equals the
// polynomial, 0x04C11DB7.
std::array<uint32_t, 256> ogg_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

// Ogg's page checksum: CRC-32 without reflection, over the page with its checksum field zero.
uint32_t page_crc(const unsigned char* page, size_t size) {
  static const std::array<uint32_t, 256> table = ogg_crc_table();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = i >= 22 && i < 26 ? 0 : page[i];
    crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
  }
  return crc;
}

// Goes from the last byte down, so the first ends up lowest: 0x34 0x12 with a count of 2 gives
// 0x1234. A count above 8 would push bytes out of the value.
uint64_t little_endian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::string frame_text(int64_t frame, int rate_hz) {
  char text[64];
  // Frame 66150 at 44100 Hz reads "frame 66150 (1.50 s)"; a rate of 0 or less shows 0.00 s instead
  // of dividing by it.
  std::snprintf(text, sizeof text, "frame %lld (%.2f s)", static_cast<long long>(frame),
                rate_hz > 0 ? static_cast<double>(frame) / rate_hz : 0.0);
  return text;
}

namespace {

// The page at the start of what is left: whole (its checksum holds), broken, or cut short by the
// file's end.
struct PageLook {
  bool whole = false;
  bool cut = false;
  size_t length = 0;
};

// A result that is neither whole nor cut means broken bytes. Fewer than 27 bytes left also come
// out that way, since the fixed header cannot be read.
PageLook look_at_page(const unsigned char* page, size_t left) {
  PageLook look;
  if (left >= 27 && std::memcmp(page, "OggS", 4) == 0 && page[4] == 0) {
    const size_t segments = page[26];
    if (left >= 27 + segments) {
      look.length = 27 + segments;
      // The table after the header gives each segment's size: two segments of 255 and 10 bytes
      // make a page of 27 + 2 + 265 = 294.
      for (size_t i = 0; i < segments; ++i) look.length += page[27 + i];
      // The length is compared first, so that the checksum never reads past the end of the
      // mapping.
      look.whole =
          look.length <= left && page_crc(page, look.length) == little_endian(page + 22, 4);
    }
    // A page whose end is past the file's: cut in the middle of it.
    look.cut = !look.whole && (left < 27 + segments || look.length > left);
  }
  return look;
}

// The first logical stream, page by page: where its audio has got to, and the gaps that broken
// pages leave in it.
class OggWalk {
 public:
  OggWalk(bool opus, int rate_hz) : opus_(opus), rate_hz_(rate_hz) {}

  // Only the first position of a run is kept, so that neighbouring broken stretches merge into one
  // gap.
  void broken_at(size_t pos) {
    if (!in_gap_) gap_start_ = pos;
    in_gap_ = true;
  }

  // The first whole page fixes the serial number that later pages must carry. Pages of other
  // streams return early and leave an open gap open, so only a page of the followed stream closes
  // it.
  void whole_page(const unsigned char* page, size_t length, size_t pos, OggDamage* damage) {
    const auto page_serial = static_cast<uint32_t>(little_endian(page + 14, 4));
    if (!have_serial_) {
      have_serial_ = true;
      serial_ = page_serial;
      // The Opus header packet starts right after the segment table and has its pre-skip in bytes
      // 10 and 11, hence the 12 bytes required.
      if (opus_ && length >= 27u + page[26] + 12u)
        pre_skip_ = static_cast<int64_t>(little_endian(page + 27u + page[26] + 10u, 2));
    }
    if (page_serial != serial_) return;
    const auto granule = static_cast<int64_t>(little_endian(page + 6, 8));
    if (in_gap_) {
      OggGap gap;
      gap.from_frame = to_frame(last_granule_);
      // A granule position marks the end of the audio completed on its page, so the gap's end
      // takes in this page's own audio. A negative one means no packet ends here, and the gap gets
      // no length in frames.
      gap.to_frame = granule >= 0 ? to_frame(granule) : gap.from_frame;
      gap.byte = static_cast<int64_t>(gap_start_);
      gap.bytes = static_cast<int64_t>(pos - gap_start_);
      damage->gaps.push_back(gap);
      in_gap_ = false;
    }
    if (granule >= 0) last_granule_ = granule;
    // Set anew by each page of the stream, so at the end it tells whether the last whole one
    // carried the end-of-stream flag.
    eos_ = (page[5] & 0x04) != 0;
  }

  bool in_gap() const { return in_gap_; }
  bool ended() const { return eos_; }
  int64_t last_frame() const { return to_frame(last_granule_); }

 private:
  // Opus granules count at 48 kHz and include the pre-skip. With a pre-skip of 312 and a rate of
  // 24000, granule 48312 is frame 24000.
  int64_t to_frame(int64_t granule) const {
    if (!opus_) return granule;
    const int64_t at_48k = granule > pre_skip_ ? granule - pre_skip_ : 0;
    return at_48k * rate_hz_ / 48000;
  }

  bool opus_;
  int rate_hz_;
  bool have_serial_ = false;
  uint32_t serial_ = 0;
  int64_t pre_skip_ = 0;
  bool eos_ = false;
  int64_t last_granule_ = 0;
  bool in_gap_ = false;
  size_t gap_start_ = 0;
};

}  // namespace

OggDamage scan_ogg(int fd, bool opus, int rate_hz) {
  OggDamage damage;
  struct stat status {};
  // An empty file is turned away here because mmap refuses a length of zero.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    damage.read_failed = true;
    return damage;
  }
  const auto size = static_cast<size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    damage.read_failed = true;
    return damage;
  }
  const auto* data = static_cast<const unsigned char*>(mapped);
  OggWalk walk(opus, rate_hz);
  size_t pos = 0;
  while (pos < size) {
    const unsigned char* page = data + pos;
    const size_t left = size - pos;
    const PageLook look = look_at_page(page, left);
    if (look.cut) {
      // Inside a gap no mark is needed here: the check after the loop sets it.
      if (!walk.in_gap()) damage.cut_short = true;
      break;
    }
    if (!look.whole) {
      walk.broken_at(pos);
      // Searching from the next byte keeps a broken page that starts with "OggS" from finding
      // itself, which would loop forever.
      const void* next = memmem(page + 1, left - 1, "OggS", 4);
      if (next == nullptr) break;
      pos = static_cast<size_t>(static_cast<const unsigned char*>(next) - data);
      continue;
    }
    walk.whole_page(page, look.length, pos, &damage);
    pos += look.length;
  }
  // Broken pages up to the end, and no whole page after them: the file was cut in the audio.
  if (walk.in_gap()) damage.cut_short = true;
  if (!walk.ended()) damage.cut_short = true;
  damage.last_frame = walk.last_frame();
  munmap(mapped, size);
  return damage;
}

namespace {

// A descriptor of the tool's own never takes the place of a closed standard one: standard input
// closed must still read as closed.
int above_standard(int fd) {
  // Moves descriptors 0 to 2 to 3 or higher and closes the original; a failed call's -1 passes
  // through.
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

DecoderChatter::~DecoderChatter() {
  if (sink_ >= 0) close(sink_);
}

DecoderChatter::Scope::Scope(DecoderChatter* chatter) : chatter_(chatter) {
  if (chatter_->sink_ < 0) {
    // A file in memory, not a pipe: a decoder that says much can never block on it.
    chatter_->sink_ = above_standard(memfd_create("shelving-eq-decoder-lines", MFD_CLOEXEC));
    if (chatter_->sink_ < 0) return;
  }
  // Text buffered before the switch must reach the real standard error, not the sink.
  std::fflush(stderr);
  saved_ = above_standard(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (saved_ >= 0 && dup2(chatter_->sink_, STDERR_FILENO) < 0) {
    close(saved_);
    saved_ = -1;
  }
}

DecoderChatter::Scope::~Scope() {
  if (saved_ < 0) return;
  // The flush comes before the restore, so that text still buffered lands in the sink; take comes
  // after it and passes foreign lines to the saved descriptor.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  chatter_->take(saved_);
  close(saved_);
}

void DecoderChatter::take(int saved) {
  // Standard error was a duplicate of the sink and shared its file offset, so the offset is the
  // number of bytes written.
  const off_t end = lseek(sink_, 0, SEEK_CUR);
  if (end <= 0) return;
  std::string text(static_cast<size_t>(end), '\0');
  const ssize_t got = pread(sink_, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (ftruncate(sink_, 0) != 0) return;
  // Truncating does not move the offset; without this the next text would follow a run of zero
  // bytes.
  lseek(sink_, 0, SEEK_SET);
  // Anything else (another thread's progress line, say) goes on byte for byte.
  std::string other;
  size_t start = 0;
  while (start < text.size()) {
    size_t end_of_line = text.find('\n', start);
    end_of_line = end_of_line == std::string::npos ? text.size() : end_of_line + 1;
    const std::string piece = text.substr(start, end_of_line - start);
    start = end_of_line;
    // libmpg123's own forms: "Note: ...", "Warning: ...", "[src/libmpg123/...] error: ...".
    const bool decoder = piece.rfind("Note: ", 0) == 0 || piece.rfind("Warning: ", 0) == 0 ||
                         piece.rfind("Error: ", 0) == 0 || piece.rfind("[src/", 0) == 0;
    if (decoder)
      lines_.push_back(piece.substr(0, piece.find_last_not_of("\r\n") + 1));
    else
      other += piece;
  }
  // A write may accept only part of the text, so the rest is offered again until it fails or takes
  // nothing.
  for (size_t done = 0; done < other.size();) {
    const ssize_t wrote = write(saved, other.data() + done, other.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
}

std::string DecoderChatter::summary() const {
  if (lines_.empty()) return "";
  std::string first = lines_.front();
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
  if (lines_.size() == 1) return "the decoder said \"" + first + "\"";
  return "the decoder said \"" + first + "\" and " + std::to_string(lines_.size() - 1) +
         " more line" + (lines_.size() > 2 ? "s" : "");
}

}  // namespace shelving_eq_tool

namespace shelving_eq_tool {

// What the callbacks need. It keeps its own position, so the descriptor's offset is neither used
// nor moved, and it does not close the descriptor.
struct Mp3Decoder::Handle {
  mpg123_handle* mpg = nullptr;
  int fd = -1;
  off_t position = 0;
  off_t length = 0;
  ~Handle() {
    if (mpg != nullptr) {
      mpg123_close(mpg);
      mpg123_delete(mpg);
    }
  }
};

namespace {

ssize_t mp3_read(void* user, void* data, size_t count) {
  auto* handle = static_cast<Mp3Decoder::Handle*>(user);
  const ssize_t got = pread(handle->fd, data, count, handle->position);
  if (got > 0) handle->position += got;
  return got;
}

off_t mp3_seek(void* user, off_t offset, int whence) {
  auto* handle = static_cast<Mp3Decoder::Handle*>(user);
  const off_t base = whence == SEEK_CUR   ? handle->position
                     : whence == SEEK_END ? handle->length
                                          : 0;
  // A target before the start is refused and the position kept; one past the end is allowed, and
  // reads there return 0.
  if (base + offset < 0) return -1;
  handle->position = base + offset;
  return handle->position;
}

}  // namespace

// If a later step throws, handle_ is already built, and its destructor frees the libmpg123 handle.
Mp3Decoder::Mp3Decoder(int fd, int channels, int rate_hz)
    : handle_(std::make_unique<Handle>()), channels_(channels), rate_hz_(rate_hz) {
  struct stat status {};
  if (fstat(fd, &status) != 0) throw ToolError("cannot read the MP3 again to go on past damage");
  handle_->fd = fd;
  handle_->length = status.st_size;
  int error = MPG123_OK;
  mpg123_init();
  handle_->mpg = mpg123_new(nullptr, &error);
  if (handle_->mpg == nullptr)
    throw ToolError(std::string("libmpg123: ") + mpg123_plain_strerror(error));
  mpg123_handle* mpg = handle_->mpg;
  mpg123_param(mpg, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0.0);
  mpg123_param(mpg, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
  // However long the corrupt stretch, look for the next frame past it.
  mpg123_param(mpg, MPG123_RESYNC_LIMIT, -1, 0.0);
  // Every rate is taken, so that a fake header's frame is decoded and dropped, not an error.
  mpg123_format_none(mpg);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i)
    mpg123_format(mpg, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_replace_reader_handle(mpg, mp3_read, mp3_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(mpg, handle_.get()) != MPG123_OK)
    throw ToolError(std::string("libmpg123: ") + mpg123_strerror(mpg));
}

Mp3Decoder::~Mp3Decoder() = default;

// Returns fewer frames than asked only once decoding has ended. Samples are interleaved, and
// damage is skipped within the loop, so the caller sees continuous audio.
size_t Mp3Decoder::read(double* samples, size_t frames) {
  const auto channels = static_cast<size_t>(channels_);
  floats_.resize(frames * channels);
  size_t filled = 0;
  while (filled < frames && !ended_) {
    size_t bytes = 0;
    const int result = mpg123_read(handle_->mpg, reinterpret_cast<unsigned char*>(floats_.data()),
                                   (frames - filled) * channels * sizeof(float), &bytes);
    // This runs before the format check because bytes returned along with MPG123_NEW_FORMAT were
    // decoded in the format before it.
    if (!in_gap_) {
      const size_t got = bytes / (channels * sizeof(float));
      for (size_t i = 0; i < got * channels; ++i) samples[filled * channels + i] = floats_[i];
      filled += got;
      decoded_ += static_cast<int64_t>(got);
    }
    if (result == MPG123_NEW_FORMAT) {
      // Not the stream's own layout: bytes that only look like a header, inside the damage.
      long rate = 0;
      int now_channels = 0;
      int encoding = 0;
      mpg123_getformat(handle_->mpg, &rate, &now_channels, &encoding);
      // The stream's own format also arrives as a new format, at the start and after damage; it
      // opens no gap and closes one that is open.
      const bool own = rate == rate_hz_ && now_channels == channels_;
      if (!own && !in_gap_) gaps_.push_back(decoded_);
      in_gap_ = !own;
    } else if (result == MPG123_DONE || (result != MPG123_OK && ++failures_ > kMaxFailures)) {
      ended_ = true;
    } else if (result != MPG123_OK) {
      if (!in_gap_) gaps_.push_back(decoded_);
    } else if (bytes > 0) {
      // Decoded data clears the count, so failures scattered through a long file do not add up to
      // the limit.
      failures_ = 0;
    }
  }
  return filled;
}

}  // namespace shelving_eq_tool
