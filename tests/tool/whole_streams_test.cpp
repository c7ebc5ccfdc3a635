// Every container, read from a file, from standard input and from a pipe given as a path, short
// and longer than all that the tool keeps of a stream: the same bits each way, nothing lost and
// nothing said. Then the headers that leave their length unknown or lie about it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_size.h"
#include "tool_fixture.h"

namespace {

using namespace tool_test;

// A long input is at least 60 s, and at least kLongBytes on disk: past the stretch the tool keeps
// of a stream (4 MiB), its 64 KiB windows and every buffer behind them, in compressed
// containers too (60 s of tones is 2 MB as FLAC, 2.7 MB as IMA ADPCM, 0.2 MB as Vorbis). A
// reduced build takes an eighth of the minute where those bytes allow, and less of a container
// the tool copies whole (kReducibleLongSeconds; a case that counts the minute's frames keeps it).
constexpr double kLongSeconds = 60.0;
constexpr double kReducibleLongSeconds = kLongSeconds * test_size_scale();
constexpr double kShortSeconds = 0.5;
constexpr uintmax_t kLongBytes = uintmax_t{6} << 20;

size_t find(const std::vector<char>& bytes, const char* id) {
  const auto at = std::search(bytes.begin(), bytes.end(), id, id + std::strlen(id));
  EXPECT_NE(at, bytes.end()) << id;
  return static_cast<size_t>(at - bytes.begin());
}

// FFmpeg's way of saying it could not know a WAV's length: RIFF and data sizes all ones.
void unknown_wav_sizes(std::vector<char>& bytes) {
  std::memset(bytes.data() + 4, 0xFF, 4);
  std::memset(bytes.data() + find(bytes, "data") + 4, 0xFF, 4);
}

struct Container {
  const char* extension;
  int format;
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.extension; }

// Every container libsndfile both reads and writes that knows its format from its header.
std::vector<Container> containers() {
  return {
      {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},     {"wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
      {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},   {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
      {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},   {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
      {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},     {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},     {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"paf", SF_FORMAT_PAF | SF_FORMAT_PCM_16},     {"svx", SF_FORMAT_SVX | SF_FORMAT_PCM_16},
      {"nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16},   {"voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16},
      {"ircam", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16}, {"mat5", SF_FORMAT_MAT5 | SF_FORMAT_PCM_16},
      {"mat4", SF_FORMAT_MAT4 | SF_FORMAT_PCM_16},   {"pvf", SF_FORMAT_PVF | SF_FORMAT_PCM_16},
      {"htk", SF_FORMAT_HTK | SF_FORMAT_PCM_16},     {"sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16},
      {"avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16},     {"mpc", SF_FORMAT_MPC2K | SF_FORMAT_PCM_16},
      {"xi", SF_FORMAT_XI | SF_FORMAT_DPCM_16}};
}

class WholeStreams : public ToolTest {
 protected:
  // Makes in.EXT; false where this libsndfile cannot write the container at this rate and
  // channel count (some hold mono only).
  bool make(const Container& c, double seconds, int channels = 2) {
    SF_INFO info{};
    info.format = c.format;
    info.channels = channels;
    info.samplerate = c.format == (SF_FORMAT_OGG | SF_FORMAT_OPUS) ? 48000 : 44100;
    if (!sf_format_check(&info)) {
      info.channels = 1;
      if (!sf_format_check(&info)) return false;
    }
    std::vector<double> freqs = {300.0, 5000.0};
    freqs.resize(static_cast<size_t>(info.channels));
    const fs::path path = file(std::string("in.") + c.extension);
    if (seconds <= kShortSeconds) {
      write_tones(path, c.format, info.samplerate, freqs, 0.4, seconds);
      return fs::exists(path);
    }
    // Tones under noise, each codec at its least compression, long enough for its long size.
    return write_long_input(path, long_input_bytes(c.format, kLongBytes), seconds,
                            [&](double length) { write_long(path, info, freqs, length); });
  }
  // Written in pieces, never held whole: a long Vorbis or Opus input runs to minutes.
  static void write_long(const fs::path& path, SF_INFO info, const std::vector<double>& freqs,
                         double seconds) {
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    double least = 0.0;  // FLAC's fastest level, the lossy codecs' highest quality
    sf_command(out, SFC_SET_COMPRESSION_LEVEL, &least, sizeof least);
    const auto frames = static_cast<size_t>(seconds * info.samplerate);
    constexpr size_t kPiece = 65536;
    std::vector<double> piece(kPiece * freqs.size());
    uint32_t noise = 12345;
    for (size_t start = 0; start < frames; start += kPiece) {
      const size_t n = std::min(kPiece, frames - start);
      for (size_t i = 0; i < n; ++i) {
        for (size_t ch = 0; ch < freqs.size(); ++ch) {
          noise = noise * 1664525u + 1013904223u;
          const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.4;
          piece[i * freqs.size() + ch] =
              0.4 * std::sin(2 * std::numbers::pi * freqs[ch] * static_cast<double>(start + i) /
                             info.samplerate) +
              hiss;
        }
      }
      sf_writef_double(out, piece.data(), static_cast<sf_count_t>(n));
    }
    sf_close(out);
  }
  std::string q(const std::string& name) const { return "\"" + file(name).string() + "\""; }
};

// Each container a case of its own, so that they run side by side.
class EveryContainer : public WholeStreams, public ::testing::WithParamInterface<Container> {};

TEST_P(EveryContainer, GivesTheSameBitsFromAFileAPipeAndAPipeByPath) {
  for (const double seconds : {kShortSeconds, kReducibleLongSeconds}) {
    const Container& c = GetParam();
    SCOPED_TRACE(std::string(c.extension) + ", " + std::to_string(seconds) + " s");
    if (!make(c, seconds)) continue;
    const std::string in = q(std::string("in.") + c.extension);
    ASSERT_EQ(
        bash("$TOOL process " + in + " " + q("file.wav") + " >" + q("out") + " 2>" + q("err")), 0)
        << slurp(file("err"));
    EXPECT_EQ(slurp(file("err")), "");
    const Audio reference = read_audio(file("file.wav"));
    // Every frame that libsndfile reads from IN itself.
    EXPECT_EQ(reference.info.frames,
              read_audio(file(std::string("in.") + c.extension)).info.frames);
    const struct {
      const char* what;
      std::string line;
    } paths[] = {
        {"standard input", "cat " + in + " | $TOOL process - " + q("got.wav")},
        {"a pipe by path", "$TOOL process <(cat " + in + ") " + q("got.wav")},
        {"pipe to pipe", "cat " + in + " | $TOOL process - - | cat > " + q("got.wav")},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(path.what);
      fs::remove(file("got.wav"));
      ASSERT_EQ(bash("( " + path.line + " ) >" + q("out") + " 2>" + q("err")), 0)
          << slurp(file("err"));
      // Only the summary, and no warning about the audio. (A stream of unknown length is
      // written as RF64, which has no room for an XI file's instrument: that is noted.)
      std::istringstream err(slurp(file("err")));
      for (std::string line; std::getline(err, line);)
        if (line.rfind("shelving-eq:", 0) == 0) {
          EXPECT_NE(line.find("; not kept"), std::string::npos) << line;
        }
      const Audio got = read_audio(file("got.wav"));
      ASSERT_EQ(got.info.frames, reference.info.frames);
      EXPECT_TRUE(got.samples == reference.samples);
    }
  }
}

std::string container_name(const ::testing::TestParamInfo<Container>& param) {
  return param.param.extension;
}

INSTANTIATE_TEST_SUITE_P(WholeStreams, EveryContainer, ::testing::ValuesIn(containers()),
                         container_name);

// Headers written into a pipe leave their length unknown: WAV's data size 0xFFFFFFFF, RF64's
// ds64 sizes 0, CAF's data size -1, FLAC's total 0. Each is read whole, file or stream, and
// gives what the true header gives. A WAV whose data size says 0 is recovered, with a warning.
TEST_F(WholeStreams, UnknownAndZeroLengthsAreReadWhole) {
  struct Case {
    const char* what;
    Container container;
    void (*mend)(std::vector<char>&);
    bool warns;
  };
  const Case cases[] = {
      {"WAV of size 0xFFFFFFFF",
       {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
       unknown_wav_sizes,
       false},
      {"IMA ADPCM WAV of size 0xFFFFFFFF (no RF64 for it: its own header is kept)",
       {"wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM},
       unknown_wav_sizes,
       false},
      {"WAV of data size 0",
       {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) { std::memset(b.data() + find(b, "data") + 4, 0, 4); },
       true},
      {"WAV of SoX's unknown size 0x7FFFF000",
       {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) {
         const char riff[4] = {'\x24', '\xF0', '\xFF', '\x7F'},
                    data[4] = {0, '\xF0', '\xFF', '\x7F'};
         std::memcpy(b.data() + 4, riff, 4);
         std::memcpy(b.data() + find(b, "data") + 4, data, 4);
       },
       false},
      {"AIFF of SoX's unknown size (0x7F000000 bytes of sound)",
       {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) {
         // Stereo 16-bit: 0x1FC00000 frames in COMM, and SSND's size with its offset and block.
         const char frames[4] = {'\x1F', '\xC0', 0, 0}, sound[4] = {'\x7F', 0, 0, 8};
         std::memcpy(b.data() + find(b, "COMM") + 10, frames, 4);
         std::memcpy(b.data() + find(b, "SSND") + 4, sound, 4);
       },
       false},
      {"AIFF of sound data size 0",
       {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) { std::memset(b.data() + find(b, "SSND") + 4, 0, 4); },
       false},
      {"RF64 with ds64 sizes 0",
       {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) { std::memset(b.data() + find(b, "ds64") + 8, 0, 16); },
       false},
      {"CAF of data size -1",
       {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) { std::memset(b.data() + find(b, "data") + 4, 0xFF, 8); },
       false},
      {"FLAC of total 0",
       {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
       [](std::vector<char>& b) {
         // STREAMINFO's 36-bit total: the low nibble of byte 21 and bytes 22 to 25.
         b[21] = static_cast<char>(b[21] & 0xF0);
         std::memset(b.data() + 22, 0, 4);
       },
       false},
  };
  for (const double seconds : {kShortSeconds, kReducibleLongSeconds}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(seconds) + " s");
      ASSERT_TRUE(make(c.container, seconds));
      const std::string name = std::string("in.") + c.container.extension;
      ASSERT_EQ(bash("$TOOL process " + q(name) + " " + q("true.wav") + "  >" + q("out") + " 2>&1"),
                0);
      const Audio truth = read_audio(file("true.wav"));
      std::vector<char> bytes = bytes_of(file(name));
      c.mend(bytes);
      put_bytes(file(name), bytes);
      for (const std::string& line : {"$TOOL process " + q(name) + " " + q("got.wav"),
                                      "cat " + q(name) + " | $TOOL process - " + q("got.wav")}) {
        SCOPED_TRACE(line);
        const bool file_path = line.find("cat ") == std::string::npos;
        ASSERT_EQ(bash(line + " >" + q("out") + " 2>" + q("err")), 0) << slurp(file("err"));
        const std::string err = slurp(file("err"));
        // On a stream the size is unknown anyway: the zero is nothing to recover there.
        EXPECT_EQ(err.find("holds no audio") != std::string::npos, c.warns && file_path) << err;
        // A length the writer could not know is no promise a stream falls short of, nor one
        // that the header's frame count disagrees with.
        if (!file_path) {
          EXPECT_EQ(err.find("shorter than"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("disagrees with itself"), std::string::npos) << err;
        const Audio got = read_audio(file("got.wav"));
        ASSERT_EQ(got.info.frames, truth.info.frames);
        EXPECT_TRUE(got.samples == truth.samples);
      }
    }
  }
}

// A stream that ends before its header's promise: what came is filtered, and the shortfall is
// said with both counts; a file the same. A FLAC that promises frames and holds none is one. (A
// decoder that loses its way is a corrupt file, not a short one: that fails.)
TEST_F(WholeStreams, ATruncatedInputSaysHowShortItIs) {
  for (const Container c : {Container{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                            Container{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                            Container{"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
                            Container{"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
                            Container{"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
                            Container{"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
                            Container{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}}) {
    SCOPED_TRACE(c.extension);
    ASSERT_TRUE(make(c, kLongSeconds));
    const std::string name = std::string("in.") + c.extension;
    std::vector<char> bytes = bytes_of(file(name));
    if (c.format == (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)) {
      // Its metadata blocks only: a header that promises a minute, and no audio.
      size_t end = 4;
      for (bool last = false; !last && end + 4 <= bytes.size();) {
        last = (bytes[end] & 0x80) != 0;
        end += 4 + (static_cast<size_t>(static_cast<unsigned char>(bytes[end + 1])) << 16 |
                    static_cast<size_t>(static_cast<unsigned char>(bytes[end + 2])) << 8 |
                    static_cast<unsigned char>(bytes[end + 3]));
      }
      bytes.resize(end);
    } else {
      bytes.resize(bytes.size() / 2);
    }
    put_bytes(file(name), bytes);
    for (const std::string& line : {"$TOOL process " + q(name) + " " + q("got.wav"),
                                    "cat " + q(name) + " | $TOOL process - " + q("got.wav")}) {
      SCOPED_TRACE(line);
      ASSERT_EQ(bash(line + " >" + q("out") + " 2>" + q("err")), 0) << slurp(file("err"));
      const std::string err = slurp(file("err"));
      EXPECT_NE(err.find("is shorter than its header says"), std::string::npos) << err;
      EXPECT_NE(err.find("instead of 2646000"), std::string::npos) << err;
      const Audio got = read_audio(file("got.wav"));
      EXPECT_NE(err.find(std::to_string(got.info.frames) + " frames"), std::string::npos) << err;
    }
  }
}

// Nothing, or bytes with no header, is not audio, whatever the name says: refused, from a file
// and from a pipe, and no OUT is written.
TEST_F(WholeStreams, EmptyAndHeaderlessInputsAreRefused) {
  const struct {
    const char* name;
    const char* bytes;
    const char* reason;
  } cases[] = {
      {"empty.au", "", "it is empty"},
      {"empty.wav", "", "it is empty"},
      {"text.gsm", "a line of text, and no audio at all\n", "Format not recognised"},
      {"text.vox", "a line of text, and no audio at all\n", "Format not recognised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file(c.name), std::ios::binary) << c.bytes;
    for (const std::string& line : {"$TOOL process " + q(c.name) + " " + q("got.wav"),
                                    "cat " + q(c.name) + " | $TOOL process - " + q("got.wav")}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(bash(line + " >" + q("out") + " 2>" + q("err")), 1);
      EXPECT_NE(slurp(file("err")).find(c.reason), std::string::npos) << slurp(file("err"));
      EXPECT_FALSE(fs::exists(file("got.wav")));
    }
  }
}

// Sizes near the top of the range (an RF64 whose ds64 says 2^63 - 1 bytes of audio) are anyone's
// numbers: the seeks they lead to must not overflow (the sanitized build traps on it). What the
// file holds is read, and the shortfall said.
TEST_F(WholeStreams, SizesAtTheTopOfTheRangeAreReadAsFarAsTheInputGoes) {
  ASSERT_TRUE(make({"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16}, kShortSeconds));
  std::vector<char> bytes = bytes_of(file("in.rf64"));
  const size_t sizes = find(bytes, "ds64") + 8;
  for (const size_t at : {sizes, sizes + 8}) {  // the RIFF size and the data size
    const uint64_t top = 0x7FFFFFFFFFFFFFFF;
    std::memcpy(bytes.data() + at, &top, 8);
  }
  put_bytes(file("in.rf64"), bytes);
  for (const std::string& line : {"$TOOL process " + q("in.rf64") + " " + q("got.wav"),
                                  "cat " + q("in.rf64") + " | $TOOL process - " + q("got.wav")}) {
    SCOPED_TRACE(line);
    const int status = bash(line + " >" + q("out") + " 2>" + q("err"));
    EXPECT_TRUE(status == 0 || status == 1) << status << slurp(file("err"));
    if (status == 0) {
      EXPECT_EQ(read_audio(file("got.wav")).info.frames, 22050) << slurp(file("err"));
    }
  }
}

// A stream is filtered as it arrives: with the first seconds of a 20 s WAV in a FIFO and the rest
// held back, filtered audio comes out before the input ends.
TEST_F(WholeStreams, OutputStartsBeforeTheInputEnds) {
  std::signal(SIGPIPE, SIG_IGN);
  write_tones(file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3, 20.0);
  const std::vector<char> whole = bytes_of(file("long.wav"));
  const size_t first = 44 + 4 * 44100 * 5;  // the header and 5 s
  ASSERT_EQ(mkfifo(file("fed.wav").c_str(), 0666), 0);
  const pid_t pid = start({"process", file("fed.wav").string(), "-"});
  const int feed = open(file("fed.wav").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(write(feed, whole.data(), first), static_cast<ssize_t>(first));
  bool flowing = false;
  for (int i = 0; i < 1000 && !flowing; ++i) {
    std::error_code error;
    flowing = fs::file_size(file(".run-stdout"), error) >= 4 * 44100;  // a second of it
    if (!flowing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flowing) << "nothing came out while the input was held back";
  const size_t rest = whole.size() - first;
  EXPECT_EQ(write(feed, whole.data() + first, rest), static_cast<ssize_t>(rest));
  close(feed);
  const ToolRun result = finish(pid);
  ASSERT_EQ(result.status, 0) << result.err;
  put_bytes(file("got.wav"), std::vector<char>(result.out.begin(), result.out.end()));
  EXPECT_EQ(read_audio(file("got.wav")).info.frames, 20 * 44100);
}

}  // namespace
