// What the tool says and where: warnings told from errors, dry-run lines on one stream, the
// folder named when it is the folder that refuses; and the output formats those messages are
// about (MP3 OUT, one-byte raw names, lossy block codecs in).
#include <sys/stat.h>

#include "tool/tool_fixture.h"

namespace {

using namespace tool_test;

int shell(const std::string& command) {
  const int status = std::system(("bash -c 'set -o pipefail; " + command + "'").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string two_places(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

bool has_sox() { return shell("command -v sox > /dev/null") == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Messages : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {440, 1000}, 0.3, 0.5);
    // Cut in the middle of its audio: the header promises more than there is.
    fs::copy_file(file("in.wav"), file("cut.wav"));
    fs::resize_file(file("cut.wav"), fs::file_size(file("in.wav")) / 2);
  }
};

// A warning's line says so after the tool's name, in a single run and in a batch (where the input
// follows); an error's line has no such word.
TEST_F(Messages, WarningsAreMarkedAndErrorsAreNot) {
  fs::create_directory(file("src"));
  fs::copy_file(file("cut.wav"), file("src/cut.wav"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* prefix;
  };
  const Case cases[] = {
      {"single run", {"process", file("cut.wav"), file("out.wav")}, "shelving-eq: warning: "},
      {"batch", {"process", file("src/cut.wav"), "-o", file("batch")}, "shelving-eq: warning: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun result = run(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("is shorter than its header says"), std::string::npos) << lines[0];
    if (std::string(c.what) == "batch") {
      EXPECT_EQ(lines[0].rfind(std::string(c.prefix) + file("src/cut.wav").string() + ": ", 0), 0u)
          << lines[0];
    }
  }
  const ToolRun error = run({"process", file("missing.wav"), file("out.wav")});
  expect_one_error(error, 1, "cannot read");
  EXPECT_EQ(error.err.find("warning"), std::string::npos) << error.err;
}

// A dry run writes no audio: its lines go to standard output, in a batch and in a single run,
// also where OUT is standard output.
TEST_F(Messages, DryRunLinesGoToStandardOutput) {
  fs::create_directory(file("src"));
  fs::copy_file(file("in.wav"), file("src/a.wav"));
  fs::copy_file(file("in.wav"), file("src/b.wav"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    size_t would_write;
  };
  const Case cases[] = {
      {"to a file", {"process", file("in.wav"), file("out.wav"), "--dry-run"}, 1},
      {"to standard output", {"process", file("in.wav"), "-", "--dry-run"}, 1},
      {"a batch",
       {"process", file("src/a.wav"), file("src/b.wav"), "-o", file("o"), "--dry-run"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun result = run(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    size_t said = 0;
    for (const std::string& line : lines_of(result.out)) said += line.rfind("Would write ", 0) == 0;
    EXPECT_EQ(said, c.would_write) << result.out;
  }
  EXPECT_FALSE(fs::exists(file("o")));
}

// Where OUT's folder is what cannot be written (missing, or a file), the folder is named, by the
// real run and the dry run alike.
TEST_F(Messages, TheFolderThatCannotBeWrittenIsNamed) {
  std::ofstream(file("plain")) << "not a folder";
  struct Case {
    std::string out;
    std::string folder;
    const char* why;
  };
  const Case cases[] = {
      {file("missing/out.wav"), file("missing"), "No such file or directory"},
      {file("plain/out.wav"), file("plain"), "Not a directory"},
  };
  for (const Case& c : cases)
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(c.out + (dry ? " --dry-run" : ""));
      std::vector<std::string> args = {"process", file("in.wav"), c.out};
      if (dry) args.push_back("--dry-run");
      const ToolRun result = run(args);
      expect_one_error(result, 1, "cannot write into " + c.folder + " (OUT's folder): " + c.why);
    }
}

// .mp3 is a container OUT can be, by name, by --format to standard output, and from MP3 IN.
TEST_F(Messages, Mp3OutIsWritten) {
  const ToolRun named = run({"process", file("in.wav"), file("out.mp3")});
  ASSERT_EQ(named.status, 0) << named.err;
  const Audio out = read_audio(file("out.mp3"));
  EXPECT_EQ(out.info.format, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  EXPECT_EQ(out.info.channels, 2);
  EXPECT_GT(out.info.frames, 20000);

  const ToolRun again = run({"process", file("out.mp3"), file("again.mp3")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_audio(file("again.mp3")).info.format, out.info.format);

  const ToolRun streamed = run({"process", file("in.wav"), "-", "--format", "mp3"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  std::ofstream(file("streamed.mp3"), std::ios::binary) << streamed.out;
  EXPECT_EQ(read_audio(file("streamed.mp3")).info.format, out.info.format);

  // The encoder's rates are said before anything is made.
  write_tones(file("96k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 96000, {440}, 0.3, 0.1);
  expect_one_error(run({"process", file("96k.wav"), file("96k.mp3")}), 2, "cannot hold mono");
  EXPECT_FALSE(fs::exists(file("96k.mp3")));
}

// The names FFmpeg gives raw samples write raw samples where nothing names a container (standard
// output, a name without an extension), the one-byte ones as the wider ones do; a container's
// extension keeps its own container.
TEST_F(Messages, RawNamesWriteRawSamplesWhereNoContainerIsNamed) {
  const size_t frames = 24000;
  struct Case {
    const char* format;
    size_t bytes_per_sample;
    int subtype;
  };
  const Case cases[] = {
      {"u8", 1, SF_FORMAT_PCM_U8}, {"s8", 1, SF_FORMAT_PCM_S8},    {"ulaw", 1, SF_FORMAT_ULAW},
      {"alaw", 1, SF_FORMAT_ALAW}, {"s16le", 2, SF_FORMAT_PCM_16}, {"s24be", 3, SF_FORMAT_PCM_24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const ToolRun streamed = run({"process", file("in.wav"), "-", "--format", c.format});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.out.size(), frames * 2 * c.bytes_per_sample);
    EXPECT_NE(streamed.out.rfind("RIFF", 0), 0u);

    const ToolRun bare = run({"process", file("in.wav"), file("bare"), "--format", c.format});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(fs::file_size(file("bare")), frames * 2 * c.bytes_per_sample);
    fs::remove(file("bare"));
  }
  for (const char* one_byte : {"u8", "ulaw", "alaw"}) {
    SCOPED_TRACE(one_byte);
    const ToolRun wav = run({"process", file("in.wav"), file("one.wav"), "--format", one_byte});
    ASSERT_EQ(wav.status, 0) << wav.err;
    EXPECT_EQ(read_audio(file("one.wav")).info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
  }
}

// Lossy block codecs in: OUT in the same container is 16-bit PCM, of exactly IN's frames, unless
// --format names the codec.
class BlockCodecs : public ToolTest {};

TEST_F(BlockCodecs, BecomePcmOfTheSameLength) {
  struct Case {
    const char* name;
    int format;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 44100, 2},
      {"ms.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 44100, 2},
      {"gsm.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 8000, 1},
      {"ima.aiff", SF_FORMAT_AIFF | SF_FORMAT_IMA_ADPCM, 44100, 1},
      {"g721.au", SF_FORMAT_AU | SF_FORMAT_G721_32, 8000, 1},
      {"g723.au", SF_FORMAT_AU | SF_FORMAT_G723_24, 8000, 1},
      {"ima.w64", SF_FORMAT_W64 | SF_FORMAT_IMA_ADPCM, 44100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> freqs(static_cast<size_t>(c.channels), 440.0);
    write_tones(file(c.name), c.format, c.rate, freqs, 0.3, 1.3);
    const Audio in = read_audio(file(c.name));
    const std::string out = std::string("out-") + c.name;
    const ToolRun result = run({"process", file(c.name), file(out)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Audio written = read_audio(file(out));
    EXPECT_EQ(written.info.format, (c.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_PCM_16);
    EXPECT_EQ(written.info.frames, in.info.frames);
  }
}

// Header-less codecs that libsndfile reads are raw encodings too: --encoding names them.
TEST_F(BlockCodecs, RawCodecsAreNamedByEncoding) {
  struct Case {
    const char* encoding;
    int subtype;
  };
  for (const Case& c : {Case{"vox-adpcm", SF_FORMAT_VOX_ADPCM}, Case{"gsm610", SF_FORMAT_GSM610}}) {
    SCOPED_TRACE(c.encoding);
    SF_INFO info{};
    info.format = SF_FORMAT_RAW | c.subtype;
    info.channels = 1;
    info.samplerate = 8000;
    write_tones(file("in.raw"), info.format, 8000, {440}, 0.3, 1.5);
    SNDFILE* in = sf_open(file("in.raw").c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    sf_close(in);
    const ToolRun result = run({"process", file("in.raw"), file("out.wav"), "--encoding",
                                c.encoding, "--rate", "8000", "--channels", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Audio out = read_audio(file("out.wav"));
    EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(out.info.frames, info.frames);
  }
}

// A file whose length is no whole number of the codec's blocks, as SoX writes IMA ADPCM: the
// summary and OUT agree; naming the codec pads OUT's last block, which a warning says, with the
// count OUT then holds.
TEST_F(BlockCodecs, NamingTheCodecSaysHowMuchItsLastBlockAdds) {
  if (!has_sox()) GTEST_SKIP() << "sox is not installed";
  ASSERT_EQ(shell("sox -n -r 44100 -c 2 -e ima-adpcm " + file("ima.wav").string() +
                  " synth 10 sine 440 vol 0.3"),
            0);
  const Audio in = read_audio(file("ima.wav"));
  ASSERT_NE(in.info.frames % 2041, 0) << "whole blocks: the case shows nothing";

  const ToolRun pcm = run({"process", file("ima.wav"), file("pcm.wav")});
  ASSERT_EQ(pcm.status, 0) << pcm.err;
  EXPECT_EQ(read_audio(file("pcm.wav")).info.frames, in.info.frames);
  EXPECT_NE(pcm.out.find(two_places(static_cast<double>(in.info.frames) / 44100) + " s"),
            std::string::npos)
      << pcm.out;

  const ToolRun kept = run({"process", file("ima.wav"), file("kept.wav"), "--format", "ima-adpcm"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const Audio out = read_audio(file("kept.wav"));
  EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
  EXPECT_GT(out.info.frames, in.info.frames);
  const std::vector<std::string> lines = lines_of(kept.err);
  ASSERT_EQ(lines.size(), 1u) << kept.err;
  EXPECT_EQ(lines[0].rfind("shelving-eq: warning: " + file("kept.wav").string() + " holds " +
                               std::to_string(out.info.frames) + " frames",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(std::to_string(out.info.frames - in.info.frames) + " more than IN"),
            std::string::npos)
      << lines[0];
}

}  // namespace

namespace {

// A dry run checks OUT's container against a length known in advance, as the real run does: a
// raw IN of 4.4 GB (sparse) into AIFF, whose sizes are 32-bit, is the same refusal either way.
TEST_F(Messages, DryRunSaysTheRefusalOfALengthKnownInAdvance) {
  {
    std::ofstream(file("big.raw"), std::ios::binary);
    fs::resize_file(file("big.raw"), 4'400'000'000);
  }
  const std::vector<std::string> raw = {"--encoding", "s16le",      "--rate",
                                        "48000",      "--channels", "2"};
  for (const char* out : {"big.aiff", "-"}) {
    SCOPED_TRACE(out);
    std::vector<std::string> args = {"process", file("big.raw"),
                                     out == std::string("-") ? "-" : file(out).string(), "--format",
                                     "aiff"};
    args.insert(args.end(), raw.begin(), raw.end());
    const ToolRun real = run(args);
    expect_one_error(real, 1,
                     "holds at most 4 GiB of audio (its sizes are 32-bit), and IN's "
                     "comes to 4.40 GB");
    args.push_back("--dry-run");
    const ToolRun dry = run(args);
    expect_one_error(dry, 1, "holds at most 4 GiB");
    EXPECT_EQ(dry.err, real.err);
  }
  // What fits is still said as what would be written; so is WAV, which becomes RF64.
  for (const char* out : {"big.w64", "big.wav"}) {
    std::vector<std::string> args = {"process", file("big.raw"), file(out), "--dry-run"};
    args.insert(args.end(), raw.begin(), raw.end());
    const ToolRun fits = run(args);
    ASSERT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.out.rfind("Would write " + file(out).string(), 0), 0u) << fits.out;
  }
  EXPECT_EQ(left(), (std::set<std::string>{"big.raw", "cut.wav", "in.wav"}));
}

}  // namespace
