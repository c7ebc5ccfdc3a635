/*
 * Reads and writes sound files through libsndfile, and turns format names and extensions into its
 * format codes. A SoundReader hands out either 24-bit words or plain 16-bit samples; a SoundWriter
 * takes words and converts them to the output's encoding. The writer works on a temporary file
 * beside the target, which takes the target's name only in commit; destroyed before that, it
 * removes the temporary file. The temporary path is also kept in one global buffer for the signal
 * handler, so the guard covers one writer at a time.
 */
#include "tools/shelving-eq/audio_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/shelving-eq/equaliser.h"
#include "tools/shelving-eq/module_host.h"

namespace shelving_eq_tool {

namespace {

struct Named {
  const char* name;
  int format;
};

// Containers by the names and extensions people use for them.
constexpr Named kMajors[] = {
    {"wav", SF_FORMAT_WAV},   {"wave", SF_FORMAT_WAV}, {"wavex", SF_FORMAT_WAVEX},
    {"aiff", SF_FORMAT_AIFF}, {"aif", SF_FORMAT_AIFF}, {"aifc", SF_FORMAT_AIFF},
    {"au", SF_FORMAT_AU},     {"snd", SF_FORMAT_AU},   {"caf", SF_FORMAT_CAF},
    {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG},  {"oga", SF_FORMAT_OGG},
    {"opus", SF_FORMAT_OGG},  {"w64", SF_FORMAT_W64},  {"rf64", SF_FORMAT_RF64},
};

constexpr Named kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8},  {"s8", SF_FORMAT_PCM_S8},     {"u8", SF_FORMAT_PCM_U8},
    {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24},  {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE}, {"ulaw", SF_FORMAT_ULAW},
    {"alaw", SF_FORMAT_ALAW},    {"vorbis", SF_FORMAT_VORBIS}, {"opus", SF_FORMAT_OPUS},
};

// Returns 0 for an unknown name, which no table entry uses as its code.
int find_named(const Named* table, size_t size, const std::string& name) {
  for (size_t i = 0; i < size; ++i)
    if (name == table[i].name) return table[i].format;
  return 0;
}

// The unsigned char parameter matters: tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Tests only whether container and encoding go together, using one channel at 44100 Hz; the real
// channel count and rate are first put to libsndfile when the file is opened.
bool valid(int format) {
  SF_INFO info{};
  info.format = format;
  info.channels = 1;
  info.samplerate = 44100;
  return sf_format_check(&info) != 0;
}

std::string format_name(int format, int command) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) return "?";
  return info.name;
}

// Where a Ctrl-C during writing must not leave the temporary file behind.
char g_temp_path[4096];

// Restoring the default action before raising the signal again lets the process end by that
// signal, so its parent sees an interruption and not a normal exit.
void remove_temp_and_reraise(int signal_number) {
  if (g_temp_path[0] != '\0') unlink(g_temp_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void guard_temp_file(const std::string& path) {
  // The path is in place before the handlers are, so a signal arriving between the two steps finds
  // no handler that would read a half-written name.
  std::snprintf(g_temp_path, sizeof g_temp_path, "%s", path.c_str());
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signal_number, remove_temp_and_reraise);
}

void release_temp_guard() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
  g_temp_path[0] = '\0';
}

}  // namespace

std::string describe_format(int format) {
  return format_name(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
         format_name(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
}

// Returns 0 when there is no extension or an unknown one. "take.WAV" gives ".wav", and without its
// dot "wav" finds SF_FORMAT_WAV.
int format_for_extension(const std::string& path) {
  std::string extension = lower(std::filesystem::path(path).extension().string());
  if (extension.empty()) return 0;
  return find_named(kMajors, std::size(kMajors), extension.substr(1));
}

// Takes parts separated by colons, in either order, and fills in what is left out from the input's
// format. "pcm24" with a FLAC input gives 24-bit FLAC; an empty string keeps the input's container
// and, where valid, its encoding. The input's byte order flags are masked away.
int resolve_format(const std::string& wanted, int input_format) {
  int major = 0;
  int subtype = 0;
  std::string rest = lower(wanted);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string part = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // "opus" is in both tables. Alone it matches here and means Ogg with Opus; in "ogg:opus" the
    // container is already set, so it falls through to the encodings.
    if (const int m = find_named(kMajors, std::size(kMajors), part); m != 0 && major == 0) {
      major = m;
      if (part == "opus") subtype = SF_FORMAT_OPUS;
    } else if (const int s = find_named(kSubtypes, std::size(kSubtypes), part);
               s != 0 && !subtype) {
      subtype = s;
    } else {
      throw ToolError("--format " + wanted + ": unknown or repeated part \"" + part +
                      "\" (containers: wav aiff au caf flac ogg w64 rf64; encodings: pcm8 u8 "
                      "pcm16 pcm24 pcm32 float double ulaw alaw vorbis opus)");
    }
  }
  if (major == 0) major = input_format & SF_FORMAT_TYPEMASK;
  if (subtype != 0) {
    // WAV keeps 8-bit samples unsigned.
    if (subtype == SF_FORMAT_PCM_S8 && !valid(major | subtype)) subtype = SF_FORMAT_PCM_U8;
    if (!valid(major | subtype))
      throw ToolError("--format " + wanted + ": " + format_name(major, SFC_GET_FORMAT_INFO) +
                      " cannot hold " + format_name(subtype, SFC_GET_FORMAT_INFO));
    return major | subtype;
  }
  const int input_subtype = input_format & SF_FORMAT_SUBMASK;
  // Floating-point and lossy inputs report 0 bits and count as fine. A float WAV going to FLAC,
  // which has no float encoding, therefore becomes 24-bit; for Ogg both PCM candidates fail and
  // Vorbis is taken.
  const bool fine_input = integer_bits(input_format) == 0 || integer_bits(input_format) > 16;
  for (const int candidate :
       {input_subtype, fine_input ? int{SF_FORMAT_PCM_24} : int{SF_FORMAT_PCM_16},
        int{SF_FORMAT_PCM_16}, int{SF_FORMAT_VORBIS}, int{SF_FORMAT_FLOAT}})
    if (valid(major | candidate)) return major | candidate;
  throw ToolError("--format " + wanted + ": no encoding of " +
                  format_name(major, SFC_GET_FORMAT_INFO) + " fits");
}

// Gives the sample depth to convert for, not the exact stored depth: 20-bit ALAC counts as 24. 0
// means floating-point or lossy output with no integer range, so callers must test for it before
// comparing sizes.
int integer_bits(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_DPCM_8: return 8;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_DWVW_N: return 32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return 0;
    default: return 16;  // 16-bit PCM and the codecs libsndfile feeds with 16-bit samples
  }
}

// Compares device and inode, so two spellings of a path, a symbolic link or a hard link all match.
// If either path cannot be examined, as with an output not yet made, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

SoundReader::SoundReader(const std::string& path) : path_(path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    throw ToolError("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISDIR(status.st_mode)) throw ToolError("cannot read " + path + ": it is a directory");
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle to ask after a failed open, so the reason comes from libsndfile's global
  // error state.
  if (file_ == nullptr) throw ToolError("cannot read " + path + ": " + sf_strerror(nullptr));
  format_ = {info.format, info.channels, info.samplerate};
  frames_ = info.frames;
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::fits_16_bits() const {
  const int bits = integer_bits(format_.format);
  return bits != 0 && bits <= 16;
}

// Returns frames, not samples, and fewer than asked at the end; samples must have room for frames
// times channels. Only what was really read is converted: 300 stereo frames out of 1000 asked for
// give a count of 600.
size_t SoundReader::read(int32_t* samples, size_t frames) {
  buffer_.resize(frames * static_cast<size_t>(format_.channels));
  const sf_count_t got = sf_readf_double(file_, buffer_.data(), static_cast<sf_count_t>(frames));
  if (got < 0) throw ToolError("cannot read " + path_ + ": " + sf_strerror(file_));
  const size_t count = static_cast<size_t>(got) * static_cast<size_t>(format_.channels);
  over_full_scale_ += to_24_bit(buffer_.data(), count, samples);
  return static_cast<size_t>(got);
}

// Goes straight into the caller's array, without the 24-bit conversion or its count of samples
// over full scale. It keeps full precision where fits_16_bits is true.
size_t SoundReader::read_pcm16(int16_t* samples, size_t frames) {
  const sf_count_t got = sf_readf_short(file_, samples, static_cast<sf_count_t>(frames));
  if (got < 0) throw ToolError("cannot read " + path_ + ": " + sf_strerror(file_));
  return static_cast<size_t>(got);
}

// The depth is capped at 24 because the words carry no more, so a 32-bit output is also converted
// with bits_ at 24. Floating-point and lossy formats leave bits_ at 0.
SoundWriter::SoundWriter(const std::string& path, const AudioFormat& format)
    : path_(path),
      format_(format),
      bits_(std::min(integer_bits(format.format), 24)),
      pcm16_((format.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
  namespace fs = std::filesystem;
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode))
    throw ToolError("cannot write " + path + ": it is a directory");

  const fs::path target(path);
  // The temporary file must share the target's directory, since rename cannot cross file systems.
  // A bare "out.wav" has no parent path and uses ".".
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X's in pattern itself, which afterwards holds the real name.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
  fd_ = fd;
  temp_path_ = pattern;
  guard_temp_file(temp_path_);

  // mkstemp makes the file private; give it the mode OUT has, or a new file would get.
  mode_t mode = 0666;
  if (exists) {
    mode = status.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, so it is put back at once. A mask of 022 turns
    // 0666 into 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  fchmod(fd, mode);

  SF_INFO info{};
  info.format = format.format;
  info.channels = format.channels;
  info.samplerate = format.rate_hz;
  // SF_FALSE leaves the descriptor ours to close, so that commit can check the result of close.
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    const std::string reason = sf_strerror(nullptr);
    // A constructor that throws gets no destructor call, so the temporary file is removed here.
    discard();
    throw ToolError("cannot write " + path + ": " + reason);
  }
}

SoundWriter::~SoundWriter() { discard(); }

// Can run at any stage, as each step checks that there is something to undo; after a commit only
// the guard is reset. libsndfile closes first because it may still write through the descriptor.
void SoundWriter::discard() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  release_temp_guard();
}

void SoundWriter::write(const int32_t* words, size_t frames) {
  const size_t count = frames * static_cast<size_t>(format_.channels);
  samples_ += count;
  sf_count_t written = 0;
  // Integer output is rounded here to the format's depth: libsndfile would truncate the low bits.
  if (pcm16_) {
    pcm16_buffer_.resize(count);
    clipped_ += words_to_pcm16(words, count, pcm16_buffer_.data());
    written = sf_writef_short(file_, pcm16_buffer_.data(), static_cast<sf_count_t>(frames));
  } else if (bits_ != 0) {
    ints_.resize(count);
    clipped_ += words_to_ints(words, count, bits_, ints_.data());
    written = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
  } else {
    floats_.resize(count);
    clipped_ += words_to_floats(words, count, floats_.data());
    written = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
  }
  // A short count is an error even if some frames were written.
  if (written != static_cast<sf_count_t>(frames))
    throw ToolError("cannot write " + path_ + ": " + sf_strerror(file_));
}

// Closing comes first because libsndfile completes the header then. Each handle is cleared before
// its result is checked, so that discard does not close it again after a throw. temp_path_ stays
// set until the rename succeeds, which lets the destructor remove the file after any failure here.
void SoundWriter::commit() {
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) throw ToolError("cannot write " + path_ + ": " + sf_error_number(closed));
  const int descriptor = fd_;
  fd_ = -1;
  if (close(descriptor) != 0)
    throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
  // rename replaces an existing target in one step: other programs see the old file or the
  // finished one.
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0)
    throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
  temp_path_.clear();
  release_temp_guard();
}

}  // namespace shelving_eq_tool
