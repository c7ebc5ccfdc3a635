// Damaged input: a cut file is filtered as far as it decodes, with one warning that says where it
// ended (and how much is missing, where the header says); a corrupt stretch inside the audio
// stops the run there, unless --keep-going-past-damage asks for what decodes on both sides.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Past the stretch the tool keeps of a stream (4 MiB) and its 64 KiB reads. (A reduced build
// takes less of a codec, which the tool copies whole from a stream.)
constexpr uintmax_t kLongBytes = uintmax_t{5} << 20;

struct Codec {
  const char* extension;
  int format;
  bool has_total;   // the header says how many frames: a cut says how many are missing
  bool has_checks;  // corrupt bytes are found (PCM's are only wrong samples)
  bool goes_on;     // past a corrupt stretch, decoding goes on with the option
};

const Codec kCodecs[] = {
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, true, true},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, true, true},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, true, true},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false, true, true},
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true, false, true},
};

// Tones under noise at the codec's least compression.
void write_long(const fs::path& path, int format, double seconds) {
  SF_INFO info{};
  info.format = format;
  info.channels = 2;
  info.samplerate = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? 48000 : 44100;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  double least = 0.0;
  sf_command(out, SFC_SET_COMPRESSION_LEVEL, &least, sizeof least);
  const auto frames = static_cast<size_t>(seconds * info.samplerate);
  constexpr size_t kPiece = 65536;
  std::vector<double> piece(kPiece * 2);
  uint32_t noise = 777;
  for (size_t start = 0; start < frames; start += kPiece) {
    const size_t n = std::min(kPiece, frames - start);
    for (size_t i = 0; i < 2 * n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      piece[i] = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(start + i / 2) /
                                info.samplerate) +
                 (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.4;
    }
    sf_writef_double(out, piece.data(), static_cast<sf_count_t>(n));
  }
  sf_close(out);
}

// The number after `before` in text, or -1.
long long number_after(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + before.size());
}

class Damage : public ToolTest {
 public:
  // At least 30 s, and past its long size.
  void make(const Codec& codec) {
    const fs::path path = file(std::string("whole.") + codec.extension);
    const uintmax_t bytes = long_input_bytes(codec.format, kLongBytes);
    ASSERT_TRUE(write_long_input(path, bytes, 30.0,
                                 [&](double seconds) { write_long(path, codec.format, seconds); }))
        << path << " stays below " << bytes << " bytes";
  }
  std::string q(const std::string& name) const { return "\"" + file(name).string() + "\""; }
};

struct Damaged {
  std::string what;  // "cut at 60 %", ...
  int cut_percent;   // 0: corrupt in the middle instead
  bool keep_going;
};

const Damaged kDamage[] = {
    {"cut at 10 %", 10, false},
    {"cut at 60 %", 60, false},
    {"cut at 90 %", 90, false},
    {"corrupt mid-way", 0, false},
    {"cut at 60 %, keep going", 60, true},
    {"corrupt mid-way, keep going", 0, true},
};

// Each damage by name: the frames OUT holds, the exit status and the one line said, checked
// against the whole file's OUT, which the decoded part of a damaged file must match bit for bit.
// Each codec a case of its own, so that they run side by side.
class DamageOf : public Damage, public ::testing::WithParamInterface<Codec> {};

TEST_P(DamageOf, ACutFileIsFilteredAsFarAsItDecodesAndACorruptStretchIsNamed) {
  const Codec& codec = GetParam();
  ASSERT_NO_FATAL_FAILURE(make(codec));
  const std::string whole = std::string("whole.") + codec.extension;
  const ToolRun clean = run({"process", file(whole), file("whole-out.wav")});
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(clean.err, "");
  const Audio full = read_audio(file("whole-out.wav"));
  const auto total = static_cast<long long>(full.info.frames);
  const std::string bytes = slurp(file(whole));
  for (const Damaged& d : kDamage) {
    SCOPED_TRACE(d.what);
    const std::string name = std::string("in.") + codec.extension;
    std::string damaged = bytes;
    if (d.cut_percent != 0) {
      damaged.resize(bytes.size() * static_cast<size_t>(d.cut_percent) / 100);
    } else {
      uint32_t noise = 4242;
      for (size_t i = 0; i < 2000; ++i) {
        noise = noise * 1664525u + 1013904223u;
        damaged[bytes.size() / 2 + i] = static_cast<char>(noise >> 24);
      }
    }
    std::ofstream(file(name), std::ios::binary) << damaged;
    fs::remove(file("out.wav"));
    std::vector<std::string> args = {"process", file(name), file("out.wav")};
    if (d.keep_going) args.push_back("--keep-going-past-damage");
    const ToolRun result = run(args);

    if (d.cut_percent == 0 && !codec.has_checks) {
      // Nothing in PCM says its bytes are wrong: read as they are, nothing said.
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_audio(file("out.wav")).info.frames, total);
      continue;
    }
    if (d.cut_percent == 0 && (!d.keep_going || !codec.goes_on)) {
      // Stopped where the damage starts, about half-way, and said so: no OUT.
      expect_one_error(result, 1, "cannot decode " + file(name).string() + " at frame ");
      const long long at = number_after(result.err, " at frame ");
      EXPECT_GT(at, total * 4 / 10) << result.err;
      EXPECT_LT(at, total * 6 / 10) << result.err;
      EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(at frame \d+ \(\d+\.\d\d s\))")))
          << result.err;
      // The option is offered where it helps, and said not to help where it does not.
      const char* hint = codec.goes_on  ? "--keep-going-past-damage"
                         : d.keep_going ? "cannot go on past it"
                                        : "a corrupt stretch";
      EXPECT_NE(result.err.find(hint), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(file("out.wav")));
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    // One line of the tool's own, whatever the decoder library printed.
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    const Audio out = read_audio(file("out.wav"));
    const auto frames = static_cast<long long>(out.info.frames);
    if (d.cut_percent != 0) {
      // As far as it decodes: all but the last page or frame or so of what is there.
      EXPECT_GT(frames, total * (d.cut_percent - 2) / 100);
      EXPECT_LE(frames, total * d.cut_percent / 100 + 4096);
      EXPECT_NE(result.err.find("ends at frame " + std::to_string(frames) + " ("),
                std::string::npos)
          << result.err;
      if (codec.has_total)
        EXPECT_NE(result.err.find(", " + std::to_string(total - frames) + " frames ("),
                  std::string::npos)
            << result.err;
      else
        EXPECT_NE(result.err.find("is cut off"), std::string::npos) << result.err;
      // What was decoded is the whole file's, filtered the same (a lossy decoder's last
      // frames may differ where its input stops).
      size_t differ = 0;
      const size_t compare = static_cast<size_t>(std::max(0LL, frames - 8192)) * 2;
      for (size_t i = 0; i < compare; ++i) differ += out.samples[i] != full.samples[i];
      EXPECT_EQ(differ, 0u);
      continue;
    }
    // Past a corrupt stretch: both sides, the gap said with where and how long.
    EXPECT_NE(result.err.find("is damaged at frame "), std::string::npos) << result.err;
    const long long at = number_after(result.err, "is damaged at frame ");
    EXPECT_GT(at, total * 4 / 10) << result.err;
    EXPECT_LT(at, total * 6 / 10) << result.err;
    EXPECT_LT(frames, total);
    EXPECT_GT(frames, total * 9 / 10);
    const long long lost = number_after(result.err, "): ");
    const long long up_to = number_after(result.err, ", up to ");
    if (up_to >= 0)
      EXPECT_LE(total - frames, up_to) << result.err;
    else
      EXPECT_EQ(total - frames, lost) << result.err;
    // Before the gap, the whole file's samples.
    size_t differ = 0;
    for (size_t i = 0; i < static_cast<size_t>(at - 8192) * 2; ++i)
      differ += out.samples[i] != full.samples[i];
    EXPECT_EQ(differ, 0u);
  }
}

// libmpg123 prints its notes on standard error itself: they reach the user only inside the
// tool's own line, and -q silences them with every other warning.
TEST_F(Damage, TheDecoderLibrarysOwnLinesComeOnlyThroughTheToolsLineAndObeyQuiet) {
  write_tones(file("tone.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, {440, 660}, 0.4,
              20.0);
  const std::string bytes = slurp(file("tone.mp3"));
  std::ofstream(file("cut.mp3"), std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  std::string corrupt = bytes;
  for (size_t i = 0; i < 2000; ++i) corrupt[bytes.size() / 2 + i] ^= static_cast<char>(0x5A + i);
  std::ofstream(file("corrupt.mp3"), std::ios::binary) << corrupt;
  struct Case {
    const char* in;
    bool quiet;
    int status;
    size_t lines;
  };
  for (const Case& c : {Case{"cut.mp3", false, 0, 1}, Case{"cut.mp3", true, 0, 0},
                        Case{"corrupt.mp3", false, 1, 1}, Case{"corrupt.mp3", true, 1, 1}}) {
    SCOPED_TRACE(std::string(c.in) + (c.quiet ? " -q" : ""));
    std::vector<std::string> args = {"process", file(c.in), file("out.wav")};
    if (c.quiet) args.push_back("-q");
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(line_count(result.err), c.lines) << result.err;
    if (c.lines > 0) {
      EXPECT_EQ(result.err.rfind("shelving-eq: ", 0), 0u) << result.err;
    }
  }
}

// Through a pipe (standard input) the same damage gives what the same bytes give by name: the
// status, OUT's frames and bits, and the line said, with the input named as standard input.
void expect_pipe_matches_name(Damage* test, const Codec& codec);

TEST_P(DamageOf, ThroughAPipeGivesWhatItGivesByName) { expect_pipe_matches_name(this, GetParam()); }

void PrintTo(const Codec& codec, std::ostream* os) { *os << codec.extension; }

std::string codec_name(const ::testing::TestParamInfo<Codec>& param) {
  return param.param.extension;
}

INSTANTIATE_TEST_SUITE_P(Damage, DamageOf, ::testing::ValuesIn(kCodecs), codec_name);

void expect_pipe_matches_name(Damage* test, const Codec& codec) {
  SCOPED_TRACE(codec.extension);
  ASSERT_NO_FATAL_FAILURE(test->make(codec));
  const std::string bytes = slurp(test->file(std::string("whole.") + codec.extension));
  for (const Damaged& d : kDamage) {
    SCOPED_TRACE(d.what);
    std::string damaged = bytes;
    if (d.cut_percent != 0)
      damaged.resize(bytes.size() * static_cast<size_t>(d.cut_percent) / 100);
    else
      for (size_t i = 0; i < 2000; ++i) damaged[bytes.size() / 2 + i] ^= static_cast<char>(0xA5);
    const std::string name = std::string("in.") + codec.extension;
    std::ofstream(test->file(name), std::ios::binary) << damaged;
    const std::string keep = d.keep_going ? " --keep-going-past-damage" : "";
    fs::remove(test->file("by-name.wav"));
    fs::remove(test->file("by-pipe.wav"));
    const int named = bash("$TOOL process " + test->q(name) + " " + test->q("by-name.wav") + keep +
                           " >" + test->q("name-out") + " 2>" + test->q("name-err"));
    const int piped = bash("cat " + test->q(name) + " | $TOOL process - " + test->q("by-pipe.wav") +
                           keep + " >" + test->q("pipe-out") + " 2>" + test->q("pipe-err"));
    EXPECT_EQ(piped, named);
    std::string said = slurp(test->file("name-err"));
    for (size_t at; (at = said.find(test->file(name).string())) != std::string::npos;)
      said.replace(at, test->file(name).string().size(), "standard input");
    EXPECT_EQ(slurp(test->file("pipe-err")), said);
    EXPECT_EQ(fs::exists(test->file("by-pipe.wav")), fs::exists(test->file("by-name.wav")));
    if (fs::exists(test->file("by-name.wav")) && fs::exists(test->file("by-pipe.wav"))) {
      EXPECT_EQ(read_audio(test->file("by-pipe.wav")).samples,
                read_audio(test->file("by-name.wav")).samples);
    }
  }
}

}  // namespace
