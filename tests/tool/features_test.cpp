// Batches, --version, JSON, help, --gain, --dither, metadata and the demo's folder.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Runs the tool end to end and mostly judges one run against another: a batch against single runs,
// dithered output against plain, a forced demo against the earlier one. Each test makes its own
// input, runs the tool through the shared fixture and then reads back the status, the printed text
// or the written files. samples_of supports the batch test by packing a file's format, channel
// count and decoded samples into one string, so that comparing two strings compares every bit of
// the audio. Later steps often reuse files from earlier ones, so the order of runs within a test
// matters.
std::string samples_of(const fs::path& path) {
  const Audio audio = read_audio(path);
  return std::to_string(audio.info.format) + "/" + std::to_string(audio.info.channels) + ":" +
         std::string(reinterpret_cast<const char*>(audio.samples.data()),
                     audio.samples.size() * sizeof(double));
}

class FeaturesTest : public ToolTest {};

// Each file of a batch comes out as a single run makes it, whatever the number of jobs; a file
// that fails is reported and the rest carry on.
TEST_F(FeaturesTest, BatchesGiveEachFileTheBitsOfASingleRun) {
  // The inputs differ in container, depth, rate and channel count, so settings carried over from
  // one file of a batch to the next would show up as a difference from the single runs.
  fs::create_directory(file("in"));
  write_tones(file("in/mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440}, 0.5, 1.2);
  write_tones(file("in/wide.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {90, 7000}, 0.5, 1.2);
  // A level of 1.5 is beyond full scale, which float samples can hold and integer ones cannot.
  write_tones(file("in/float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, {90}, 1.5, 1.2);
  write_tones(file("in/take.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, {200, 300}, 0.5, 1.2);
  write_tones(file("in/three.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 32000, {100, 2000, 9000},
              0.5, 1.2);
  std::ofstream(file("in/broken.wav")) << "no audio here\n";
  // The broken file stands third of six, so the files after it show that the batch goes on past a
  // failure.
  const std::vector<std::string> names = {"mono.wav",  "wide.wav",  "broken.wav",
                                          "float.wav", "take.flac", "three.aiff"};
  const std::vector<std::string> options = {"--high-gain", "6", "--low-freq", "150"};
  for (const std::string& name : names) {
    if (name == "broken.wav") continue;
    std::vector<std::string> args = {"process", file("in/" + name), file("single-" + name)};
    // The single runs take the same filter options as the batch; otherwise the comparison below
    // would measure the options and not the batching.
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(run(args).status, 0) << name;
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    // Without this, files from the -j 1 pass could stand in for ones that the -j 4 pass failed to
    // write.
    fs::remove_all(file("out"));
    std::vector<std::string> args = {"process"};
    for (const std::string& name : names) args.push_back(file("in/" + name));
    args.insert(args.end(), {"-o", file("out"), "-j", jobs});
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun result = run(args);
    // The failure comes while running, so the status is 1 and not the 2 of a bad command line,
    // even though five files succeeded.
    EXPECT_EQ(result.status, 1) << "one file failed";
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("broken.wav"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("Filtered 5 of 6 files into " + file("out").string()),
              std::string::npos)
        << result.out;
    for (const std::string& name : names) {
      if (name == "broken.wav") {
        EXPECT_FALSE(fs::exists(file("out/" + name)));
        continue;
      }
      // EXPECT_TRUE on == keeps a failure short; EXPECT_EQ would print both strings, which are
      // mostly raw sample bytes.
      EXPECT_TRUE(samples_of(file("out/" + name)) == samples_of(file("single-" + name))) << name;
    }
  }
  // --format names the container: the files get its extension; two inputs of one name clash.
  fs::create_directory(file("again"));
  // The copy has the same name in another folder, so both inputs would become flac/mono.flac and
  // one of them has to be turned down.
  fs::copy_file(file("in/mono.wav"), file("again/mono.wav"));
  const ToolRun converted = run({"process", file("in/mono.wav"), file("in/wide.wav"),
                                 file("again/mono.wav"), "-o", file("flac"), "--format", "flac"});
  EXPECT_EQ(converted.status, 1);
  EXPECT_NE(converted.err.find("goes there too"), std::string::npos) << converted.err;
  EXPECT_EQ(read_audio(file("flac/mono.flac")).info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  // With only the container named, the depth follows each input: mono.wav has 16 bits and wide.wav
  // has 24.
  EXPECT_EQ(read_audio(file("flac/wide.flac")).info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);

  const ToolRun three = run({"process", file("a.wav"), file("b.wav"), file("c.wav")});
  // None of the three files exists here, yet the status is 2 and not the 1 of an unreadable file:
  // the number of names is judged before any of them is opened.
  EXPECT_EQ(three.status, 2) << "three files and no -o";
}

TEST_F(FeaturesTest, VersionNamesTheToolAndTheModule) {
  const ToolRun result = run({"--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  // rfind with position 0 can only match at the start, so this tests that the output begins with
  // the version line.
  EXPECT_EQ(result.out.rfind("shelving-eq 1.0.0\n", 0), 0u) << result.out;
  // 0x100 is 256, the number that info --json gives as the provider's version in the next test.
  EXPECT_NE(result.out.find("module: ShelvingEQ Filter, version 1.0 (0x100)"), std::string::npos)
      << result.out;
}

TEST_F(FeaturesTest, InfoAndResponseSpeakJson) {
  const ToolRun info = run({"info", "--json", "--rate", "48000"});
  ASSERT_EQ(info.status, 0) << info.err;
  // These are matched as plain text, so the order of the keys and the spaces between them count as
  // well as the values.
  for (const char* part : {
           "\"provider\": {\"name\": \"ShelvingEQ Filter\", \"version\": 256}",
           "{\"type\": \"preference\", \"name\": \"ShelvingEQ HighGain\", \"token\": 3, \"kind\": "
           "\"float\"}",
           "{\"name\": \"ShelvingEQ LowFreq\", \"token\": 0, \"unit\": \"Hz\", \"default\": 500, "
           "\"min\": 20, \"max\": 24000}",
           "\"rate_hz\": 48000",
       })
    EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
  const ToolRun response = run({"response", "--json", "--low-gain", "6"});
  ASSERT_EQ(response.status, 0) << response.err;
  EXPECT_NE(response.out.find("\"ShelvingEQ LowGain\": 6"), std::string::npos) << response.out;
  EXPECT_NE(response.out.find("\"settled\": true"), std::string::npos) << response.out;
  // The number is cut after 5.99 on purpose: any further digits are accepted, so the measured gain
  // may fall up to 0.01 dB short of the 6 dB asked for.
  EXPECT_NE(response.out.find("{\"at\": \"0 Hz\", \"frequency_hz\": 0, \"measured_db\": 5.99"),
            std::string::npos)
      << response.out;
  for (const std::string& text : {info.out, response.out}) {
    // Counting brackets is no full parse, but it catches a document that is cut short or an object
    // left open.
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), std::count(text.begin(), text.end(), ']'));
  }
}

TEST_F(FeaturesTest, HelpTeachesAndFitsEightyColumns) {
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const ToolRun result = help(command);
    EXPECT_EQ(result.status, 0);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // kCommands also holds an empty name, which asks for the general help; that text only has to
    // fit the width.
    if (!*command) continue;
    // Read as prose: the wrapping aside.
    std::string prose;
    // Splitting into words and joining them with single spaces removes line breaks and indents, so
    // a phrase is found wherever the help wraps it. That is also how "Examples:" and the first
    // command after it become one phrase.
    for (std::istringstream words(result.out); !words.eof();) {
      std::string word;
      words >> word;
      prose += word + " ";
    }
    for (const char* part : {"from 20 Hz to half the", "from -20 to +20 dB",
                             "the midpoint of the shelf in dB", "Examples: shelving-eq "})
      EXPECT_NE(prose.find(part), std::string::npos) << part << "\n" << result.out;
    if (std::string(command) == "process") {
      EXPECT_NE(prose.find("none (default): 16-bit OUT is exactly the module's result"),
                std::string::npos);
    }
  }
}

// --gain scales before the filter: a boost that clips without it fits with it; 0 dB changes no
// bit.
TEST_F(FeaturesTest, GainMakesHeadroomBeforeTheFilter) {
  // 12 dB is a factor of about 3.98, so a peak of 0.7 would reach about 2.8, far over full scale.
  // With -12 dB first, it drops to about 0.18 and the shelf brings it back to 0.7. The 60 Hz tone
  // lies well below the default 500 Hz corner, where the low shelf gives nearly its full gain.
  write_tones(file("loud.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {60}, 0.7, 1.0);
  const std::vector<std::string> boost = {"--low-gain", "12", "--high-gain", "0"};
  // Adds the same boost to every run, so that --gain is the only setting that differs between
  // them.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), boost.begin(), boost.end());
    return run(args);
  };
  const ToolRun plain = with({"process", file("loud.wav"), file("plain.wav")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("samples clipped"), std::string::npos) << plain.out;
  const ToolRun room = with({"process", file("loud.wav"), file("room.wav"), "--gain", "-12"});
  ASSERT_EQ(room.status, 0) << room.err;
  EXPECT_NE(room.out.find("no samples clipped"), std::string::npos) << room.out;
  const Audio in = read_audio(file("loud.wav")), out = read_audio(file("room.wav"));
  EXPECT_NEAR(gain_db(in, out, 0), 0.0, 0.1) << "-12 dB, then the 12 dB shelf";
  const ToolRun zero = with({"process", file("loud.wav"), file("zero.wav"), "--gain", "0"});
  ASSERT_EQ(zero.status, 0);
  // The whole files are compared, not just their samples, so the headers must match too.
  EXPECT_EQ(slurp(file("zero.wav")), slurp(file("plain.wav")));
  EXPECT_EQ(run({"process", file("loud.wav"), file("x.wav"), "--gain", "99"}).status, 2);
}

// --dither tpdf only where OUT has fewer bits than the words: 16-bit OUT gets noise within an
// LSB either way around the plain rounding, the same in every run; 24-bit OUT is untouched.
TEST_F(FeaturesTest, DitherOnRequestOnlyWhereBitsAreLost) {
  // The source has 24 bits so that pcm16 output really loses some, while output without --format
  // keeps them all.
  write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {1000}, 0.3, 1.0);
  // Both shelves are at 0 dB, so the gains leave the level alone and the differences measured
  // below come from the dither.
  const std::vector<std::string> flat = {"--low-gain", "0", "--high-gain", "0"};
  auto process = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"process", file("in.wav"), file(out)};
    args.insert(args.end(), flat.begin(), flat.end());
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(args).status, 0) << out;
  };
  process("plain16.wav", {"--format", "pcm16"});
  process("dither16.wav", {"--format", "pcm16", "--dither", "tpdf"});
  process("again16.wav", {"--format", "pcm16", "--dither", "tpdf"});
  process("plain24.wav", {});
  process("dither24.wav", {"--dither", "tpdf"});
  // Equal files from two separate runs mean that the noise must not depend on the time or on a
  // random seed that changes between runs.
  EXPECT_EQ(slurp(file("dither16.wav")), slurp(file("again16.wav")));
  EXPECT_EQ(slurp(file("dither24.wav")), slurp(file("plain24.wav")));
  const Audio plain = read_audio(file("plain16.wav")), dithered = read_audio(file("dither16.wav"));
  // This has to stop the test, since the loop below uses one index for both files.
  ASSERT_EQ(plain.samples.size(), dithered.samples.size());
  size_t changed = 0;
  double sum = 0, worst = 0;
  for (size_t i = 0; i < plain.samples.size(); ++i) {
    // libsndfile hands back samples scaled to ±1, so one 16-bit step is 1/32768 and the product
    // counts whole steps: a difference of 1/32768 gives 1.
    const double lsbs = (dithered.samples[i] - plain.samples[i]) * 32768.0;
    changed += lsbs != 0;
    sum += lsbs;
    worst = std::max(worst, std::fabs(lsbs));
  }
  // One second of mono at 48000 Hz is 48000 samples, so more than 9600 of them must change; a
  // dither that did next to nothing would fail here.
  EXPECT_GT(changed, plain.samples.size() / 5);
  // The noise moves a value by up to 1 step, and the two roundings being compared can each add up
  // to half a step: 1 + 0.5 + 0.5 = 2.
  EXPECT_LE(worst, 2.0);
  // The differences are summed with their signs, so noise that is even around zero cancels out,
  // while a rounding that leans one way would add up.
  EXPECT_LT(std::fabs(sum / static_cast<double>(plain.samples.size())), 0.05) << "no offset";
}

// The strings libsndfile carries go from IN to OUT where OUT's format holds them.
TEST_F(FeaturesTest, MetadataIsKept) {
  write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440}, 0.3, 0.3);
  {
    SF_INFO info{};
    // Opened for reading and writing so that the strings are added to the existing tone and its
    // samples stay.
    SNDFILE* in = sf_open(file("in.wav").c_str(), SFM_RDWR, &info);
    ASSERT_NE(in, nullptr);
    sf_set_string(in, SF_STR_TITLE, "Morning take");
    sf_set_string(in, SF_STR_ARTIST, "The Shelves");
    sf_set_string(in, SF_STR_COMMENT, "room mic");
    sf_set_string(in, SF_STR_DATE, "2026-12-23");
    // The file has to be closed before the tool runs, because libsndfile finishes writing the
    // header and strings on close.
    sf_close(in);
  }
  for (const char* out : {"out.wav", "out.flac", "out.ogg", "out.aiff"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(run({"process", file("in.wav"), file(out)}).status, 0);
    SF_INFO info{};
    SNDFILE* written = sf_open(file(out).c_str(), SFM_READ, &info);
    ASSERT_NE(written, nullptr);
    auto text = [&](int id) {
      // sf_get_string returns null for a string the file lacks, and a std::string must not be
      // built from null; an empty one makes the comparison fail with a readable message.
      const char* value = sf_get_string(written, id);
      return std::string(value ? value : "");
    };
    EXPECT_EQ(text(SF_STR_TITLE), "Morning take");
    EXPECT_EQ(text(SF_STR_ARTIST), "The Shelves");
    // Title and artist are expected in all four containers, the comment in every one but AIFF.
    if (std::string(out) != "out.aiff") {
      EXPECT_EQ(text(SF_STR_COMMENT), "room mic");
    }
    sf_close(written);
  }
}

// demo DIR does not overwrite an earlier demo unless --force, and takes the filter's options.
TEST_F(FeaturesTest, DemoKeepsEarlierFilesAndTakesTheFilterOptions) {
  // The 8 dB is chosen to differ from the default, so that the forced run at the end makes a
  // different output.wav. With equal gains, a file that was replaced would look just like one that
  // was kept.
  const ToolRun first = run({"demo", file("d"), "--high-gain", "8"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("high 4000 Hz +8 dB"), std::string::npos) << first.out;
  const std::string output = slurp(file("d/output.wav"));
  const ToolRun second = run({"demo", file("d")});
  // An existing demo is found while running, so the status is 1 and not 2; the command line itself
  // was fine.
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("--force"), std::string::npos) << second.err;
  EXPECT_EQ(slurp(file("d/output.wav")), output) << "the earlier demo stays";
  const ToolRun forced = run({"demo", file("d"), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(slurp(file("d/output.wav")), output) << "now with the default +2 dB";
}

}  // namespace

namespace {

using namespace tool_test;

// The plot starts a decade below the lowest corner, draws the design beside the measurement and
// the combined curve over the stages, and an SVG keeps its text as text.
TEST_F(FeaturesTest, PlotShowsTheLowPlateauTheDesignAndTextAsText) {
  struct Case {
    const char* low_freq;
    double first_hz;
  };
  // The first frequency is a tenth of the corner, taken down to a power of ten: 500 gives 50 and
  // so 10, 40 gives 4 and so 1, 150 gives 15 and so 10.
  for (const Case& c : {Case{"500", 10.0}, Case{"40", 1.0}, Case{"150", 10.0}}) {
    SCOPED_TRACE(c.low_freq);
    const ToolRun result = run(
        {"response", "--low-freq", c.low_freq, "--csv", file("r.csv"), "--plot", file("r.svg")});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream csv(file("r.csv"));
    std::string header, first;
    std::getline(csv, header);
    std::getline(csv, first);
    // std::stod stops at the first comma, so it reads just the frequency column of the first data
    // row.
    EXPECT_DOUBLE_EQ(std::stod(first), c.first_hz);
    const std::string svg = slurp(file("r.svg"));
    // The closing tag is part of each pattern: labels drawn as outlines would leave no such text
    // elements to find.
    for (const char* text : {">Frequency (Hz)</text>", ">both stages</text>",
                             ">designed (textbook)</text>", ">Gain (dB)</text>"})
      EXPECT_NE(svg.find(text), std::string::npos) << text;
    // SVG paints elements in document order, so whatever comes later in the text lies on top. The
    // two stroke widths tell the thin stage curves from the thick combined one.
    const size_t stage = svg.find("stroke-width:1.8;");
    const size_t both = svg.find("stroke-width:3;");
    ASSERT_NE(stage, std::string::npos);
    // npos is the largest size_t, so a missing combined curve would pass the comparison below if
    // the test went on.
    ASSERT_NE(both, std::string::npos);
    EXPECT_GT(both, stage) << "the combined curve is drawn over the stages";
  }
}

}  // namespace
