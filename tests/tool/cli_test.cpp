// The command line as SoX and FFmpeg users expect it: OUT's name picks the container, values
// that cannot work are parse errors (exit 2), and help comes both ways.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Puts a short in.wav in place before each test, so a case only has to vary the output name, the
// options or the command.
class CliTest : public ToolTest {
 protected:
  void SetUp() override {
    // gtest calls only the most derived SetUp, so the base fixture's preparation has to be called
    // by hand, and before file() is used.
    ToolTest::SetUp();
    // The 16-bit samples matter: the WAV, FLAC, AIFF and CAF cases that name no sample format
    // expect 16-bit in OUT.
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {440}, 0.3, 0.2);
  }
};

TEST_F(CliTest, OutsNameChoosesTheContainer) {
  struct Case {
    const char* out;
    const char* format;  // null: none
    int want;            // 0: refused with exit 2
  };
  // Each wanted value is libsndfile's container bits joined with its sample format bits, so one
  // comparison checks both. No real format is 0, which leaves 0 free to mean refusal.
  const Case cases[] = {
      {"out.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"out.aif", nullptr, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"OUT.CAF", nullptr, SF_FORMAT_CAF | SF_FORMAT_PCM_16},
      {"out.ogg", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"out.opus", nullptr, SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"out.flac", "pcm24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"out.wav", "wav:float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"out.rf64", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // one family: --format says which
      {"noext", nullptr, 0},                                  // the name must say the container
      {"noext", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"out.raw-take", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},  // --format names it
      {"out.mp3", nullptr, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
      {"out.xyz", nullptr, 0},
      {"x.wav", "flac", 0},
      {"x.flac", "aiff:pcm16", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out) + (c.format ? std::string(" --format ") + c.format : ""));
    std::vector<std::string> args{"process", file("in.wav"), file(c.out)};
    // A null format must stay out of the list, since building a std::string from a null pointer is
    // undefined.
    if (c.format != nullptr) args.insert(args.end(), {"--format", c.format});
    const ToolRun result = run(args);
    if (c.want == 0) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(line_count(result.err), 1u) << result.err;
      EXPECT_FALSE(fs::exists(file(c.out)));
    } else {
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_audio(file(c.out)).info.format, c.want);
      EXPECT_EQ(result.err, "");
    }
    // Names recur in the table, such as out.flac, and a refused case checks that no file exists,
    // so nothing may be left for a later case. Removing a file that was never made is no error.
    fs::remove(file(c.out));
  }
}

TEST_F(CliTest, ValuesThatCannotWorkAreParseErrors) {
  // Each pair is an option and its value. 1e40 is finite as a double but past a float's range, and
  // -20.5 lies just beyond the -20 accepted below.
  const std::vector<std::vector<std::string>> cases = {
      {"--low-freq", "nan"},   {"--low-freq", "0"},      {"--low-freq", "-5"},
      {"--high-freq", "1e40"}, {"--high-freq", "inf"},   {"--low-gain", "nan"},
      {"--low-gain", "-20.5"}, {"--high-gain", "25"},    {"--high-gain", "3dB"},
      {"--format", "mp3"},     {"--format", "wav:flac"}, {"--format", "flac:float"},
  };
  for (const auto& option : cases) {
    SCOPED_TRACE(option[0] + " " + option[1]);
    std::vector<std::string> args{"process", file("in.wav"), file("out.wav")};
    args.insert(args.end(), option.begin(), option.end());
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    // Only one option is given per run, so the single error line has to name it.
    EXPECT_NE(result.err.find(option[0]), std::string::npos) << result.err;
    // A value out of range is to be refused, not pulled to the nearest bound with a warning.
    EXPECT_EQ(result.err.find("clamped"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file("out.wav")));
  }
  // At the bounds: accepted.
  const ToolRun edges = run({"process", file("in.wav"), file("out.wav"), "--low-freq", "20",
                             "--high-freq", "24000", "--low-gain", "-20", "--high-gain", "20"});
  // 24000 Hz is exactly half of in.wav's 48000 Hz rate. This run comes last because it may write
  // out.wav, which the refusals above require to be absent.
  EXPECT_EQ(edges.status, 0) << edges.err;
}

TEST_F(CliTest, HelpCommandIsTheCommandsHelp) {
  for (const char* command : {"process", "response", "info", "demo"}) {
    SCOPED_TRACE(command);
    const ToolRun asked = run({"help", command});
    const ToolRun flag = help(command);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, flag.out);
    // Equal texts alone would also pass if both were empty or showed the wrong command.
    EXPECT_NE(asked.out.find(std::string("Usage: shelving-eq ") + command), std::string::npos);
  }
  const ToolRun plain = run({"help"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, help("").out);
}

}  // namespace
