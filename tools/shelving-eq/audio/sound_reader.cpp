#include "tools/shelving-eq/audio/sound_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/audio/stream_sink.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

std::string seconds_text(double frames, int rate_hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", frames / rate_hz);
  return text;
}

// The length a header claims for its audio, where libsndfile found less: its log says
// "data : CLAIMED (should be FOUND)" (SSND in AIFF).
std::optional<uint64_t> claimed_bytes(SNDFILE* file) {
  char log[16384] = "";
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data", 0) != 0 && line.rfind("SSND", 0) != 0) continue;
    unsigned long long claimed = 0, found = 0;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (std::sscanf(line.c_str() + colon + 1, " %llu (should be %llu)", &claimed, &found) == 2)
      return claimed;
  }
  return std::nullopt;
}

}  // namespace

SoundReader::SoundReader(const std::string& path) : path_(path) {
  SF_INFO info{};
  const bool standard_input = path == "-";
  if (standard_input) {
    stream_ = std::make_unique<StreamSource>(STDIN_FILENO);
    SF_VIRTUAL_IO io = StreamSource::callbacks();
    file_ = sf_open_virtual(&io, SFM_READ, &info, stream_.get());
    path_ = "standard input";
  } else {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
      throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw ToolError("cannot read " + path + ": it is a directory");
    if (S_ISREG(status.st_mode)) {
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
      buffered_ = std::make_unique<BufferedFile>(fd_);
      SF_VIRTUAL_IO io = BufferedFile::callbacks();
      file_ = sf_open_virtual(&io, SFM_READ, &info, buffered_.get());
    }
    // libsndfile knows a few headerless formats by the name's extension alone, and gives its
    // own reason for a file it cannot read.
    if (file_ == nullptr) {
      buffered_.reset();
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      info = {};
      file_ = sf_open(path.c_str(), SFM_READ, &info);
    }
  }
  if (file_ == nullptr) throw ToolError("cannot read " + path_ + ": " + sf_strerror(nullptr));
  format_ = {info.format, info.channels, info.samplerate};
  if (info.channels < 1 || info.samplerate < 1)
    throw ToolError("cannot read " + path_ + ": no channels or no rate in its header");
  if (!standard_input) {
    frames_ = info.frames;
    const int bytes = riff_bytes_per_sample(info.format) * info.channels;
    if (const std::optional<uint64_t> claimed = claimed_bytes(file_); claimed && bytes > 0) {
      const double promised = static_cast<double>(*claimed / static_cast<uint64_t>(bytes));
      if (promised > static_cast<double>(info.frames))
        warning_ = path_ + " is shorter than its header says: " + std::to_string(info.frames) +
                   " frames (" + seconds_text(static_cast<double>(info.frames), info.samplerate) +
                   ") instead of " + std::to_string(static_cast<uint64_t>(promised)) + " (" +
                   seconds_text(promised, info.samplerate) + "); filtering what is there";
    }
  }
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
  if (fd_ >= 0) close(fd_);
}

InputKind SoundReader::kind() const {
  const int bits = integer_bits(format_.format);
  return bits != 0 && bits <= 16 ? InputKind::kPcm16 : InputKind::kWords;
}

// A decode error fails the run; so does an end before the frames the header promised, which
// only a decoder that stopped gives (a short file has had its length corrected on opening).
size_t SoundReader::checked(sf_count_t got, size_t wanted) {
  const int error = sf_error(file_);
  if (got < 0 || error != SF_ERR_NO_ERROR)
    throw ToolError("cannot decode " + path_ + " at frame " +
                    std::to_string(done_ + std::max<sf_count_t>(got, 0)) + ": " +
                    sf_error_number(error));
  done_ += got;
  if (static_cast<size_t>(got) < wanted && frames_ && done_ < *frames_)
    throw ToolError("cannot decode " + path_ + " at frame " + std::to_string(done_) + " of " +
                    std::to_string(*frames_) + ": the decoder stopped there");
  return static_cast<size_t>(got);
}

size_t SoundReader::read_pcm16(int16_t* samples, size_t frames) {
  return checked(sf_readf_short(file_, samples, static_cast<sf_count_t>(frames)), frames);
}

size_t SoundReader::read_words(int32_t* words, size_t frames) {
  const size_t count = frames * static_cast<size_t>(format_.channels);
  if (integer_bits(format_.format) != 0) {
    // Integers wider than 16 bits, read as integers: libsndfile puts them in the top bits.
    const size_t got = checked(sf_readf_int(file_, words, static_cast<sf_count_t>(frames)), frames);
    int32_shift_to_words(words, got * static_cast<size_t>(format_.channels));
    return got;
  }
  doubles_.resize(count);
  const size_t got =
      checked(sf_readf_double(file_, doubles_.data(), static_cast<sf_count_t>(frames)), frames);
  over_range_ +=
      doubles_to_words(doubles_.data(), got * static_cast<size_t>(format_.channels), words);
  return got;
}

std::vector<std::pair<int, std::string>> SoundReader::strings() const {
  std::vector<std::pair<int, std::string>> found;
  for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
    if (const char* text = sf_get_string(file_, id); text != nullptr && *text != '\0')
      found.emplace_back(id, text);
  return found;
}

}  // namespace shelving_eq_tool
