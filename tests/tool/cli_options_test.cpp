// The options SoX and FFmpeg users reach for (-q, -v, -n, --dry-run, a repeated option, raw
// samples in and out), and every message the command line gives: one line that names the option
// or file, says what is wrong and what would work, with exit status 2 for what the command line
// decides and 1 for what happens while running.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

class CliMessages : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {440, 1000}, 0.3, 0.2);
  }
};

TEST_F(CliMessages, EveryMessageIsOneLineWithItsStatus) {
  write_tones(file("m44.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440}, 0.3, 0.1);
  write_tones(file("wide.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000,
              {440, 440, 440, 440, 440, 440, 440, 440}, 0.3, 0.05);
  std::ofstream(file("in.raw")) << std::string(4000, '\0');
  std::ofstream(file("kept.wav")) << "precious";
  struct Case {
    std::vector<std::string> args;  // "@NAME": the test's file NAME
    int status;
    const char* says;
  };
  const Case cases[] = {
      // Numbers: "not a number" for what is none, "out of range" for what is.
      {{"process", "@in.wav", "@o.wav", "-j", "abc"}, 2, "--jobs: \"abc\" is not a number"},
      {{"process", "@in.wav", "@o.wav", "--block-words", "abc"},
       2,
       "--block-words: \"abc\" is not a number"},
      {{"response", "--rate", "44.1k"}, 2, "--rate: \"44.1k\" is not a number"},
      {{"response", "--rate", "44.1"}, 2, "\"44.1\" is not a whole number"},
      {{"response", "--rate", "100"}, 2, "100 is out of range; give a rate in Hz from 1000"},
      {{"process", "@in.wav", "@o.wav", "--low-gain", "3dB"},
       2,
       "--low-gain: \"3dB\" is not a number; give a gain from -20 to +20 dB"},
      {{"process", "@in.wav", "@o.wav", "--high-gain", "25"}, 2, "25 is out of range"},
      {{"process", "@in.wav", "@o.wav", "--dither", "rect"}, 2, "give tpdf or none"},
      // --format: named once, with what would work.
      {{"process", "@in.wav", "@o.wav", "--format", "s16"}, 2, "did you mean s16le or s16be?"},
      {{"process", "@in.wav", "@o.wav", "--format", ""}, 2, "--format: empty; give a container"},
      {{"process", "@in.wav", "@o.wav", "--format", "wav:s16le"}, 2, "or raw:s16le"},
      {{"process", "@in.wav", "@x.opus", "--format", "vorbis"},
       2,
       "contradicts OUT's extension .opus"},
      {{"process", "@in.wav", "@x.wav", "--format", "flac"}, 2, "name OUT"},
      // A container that cannot take the file's rate or channels: before anything is made.
      {{"process", "@m44.wav", "@x.opus"}, 2, "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz"},
      {{"process", "@wide.wav", "@x.ogg"},
       2,
       "cannot hold 8 channels at 384000 Hz; choose one that does: .wav"},
      // What the command line decides.
      {{"process", "@in.wav", "@in.wav"}, 2, "OUT is the same file as IN"},
      {{"info", "@in.wav"}, 2, "info takes a module"},
      {{"help", "nosuch"}, 2, "no help on \"nosuch\"; topics: process, response, info, demo"},
      {{"process", "@in.wav", "@o.wav", "--bogus"},
       2,
       "unknown option --bogus (see shelving-eq "
       "help process)"},
      {{"process", "@in.wav"}, 2, "process takes IN and OUT"},
      {{"process", "-", "-o", "@dir"}, 2, "standard input (-) has no name to write under"},
      {{"response", "--json", "--csv", "-"}, 2, "--json and --csv - both write to standard output"},
      {{"process", "@in.raw", "@o.wav"}, 2, "raw IN (no header) needs --encoding"},
      {{"process", "@in.raw", "@o.wav", "--encoding", "s16le", "--rate", "8000"},
       2,
       "give --channels N"},
      {{"process", "@in.wav", "@o.wav", "--rate", "8000"},
       2,
       "--rate describes raw IN: give --encoding too"},
      {{"process", "@in.wav", "@o.wav", "--encoding", "s16le", "--rate", "48000", "--channels",
        "2"},
       2,
       "has a header of its own"},
      {{"process", "@in.raw", "@o.wav", "--encoding", "s17"}, 2, "\"s17\" is not a raw encoding"},
      // What happens while running.
      {{"process", "@missing.wav", "@o.wav"}, 1, "cannot read"},
      {{"process", "@in.wav", "@kept.wav", "-n"},
       1,
       "kept.wav: it exists, and -n/--no-clobber keeps it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& arg : c.args) {
      args.push_back(arg.rfind('@', 0) == 0 ? file(arg.substr(1)).string() : arg);
      shown += " " + arg;
    }
    SCOPED_TRACE(shown);
    const std::set<std::string> before = left();
    const ToolRun result = run(args);
    expect_one_error(result, c.status, c.says);
    // No prefix twice ("--format: --format s16: ..."), no second pointer to the help.
    EXPECT_EQ(result.err.find("--format: --format"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("(see", result.err.find("(see") + 1), std::string::npos)
        << result.err;
    EXPECT_EQ(left(), before) << "nothing written";
    EXPECT_EQ(slurp(file("kept.wav")), "precious");
  }
}

TEST_F(CliMessages, HelpOnFormatsListsEveryNameOnce) {
  const ToolRun formats = run({"help", "formats"});
  ASSERT_EQ(formats.status, 0) << formats.err;
  for (const char* name : {".wav", ".wave", ".aiff", ".aif", ".flac", ".ogg", ".opus", ".rf64",
                           ".raw", ".pcm", "pcm24", "float", "ulaw", "s16le", "f32be"})
    EXPECT_NE(formats.out.find(std::string(" ") + name + " "), std::string::npos) << name;
  std::istringstream lines(formats.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

class CliOptions : public CliMessages {};

// -q: errors only; -v: what was read, the mapping, the design, the time; the later one wins, as
// does a repeated option.
TEST_F(CliOptions, QuietVerboseAndTheLastOneWins) {
  const ToolRun quiet = run({"process", file("in.wav"), file("q.wav"), "-q", "--low-gain", "20"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "") << "not even the clipping";
  ASSERT_TRUE(fs::exists(file("q.wav")));

  const ToolRun verbose = run({"process", file("in.wav"), file("v.wav"), "-q", "-v"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  for (const std::string& part : std::vector<std::string>{
           "read " + file("in.wav").string() + ": WAV", "mapping: ", "1 stereo instance",
           "design at 48000 Hz", "to filter"})
    EXPECT_NE(verbose.err.find(part), std::string::npos) << part << "\n" << verbose.err;
  EXPECT_NE(verbose.out.find("Wrote "), std::string::npos);

  const ToolRun quieted = run({"process", file("in.wav"), file("v.wav"), "--verbose", "-q"});
  EXPECT_EQ(quieted.out + quieted.err, "");

  const ToolRun last = run({"process", file("in.wav"), file("l.wav"), "--low-gain", "1",
                            "--low-gain", "2", "--format", "flac", "--format", "wav"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_NE(last.out.find("low 500 Hz +2 dB"), std::string::npos) << last.out;
  EXPECT_EQ(read_audio(file("l.wav")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// --dry-run says what it would write and writes nothing, a batch no folder either; -n never
// replaces a file, in a batch too, and the rest of the batch goes on.
TEST_F(CliOptions, DryRunWritesNothingAndNoClobberKeepsWhatIsThere) {
  const ToolRun dry = run({"process", file("in.wav"), file("out.flac"), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("Would write " + file("out.flac").string() +
                         ": 0.20 s stereo at 48000 "
                         "Hz, FLAC"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(left(), std::set<std::string>{"in.wav"});
  const ToolRun dry_batch = run({"process", file("in.wav"), "-o", file("dir"), "--dry-run"});
  ASSERT_EQ(dry_batch.status, 0) << dry_batch.err;
  EXPECT_NE(dry_batch.out.find("Would filter 1 of 1 files"), std::string::npos) << dry_batch.out;
  EXPECT_NE(dry_batch.out.find("Would write"), std::string::npos) << dry_batch.out;
  EXPECT_EQ(left(), std::set<std::string>{"in.wav"});

  write_tones(file("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {440}, 0.3, 0.1);
  fs::create_directory(file("dir"));
  std::ofstream(file("dir/in.wav")) << "precious";
  const ToolRun batch = run({"process", file("in.wav"), file("b.wav"), "-o", file("dir"), "-n"});
  EXPECT_EQ(batch.status, 1);
  EXPECT_NE(batch.err.find("-n/--no-clobber keeps it"), std::string::npos) << batch.err;
  EXPECT_EQ(slurp(file("dir/in.wav")), "precious");
  EXPECT_EQ(read_audio(file("dir/b.wav")).info.frames, 4800);
  EXPECT_NE(batch.out.find("Filtered 1 of 2 files"), std::string::npos) << batch.out;

  // FFmpeg's -y after -n: the later one wins.
  const ToolRun undone = run({"process", file("in.wav"), file("dir/in.wav"), "-n", "-y"});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_NE(slurp(file("dir/in.wav")), "precious");

  const ToolRun fresh = run({"process", file("in.wav"), file("new.wav"), "-n"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(fs::exists(file("new.wav")));
}

// A batch of one says nothing about files at a time.
TEST_F(CliOptions, OneFileIsNotSomeAtATime) {
  const ToolRun batch = run({"process", file("in.wav"), "-o", file("dir"), "-j", "15"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.out.find("Filtered 1 of 1 file into"), std::string::npos) << batch.out;
  EXPECT_EQ(batch.out.find("at a time"), std::string::npos) << batch.out;
}

// Raw samples, no header, in every byte order and width, through a file, standard input and a
// pipe, longer than every buffer the tool has (the 4 MiB it keeps of a stream, its 64 KiB window
// and 16384-frame chunks): the same bits as the same samples in WAV.
class CliRaw : public ToolTest {};

void write_raw(const fs::path& path, int encoding, const fs::path& like) {
  SF_INFO in_info{};
  SNDFILE* in = sf_open(like.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr);
  SF_INFO info{};
  info.format = SF_FORMAT_RAW | encoding;
  info.channels = in_info.channels;
  info.samplerate = in_info.samplerate;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  std::vector<double> chunk(65536 * static_cast<size_t>(info.channels));
  for (sf_count_t got; (got = sf_readf_double(in, chunk.data(), 65536)) > 0;)
    sf_writef_double(out, chunk.data(), got);
  sf_close(out);
  sf_close(in);
}

TEST_F(CliRaw, RawComesThroughWholeAsItsWavWould) {
  struct Case {
    const char* name;
    int wav;  // the same samples in WAV
    int raw;
    double seconds;
  };
  const Case cases[] = {
      {"s16le", SF_FORMAT_PCM_16, SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 30.0},  // 5.8 MB
      {"s16be", SF_FORMAT_PCM_16, SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 30.0},
      {"s24le", SF_FORMAT_PCM_24, SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE, 1.0},
      {"f32be", SF_FORMAT_FLOAT, SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 1.0},
      {"u8", SF_FORMAT_PCM_U8, SF_FORMAT_PCM_U8, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_tones(file("in.wav"), SF_FORMAT_WAV | c.wav, 48000, {440, 3000}, 0.4, c.seconds);
    write_raw(file("in.raw"), c.raw, file("in.wav"));
    ASSERT_EQ(run({"process", file("in.wav"), file("ref.raw"), "--format", c.name}).status, 0);
    const std::string want = slurp(file("ref.raw"));
    ASSERT_GT(want.size(), size_t{1000});
    const std::string layout = std::string(" --encoding ") + c.name + " --rate 48000 --channels 2";
    // A raw file into WAV: the samples of the WAV run.
    const ToolRun from_file = run({"process", file("in.raw"), file("out.wav"), "--encoding", c.name,
                                   "--rate", "48000", "--channels", "2"});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_EQ(run({"process", file("in.wav"), file("ref.wav")}).status, 0);
    EXPECT_EQ(read_audio(file("out.wav")).samples, read_audio(file("ref.wav")).samples);
    // Pipe to pipe, and standard input from the file.
    const std::string d = dir_.string();
    // Standard output is WAV unless --format names raw samples (raw:u8 names them outright).
    const std::string raw_out = std::string(c.name) == "u8" ? "raw:u8" : c.name;
    ASSERT_EQ(bash("cat " + d + "/in.raw | \"$TOOL\" process - - -q" + layout + " --format " +
                   raw_out + " | cat > " + d + "/piped.raw"),
              0);
    EXPECT_TRUE(slurp(file("piped.raw")) == want) << "pipe to pipe";
    ASSERT_EQ(
        bash("\"$TOOL\" process - " + d + "/redirected.raw -q" + layout + " < " + d + "/in.raw"),
        0);
    EXPECT_TRUE(slurp(file("redirected.raw")) == want) << "standard input from a file";
  }
}

// A raw file cut inside a frame says so; its whole frames come through.
TEST_F(CliRaw, APartialLastFrameIsSaid) {
  std::ofstream(file("cut.raw"), std::ios::binary) << std::string(4001, '\x10');
  const ToolRun result = run({"process", file("cut.raw"), file("out.wav"), "--encoding", "s16le",
                              "--rate", "8000", "--channels", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("ends in a partial frame: its last 1 bytes of 4"), std::string::npos)
      << result.err;
  EXPECT_EQ(read_audio(file("out.wav")).info.frames, 1000);
}

// The manual page, made from the tool's help as the build makes it, rendered by man at 80
// columns: the sections users look for, one example per paragraph, no long paragraph twice,
// every format name, and the program's name never hyphenated.
class CliManual : public ToolTest {};

TEST_F(CliManual, ThePageHasItsSectionsAndSaysEachThingOnce) {
  if (bash("command -v man && command -v lexgrog && command -v groff >/dev/null") != 0)
    GTEST_SKIP() << "man, lexgrog or groff is missing (packages man-db, groff-base)";
  const std::string d = dir_.string();
  ASSERT_EQ(bash("bash " SHELVING_EQ_SOURCE_DIR
                 "/packaging/deb/man-page.sh \"$TOOL\" 1.0.0 " SHELVING_EQ_SOURCE_DIR
                 "/packaging/deb/man-sections.txt " +
                 d + "/shelving-eq.1.gz"),
            0);
  ASSERT_EQ(bash("lexgrog " + d + "/shelving-eq.1.gz > " + d + "/whatis"), 0);
  EXPECT_NE(slurp(file("whatis")).find("shelving-eq - two-band shelving equaliser"),
            std::string::npos);
  ASSERT_EQ(bash("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l " + d + "/shelving-eq.1.gz > " + d +
                 "/page 2> " + d + "/warnings"),
            0);
  EXPECT_EQ(slurp(file("warnings")), "");
  const std::string page = slurp(file("page"));

  size_t at = 0;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FORMATS",
                              "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"}) {
    const size_t found = page.find("\n" + std::string(section) + "\n", at);
    EXPECT_NE(found, std::string::npos) << section << " (in this order)";
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(page.find("sox(1)"), std::string::npos);
  EXPECT_NE(page.find("ffmpeg(1)"), std::string::npos);
  // A stream cannot be taken back: EXIT STATUS may promise an untouched OUT only for files.
  const std::string exit_status = page.substr(
      page.find("\nEXIT STATUS\n"), page.find("\nENVIRONMENT\n") - page.find("\nEXIT STATUS\n"));
  EXPECT_EQ(exit_status.find("Nothing is left half written"), std::string::npos) << exit_status;
  EXPECT_NE(exit_status.find("Standard output"), std::string::npos) << exit_status;

  // Paragraphs, as man printed them.
  std::vector<std::string> paragraphs(1);
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // A blank line ends a paragraph; a heading is one of its own.
    if (line.find_first_not_of(' ') == std::string::npos || line[0] != ' ') {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
      if (line[0] != ' ' && !line.empty())
        paragraphs.back() = line + "\n", paragraphs.emplace_back();
    } else {
      paragraphs.back() += line + "\n";
    }
    EXPECT_EQ(line.find("shelv\u2010"), std::string::npos) << line;
    // Within the 80 columns it was rendered at (an example too long would run past them).
    const auto columns = std::count_if(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_LE(columns, 80) << line;
    EXPECT_FALSE(line.size() >= 6 && line.substr(line.size() - 6) == "shelv-") << line;
  }
  std::map<std::string, int> seen;
  for (const std::string& paragraph : paragraphs)
    if (line_count(paragraph) > 2) {
      EXPECT_EQ(++seen[paragraph], 1) << paragraph;
    }

  // Each example of each command's help, alone in a paragraph of one line.
  size_t examples = 0;
  for (const char* command : {"process", "response", "info", "demo"}) {
    const std::string help = run({command, "--help"}).out;
    std::istringstream help_lines(help.substr(help.find("Examples:\n") + 10));
    for (std::string example; std::getline(help_lines, example);) {
      if (example.rfind("  ", 0) != 0) continue;
      ++examples;
      const std::string want = "       $ " + example.substr(2) + "\n";
      EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), want), paragraphs.end()) << example;
    }
  }
  EXPECT_GE(examples, 10u);

  // Every name the tool's format table has.
  const std::string formats = page.substr(page.find("\nFORMATS\n"));
  std::istringstream table(run({"help", "formats"}).out);
  for (std::string line; std::getline(table, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    std::istringstream names(line);
    for (std::string name; names >> name && (name[0] == '.' || line.find(name) < 20);)
      EXPECT_NE(formats.find(name), std::string::npos) << name;
  }
}

// response --json holds the curve the CSV has, point for point, and standard output holds only
// the JSON.
TEST_F(CliOptions, ResponseJsonHoldsTheCsvsCurve) {
  const ToolRun result =
      run({"response", "--json", "--csv", file("curve.csv"), "--low-gain", "6", "--rate", "48000"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("Wrote"), std::string::npos) << "said on stderr";
  EXPECT_NE(result.err.find("Wrote " + file("curve.csv").string()), std::string::npos);
  ASSERT_EQ(result.out.back(), '\n');
  EXPECT_EQ(result.out.substr(result.out.size() - 4), "]\n}\n");
  std::istringstream csv(slurp(file("curve.csv")));
  std::string line;
  std::getline(csv, line);  // the header
  size_t at = result.out.find("\"curve\": [");
  ASSERT_NE(at, std::string::npos);
  size_t points = 0;
  while (std::getline(csv, line)) {
    double hz = 0, both = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &hz, &both), 2) << line;
    at = result.out.find("{\"frequency_hz\": ", at);
    ASSERT_NE(at, std::string::npos) << "the JSON ends before point " << points;
    double json_hz = 0, json_both = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str() + at, "{\"frequency_hz\": %lf, \"both_db\": %lf",
                          &json_hz, &json_both),
              2);
    EXPECT_NEAR(json_hz, hz, 0.0005);
    EXPECT_NEAR(json_both, both, 0.00005);
    ++at;
    ++points;
  }
  EXPECT_EQ(points, 400u);
  EXPECT_EQ(result.out.find("{\"frequency_hz\": ", at), std::string::npos) << "no more in JSON";
}

}  // namespace
