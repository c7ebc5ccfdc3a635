// Pipes ("-" as IN, OUT and --csv) and any channel count.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "support/test_values.h"
#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Runs a shell command line with the test's tool as $TOOL; returns its exit status.
int shell(const std::string& command) {
  // The assignment ends with a semicolon, so the same shell expands $TOOL in the command that
  // follows; the quotes keep a path with spaces in one piece.
  const std::string line = "TOOL='" + std::string(SHELVING_EQ_TOOL) + "'; " + command;
  const int status = std::system(line.c_str());
  // For a pipeline this is the status of its last command: in "$TOOL ... | cat" it is cat's, so a
  // failing tool shows up only in what the caller compares afterwards. A shell ended by a signal
  // gives -1, which no test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The samples of a file as integers at full scale 2^31, for comparing bit for bit.
std::vector<int32_t> ints_of(const fs::path& path, SF_INFO* info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  // EXPECT rather than ASSERT, as gtest's fatal checks need a function that returns void. The
  // failure is recorded here and the caller gets an empty vector.
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  // Room for 65536 frames of up to 8 channels, the widest case in these tests; a wider file needs
  // a larger chunk.
  std::vector<int32_t> all, chunk(65536 * 8);
  if (file == nullptr) return all;
  const auto channels = static_cast<size_t>(info->channels);
  // sf_readf_int counts frames, not samples, hence the factor of channels below. Reading until it
  // returns 0 avoids relying on the length the header states.
  for (sf_count_t got; (got = sf_readf_int(file, chunk.data(), 65536)) > 0;)
    all.insert(all.end(), chunk.begin(), chunk.begin() + got * static_cast<sf_count_t>(channels));
  sf_close(file);
  return all;
}

// The same two tones in three containers, 24-bit in the WAV and 16-bit in the others, so that the
// cases cover both wide and narrow input.
class StreamsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, {300, 5000}, 0.4, 2.0);
    write_tones(file("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, {300, 5000}, 0.4, 2.0);
    write_tones(file("in.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, {300, 5000}, 0.4, 2.0);
  }
  // Quoted for use inside a shell command line.
  std::string q(const std::string& name) const { return "'" + file(name).string() + "'"; }
};

// Through pipes the bits are those of the same run on files.
TEST_F(StreamsTest, PipesGiveTheBitsFilesGive) {
  struct Case {
    const char* what;
    const char* reference;  // the run on files, writing OUT
    const char* piped;      // the same through pipes, writing GOT
  };
  // The marks stand for paths without their extension, which stays outside the quotes: {in}.wav
  // becomes '<dir>/in'.wav, and the shell joins the two.
  const Case cases[] = {
      {"WAV from standard input", "$TOOL process {in}.wav {out}.wav",
       "cat {in}.wav | $TOOL process - {got}.wav"},
      {"FLAC from standard input", "$TOOL process {in}.flac {out}.wav",
       "cat {in}.flac | $TOOL process - {got}.wav"},
      {"AIFF from standard input", "$TOOL process {in}.aiff {out}.wav",
       "cat {in}.aiff | $TOOL process - {got}.wav"},
      {"WAV to standard output", "$TOOL process {in}.wav {out}.wav",
       "$TOOL process {in}.wav - | cat > {got}.wav"},
      {"FLAC to standard output", "$TOOL process {in}.flac {out}.flac",
       "$TOOL process {in}.flac - --format flac | cat > {got}.flac"},
      {"AIFF to standard output", "$TOOL process {in}.aiff {out}.aiff",
       "$TOOL process {in}.aiff - --format aiff | cat > {got}.aiff"},
      {"pipe to pipe, twice over", "$TOOL process {in}.wav {out}.wav --low-gain 0",
       "cat {in}.wav | $TOOL process - - --low-gain 0 | cat > {got}.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto expand = [&](std::string text) {
      for (const char* name : {"in", "out", "got"}) {
        const std::string mark = std::string("{") + name + "}";
        // Searches from the start after each replacement, so the path put in must not contain the
        // mark itself.
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
          text.replace(at, mark.size(), "'" + file(name).string() + "'");
      }
      // The subshell makes the redirection catch the stderr of every command in the pipeline, not
      // just the last. Each call overwrites err, so after both runs it holds the piped run's
      // messages.
      return "( " + text + " ) 2>" + q("err");
    };
    ASSERT_EQ(shell(expand(c.reference)), 0) << slurp(file("err"));
    ASSERT_EQ(shell(expand(c.piped)), 0) << slurp(file("err"));
    // Takes the whole command as a path and keeps what follows its last dot. This needs every
    // piped command to end in its output's name; the reference may end in options such as
    // "--low-gain 0".
    const std::string extension = fs::path(c.piped).extension().string();
    SF_INFO want_info{}, got_info{};
    const std::vector<int32_t> want = ints_of(file("out" + extension), &want_info);
    const std::vector<int32_t> got = ints_of(file("got" + extension), &got_info);
    EXPECT_EQ(got_info.format, want_info.format);
    EXPECT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the sample vectors.
    EXPECT_TRUE(got == want) << "other samples through the pipe";
    // In these cases stdout carries the audio, so a summary printed there would corrupt it.
    if (std::string(c.piped).find("| cat >") != std::string::npos) {
      EXPECT_NE(slurp(file("err")).find("Wrote standard output"), std::string::npos)
          << "the summary goes to stderr";
    }
  }
}

// A 56-byte W64 header whose chunks claim more than the stream holds: on standard input the
// reader once walked them for ever, as the stream's length read as unknown. It is an error now,
// as the same bytes in a file are (the timeout only keeps a regression from hanging the suite).
TEST_F(StreamsTest, ACraftedHeaderOnStandardInputFails) {
  const unsigned char header[] = {
      0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
      0x00, 0x00, 0xE8, 0xDB, 0x04, 0xC1, 0x00, 0x00, 0xE8, 0x02, 0x01, 0x52, 0x49, 0x46,
      0x46, 0x35, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77, 0x01, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x76, 0x66, 0x00, 0x00, 0x6D, 0xDB, 0x8A};
  {
    // The inner block closes the stream, so the bytes are in the file before the shell reads it.
    std::ofstream out(file("crafted.w64"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  // A redirected file can be seeked in, a pipe cannot.
  for (const char* how : {"< {in}", "cat {in} |"}) {
    SCOPED_TRACE(how);
    std::string command = std::string(how) == "< {in}"
                              ? "timeout 60 $TOOL process - {out} < {in}"
                              : "cat {in} | timeout 60 $TOOL process - {out}";
    // Replaces one occurrence of each mark, and each command has exactly one; a missing mark would
    // make replace throw.
    for (const auto& [mark, name] : {std::pair{"{in}", "crafted.w64"}, {"{out}", "out.wav"}})
      command.replace(command.find(mark), std::string(mark).size(), q(name));
    // A run stopped by timeout would give 124, so 1 means that the tool itself ended with an
    // error.
    EXPECT_EQ(shell(command + " 2>" + q("err")), 1);
    EXPECT_NE(slurp(file("err")).find("cannot read standard input"), std::string::npos)
        << slurp(file("err"));
    EXPECT_FALSE(fs::exists(file("out.wav")));
  }
}

TEST_F(StreamsTest, CsvToStandardOutput) {
  ASSERT_EQ(shell("$TOOL response --csv " + q("r.csv") + " >" + q("table")), 0);
  // With "-" the CSV takes stdout and the readable table moves to stderr, which keeps the piped
  // bytes equal to the file's.
  ASSERT_EQ(shell("$TOOL response --csv - >" + q("piped.csv") + " 2>" + q("err")), 0);
  EXPECT_EQ(slurp(file("piped.csv")), slurp(file("r.csv")));
  EXPECT_NE(slurp(file("err")).find("frequency"), std::string::npos) << "the table went to stderr";
}

// Channels go in pairs through stereo instances and a lone last one through a mono instance:
// each channel of OUT is, bit for bit, a mono run of that channel alone.
TEST_F(StreamsTest, EveryChannelEqualsAMonoRunOfIt) {
  struct Case {
    int channels;
    int format;
  };
  // 3 and 5 channels leave a lone last one after the pairs; 6 and 8 are pairs only.
  const Case cases[] = {{3, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                        {5, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                        {6, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                        {8, SF_FORMAT_WAV | SF_FORMAT_FLOAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    constexpr int kRate = 48000;
    // More than the 65536 frames ints_of reads at once, so its loop takes a second, shorter piece.
    constexpr size_t kFrames = 70000;
    const auto channels = static_cast<size_t>(c.channels);
    uint64_t seed = static_cast<uint64_t>(c.channels);
    std::vector<double> all(kFrames * channels);
    // The top 53 bits divided by 2^53 give noise in [-0.5, 0.5). The gain grows with the channel,
    // from 0.2 to 1.25 for the eighth, so peaks stay within 0.625 and swapped channels would
    // differ in level too.
    for (size_t i = 0; i < all.size(); ++i)
      all[i] = (static_cast<double>(splitmix(seed) >> 11) / 9007199254740992.0 - 0.5) *
               (0.2 + 0.15 * static_cast<double>(i % channels));
    // Used for both the multichannel file and the mono ones, so a channel's samples are converted
    // to the file's format in the same way in each. A failed ASSERT leaves only this lambda, not
    // the test.
    auto write = [&](const fs::path& path, int count, const double* samples) {
      SF_INFO info{};
      info.format = c.format;
      info.channels = count;
      info.samplerate = kRate;
      SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
      ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
      sf_writef_double(out, samples, static_cast<sf_count_t>(kFrames));
      sf_close(out);
    };
    const std::string ext = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac" : ".wav";
    write(file("multi" + ext), c.channels, all.data());
    ASSERT_EQ(run({"process", file("multi" + ext), file("out" + ext)}).status, 0);
    SF_INFO info{};
    const std::vector<int32_t> out = ints_of(file("out" + ext), &info);
    ASSERT_EQ(info.channels, c.channels);
    // Guards the indexing of out below.
    ASSERT_EQ(out.size(), all.size());
    for (size_t channel = 0; channel < channels; ++channel) {
      SCOPED_TRACE("channel " + std::to_string(channel));
      std::vector<double> alone(kFrames);
      // Frames are interleaved: with 3 channels, frame 2 of channel 1 is all[7].
      for (size_t f = 0; f < kFrames; ++f) alone[f] = all[f * channels + channel];
      write(file("alone" + ext), 1, alone.data());
      ASSERT_EQ(run({"process", file("alone" + ext), file("alone-out" + ext)}).status, 0);
      SF_INFO mono{};
      const std::vector<int32_t> want = ints_of(file("alone-out" + ext), &mono);
      size_t wrong = 0;
      // Counts the differences, so that a broken channel gives one failure instead of up to 70000.
      for (size_t f = 0; f < kFrames; ++f) wrong += out[f * channels + channel] != want[f];
      EXPECT_EQ(wrong, 0u);
    }
  }
}

}  // namespace
