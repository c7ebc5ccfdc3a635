// One result per input, however it arrives: every encoding libsndfile writes in WAV, AU, AIFF,
// CAF and W64, with its header's length true or left unknown the ways writers into pipes leave
// it, short and longer than all that the tool keeps of a stream, read by name, from a pipe, from
// a FIFO and from a producer that pauses inside the header, inside a chunk before the audio and
// in the middle of the audio. Each gives the frames and bits that the true-length file gives by
// name.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_size.h"
#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Past the 4 MiB that the tool keeps of a stream (by a quarter of a MiB), its 64 KiB blocks, and
// every buffer behind. (A reduced build takes less of an encoding the tool copies whole.)
constexpr uintmax_t kLongBytes = (uintmax_t{17} << 20) / 4;
constexpr double kShortSeconds = 0.5;

struct Encoding {
  int subtype;
  const char* name;
};

constexpr Encoding kEncodings[] = {
    {SF_FORMAT_PCM_S8, "pcm_s8"},
    {SF_FORMAT_PCM_U8, "pcm_u8"},
    {SF_FORMAT_PCM_16, "pcm_16"},
    {SF_FORMAT_PCM_24, "pcm_24"},
    {SF_FORMAT_PCM_32, "pcm_32"},
    {SF_FORMAT_FLOAT, "float"},
    {SF_FORMAT_DOUBLE, "double"},
    {SF_FORMAT_ULAW, "ulaw"},
    {SF_FORMAT_ALAW, "alaw"},
    {SF_FORMAT_IMA_ADPCM, "ima_adpcm"},
    {SF_FORMAT_MS_ADPCM, "ms_adpcm"},
    {SF_FORMAT_GSM610, "gsm610"},
    {SF_FORMAT_G721_32, "g721_32"},
    {SF_FORMAT_G723_24, "g723_24"},
    // Not DWVW of 12 bits: libsndfile 1.2.0 reads none of the frames it writes.
    {SF_FORMAT_G723_40, "g723_40"},
    {SF_FORMAT_DWVW_16, "dwvw_16"},
    {SF_FORMAT_DWVW_24, "dwvw_24"},
    {SF_FORMAT_NMS_ADPCM_16, "nms_16"},
    {SF_FORMAT_NMS_ADPCM_24, "nms_24"},
    {SF_FORMAT_NMS_ADPCM_32, "nms_32"},
    {SF_FORMAT_ALAC_16, "alac_16"},
    // Not ALAC of 20, 24 or 32 bits: libsndfile 1.2.0's encoder corrupts its heap on a few
    // seconds of noise.
};

struct Container {
  int major;
  const char* extension;
};

constexpr Container kContainers[] = {{SF_FORMAT_WAV, "wav"},
                                     {SF_FORMAT_AU, "au"},
                                     {SF_FORMAT_AIFF, "aiff"},
                                     {SF_FORMAT_CAF, "caf"},
                                     {SF_FORMAT_W64, "w64"}};

struct Case {
  Container container;
  Encoding encoding;
  int channels;
  int rate_hz;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.container.extension << " " << c.encoding.name << ", " << c.channels << " ch at "
      << c.rate_hz << " Hz";
}

// Every pair that this libsndfile writes: stereo at 44.1 kHz where it can, else mono, else mono
// at 8 kHz (the telephone codecs). A reduced build (emulated, sanitized) takes 16-bit PCM and
// the first codec of each container: the paths are the same code for every encoding.
std::vector<Case> cases() {
  std::vector<Case> found;
  for (const Container& container : kContainers)
    for (const Encoding& encoding : kEncodings) {
      const bool codec = encoding.subtype > SF_FORMAT_DOUBLE &&
                         encoding.subtype != SF_FORMAT_ULAW && encoding.subtype != SF_FORMAT_ALAW;
      if (test_size_scale() < 1 && encoding.subtype != SF_FORMAT_PCM_16 &&
          (!codec || (!found.empty() && found.back().container.major == container.major &&
                      found.back().encoding.subtype != SF_FORMAT_PCM_16)))
        continue;
      for (const auto& [channels, rate] : {std::pair{2, 44100}, {1, 44100}, {1, 8000}}) {
        SF_INFO info{};
        info.format = container.major | encoding.subtype;
        info.channels = channels;
        info.samplerate = rate;
        if (sf_format_check(&info)) {
          found.push_back({container, encoding, channels, rate});
          break;
        }
      }
    }
  return found;
}

// How a header says its length.
enum class Length { kTrue, kZero, kAllOnes, kSoxPlaceholder };

const char* length_name(Length length) {
  switch (length) {
    case Length::kTrue: return "true length";
    case Length::kZero: return "length 0";
    case Length::kAllOnes: return "length all ones";
    default: return "SoX's placeholder";
  }
}

size_t find(const std::vector<char>& bytes, const char* id, size_t from = 0) {
  const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), id,
                              id + std::strlen(id));
  return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

void put(std::vector<char>& bytes, size_t at, uint64_t value, int width, bool big_endian) {
  if (at + static_cast<size_t>(width) > bytes.size()) return;
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] =
        static_cast<char>(value >> (8 * (big_endian ? width - 1 - i : i)));
}

// The header as a writer into a pipe leaves it, where this container has that way of saying it;
// false where it has not.
bool unknown_length(std::vector<char>& bytes, const Case& c, Length length) {
  if (length == Length::kTrue) return true;
  const bool samples = c.encoding.subtype <= SF_FORMAT_DOUBLE ||
                       c.encoding.subtype == SF_FORMAT_ULAW || c.encoding.subtype == SF_FORMAT_ALAW;
  switch (c.container.major) {
    case SF_FORMAT_WAV: {
      const size_t data = find(bytes, "data", 12);
      if (data == std::string::npos) return false;
      if (length == Length::kZero) put(bytes, data + 4, 0, 4, false);
      if (length == Length::kAllOnes) {
        put(bytes, 4, 0xFFFFFFFF, 4, false);
        put(bytes, data + 4, 0xFFFFFFFF, 4, false);
      }
      if (length == Length::kSoxPlaceholder) {
        put(bytes, 4, 0x7FFFF000 + data + 8 - 8, 4, false);
        put(bytes, data + 4, 0x7FFFF000, 4, false);
      }
      return true;
    }
    case SF_FORMAT_AU:  // its own word for "unknown"
      if (length != Length::kAllOnes) return false;
      put(bytes, 8, 0xFFFFFFFF, 4, true);
      return true;
    case SF_FORMAT_AIFF: {  // SoX's, for samples
      const size_t comm = find(bytes, "COMM", 12), ssnd = find(bytes, "SSND", 12);
      if (length != Length::kSoxPlaceholder || !samples || comm == std::string::npos ||
          ssnd == std::string::npos)
        return false;
      const uint64_t frame_bytes = static_cast<uint64_t>(
          c.channels *
          (c.encoding.subtype == SF_FORMAT_DOUBLE                                            ? 8
           : c.encoding.subtype == SF_FORMAT_PCM_32 || c.encoding.subtype == SF_FORMAT_FLOAT ? 4
           : c.encoding.subtype == SF_FORMAT_PCM_24                                          ? 3
           : c.encoding.subtype == SF_FORMAT_PCM_16                                          ? 2
                                                                                             : 1));
      const uint64_t sound = 0x7F000000 / frame_bytes * frame_bytes;
      put(bytes, comm + 10, sound / frame_bytes, 4, true);
      put(bytes, ssnd + 4, sound + 8, 4, true);
      return true;
    }
    case SF_FORMAT_CAF: {  // -1: to the end of the file
      const size_t data = find(bytes, "data", 8);
      if (length != Length::kAllOnes || data == std::string::npos) return false;
      put(bytes, data + 4, UINT64_MAX, 8, true);
      return true;
    }
    default: return false;
  }
}

// Tones under noise, in pieces: noise keeps the codecs that pack silence from making a long
// input small.
void write_signal(const fs::path& path, const Case& c, double seconds) {
  SF_INFO info{};
  info.format = c.container.major | c.encoding.subtype;
  info.channels = c.channels;
  info.samplerate = c.rate_hz;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<size_t>(seconds * c.rate_hz);
  constexpr size_t kPiece = 65536;
  const auto channels = static_cast<size_t>(c.channels);
  std::vector<double> piece(kPiece * channels);
  uint32_t noise = 12345;
  for (size_t start = 0; start < frames; start += kPiece) {
    const size_t n = std::min(kPiece, frames - start);
    for (size_t i = 0; i < n; ++i)
      for (size_t ch = 0; ch < channels; ++ch) {
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.2;
        piece[i * channels + ch] =
            0.4 * std::sin(2 * std::numbers::pi * (ch == 0 ? 300.0 : 1700.0) *
                           static_cast<double>(start + i) / c.rate_hz) +
            hiss;
      }
    sf_writef_double(out, piece.data(), static_cast<sf_count_t>(n));
  }
  sf_close(out);
}

class StreamTable : public ToolTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string q(const std::string& name) const { return "\"" + file(name).string() + "\""; }

  // IN of at least `bytes` (0: kShortSeconds long).
  void make(const fs::path& path, uintmax_t bytes) {
    const Case& c = GetParam();
    if (bytes == 0) return write_signal(path, c, kShortSeconds);
    write_signal(path, c, 1.0);
    const uintmax_t per_second = std::max<uintmax_t>(fs::file_size(path), 1);
    write_signal(path, c, 1.1 * static_cast<double>(bytes) / static_cast<double>(per_second) + 1);
    ASSERT_GE(fs::file_size(path), bytes);
  }
};

TEST_P(StreamTable, EveryPathGivesTheTrueLengthFilesFramesAndBits) {
  const Case& c = GetParam();
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  const std::string in = std::string("in.") + c.container.extension;
  const uintmax_t long_bytes = long_input_bytes(c.container.major | c.encoding.subtype, kLongBytes);
  for (const uintmax_t bytes : {uintmax_t{0}, long_bytes}) {
    SCOPED_TRACE(bytes == 0 ? "short" : "long");
    ASSERT_NO_FATAL_FAILURE(make(file(in), bytes));
    const std::vector<char> truth_bytes = bytes_of(file(in));
    // OUT as floating point: the filtered words themselves, whatever IN's encoding.
    const std::string out_args = " --format wav:float";
    ASSERT_EQ(bash("$TOOL process " + q(in) + " " + q("truth.wav") + out_args + " >" + q("out") +
                   " 2>" + q("err")),
              0)
        << slurp(file("err"));
    const Audio truth = read_audio(file("truth.wav"));
    ASSERT_GT(truth.info.frames, 0);
    EXPECT_EQ(truth.info.frames, read_audio(file(in)).info.frames);
    for (const Length length :
         {Length::kTrue, Length::kZero, Length::kAllOnes, Length::kSoxPlaceholder}) {
      std::vector<char> header_bytes = truth_bytes;
      if (!unknown_length(header_bytes, c, length)) continue;
      SCOPED_TRACE(length_name(length));
      put_bytes(file(in), header_bytes);
      const size_t size = header_bytes.size();
      // Three pauses: in the header, in the chunk before the audio, half way through the audio.
      const std::string pausing = "{ head -c 12 " + q(in) + "; sleep 0.3; tail -c +13 " + q(in) +
                                  " | head -c 18; sleep 0.3; tail -c +31 " + q(in) + " | head -c " +
                                  std::to_string(size / 2 - 30) + "; sleep 0.3; tail -c +" +
                                  std::to_string(size / 2 + 1) + " " + q(in) + "; }";
      const struct {
        const char* what;
        std::string line;
      } paths[] = {
          {"by name", "$TOOL process " + q(in) + " " + q("got.wav") + out_args},
          {"a pipe", "cat " + q(in) + " | $TOOL process - " + q("got.wav") + out_args},
          {"a FIFO", "{ cat " + q(in) + " > " + q("fifo") + " & } ; $TOOL process " + q("fifo") +
                         " " + q("got.wav") + out_args + "; status=$?; wait; exit $status"},
          {"a producer that pauses", pausing + " | $TOOL process - " + q("got.wav") + out_args},
      };
      for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        fs::remove(file("got.wav"));
        ASSERT_EQ(bash(path.line + " >" + q("out") + " 2>" + q("err")), 0) << slurp(file("err"));
        const Audio got = read_audio(file("got.wav"));
        ASSERT_EQ(got.info.frames, truth.info.frames) << slurp(file("err"));
        EXPECT_TRUE(got.samples == truth.samples);
      }
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.container.extension) + "_" + info.param.encoding.name;
}

INSTANTIATE_TEST_SUITE_P(Encodings, StreamTable, ::testing::ValuesIn(cases()), case_name);

}  // namespace

namespace {

class StreamHeaders : public ToolTest {
 protected:
  std::string q(const std::string& name) const { return "\"" + file(name).string() + "\""; }
};

// A chunk before the audio, within the stretch the tool keeps of a stream and past it: the
// stream waits for all of it, through a stall inside it, and gives what the file gives.
TEST_F(StreamHeaders, AChunkBeforeTheAudioIsWaitedForHoweverLong) {
  std::signal(SIGPIPE, SIG_IGN);
  write_tones(file("plain.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3, 2.0);
  const std::vector<char> plain = bytes_of(file("plain.wav"));
  const std::string_view data_id = "data";
  const size_t data = static_cast<size_t>(
      std::search(plain.begin(), plain.end(), data_id.begin(), data_id.end()) - plain.begin());
  ASSERT_LT(data, plain.size());
  for (const uint32_t junk : {uint32_t{1} << 20, uint32_t{5} << 20}) {
    SCOPED_TRACE(std::to_string(junk) + " bytes of junk");
    std::vector<char> bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(data));
    const char id[4] = {'j', 'u', 'n', 'k'};
    bytes.insert(bytes.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(junk >> (8 * i)));
    bytes.resize(bytes.size() + junk, '\x5A');
    bytes.insert(bytes.end(), plain.begin() + static_cast<std::ptrdiff_t>(data), plain.end());
    const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i)
      bytes[4 + static_cast<size_t>(i)] = static_cast<char>(riff >> (8 * i));
    put_bytes(file("in.wav"), bytes);
    ASSERT_EQ(bash("$TOOL process " + q("in.wav") + " " + q("truth.wav") + " 2>" + q("err") + " >" +
                   q("out")),
              0)
        << slurp(file("err"));
    const Audio truth = read_audio(file("truth.wav"));
    ASSERT_EQ(truth.info.frames, 88200);
    const std::string stall = std::to_string(data + 8 + junk / 2);
    const std::string line = "{ head -c " + stall + " " + q("in.wav") + "; sleep 0.3; tail -c +" +
                             std::to_string(data + 8 + junk / 2 + 1) + " " + q("in.wav") +
                             "; } | $TOOL process - " + q("got.wav");
    ASSERT_EQ(bash(line + " 2>" + q("err") + " >" + q("out")), 0) << slurp(file("err"));
    const Audio got = read_audio(file("got.wav"));
    ASSERT_EQ(got.info.frames, truth.info.frames);
    EXPECT_TRUE(got.samples == truth.samples);
  }
}

// Standard input that is closed, or a folder, is named for what it is.
TEST_F(StreamHeaders, StandardInputClosedOrAFolderIsSaidSo) {
  const struct {
    const char* redirect;
    const char* says;
  } cases[] = {{"<&-", "cannot read standard input: it is closed"},
               {"< " /* a folder */, "cannot read standard input: it is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string redirect =
        std::string(c.redirect) + (c.redirect[0] == '<' && c.redirect[1] == ' ' ? q("") : "");
    EXPECT_EQ(bash("$TOOL process - " + q("got.wav") + " " + redirect + " 2>" + q("err") + " >" +
                   q("out")),
              1);
    const std::string err = slurp(file("err"));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(line_count(err), 1u) << err;
    EXPECT_FALSE(fs::exists(file("got.wav")));
  }
}

}  // namespace
