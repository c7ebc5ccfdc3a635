// What the tool makes of its input: decode errors fail, short files warn, and every format wider
// than 16 bits reaches the module as the words x * 2^23 through one instance per channel pair.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "support/test_values.h"
#include "tool_fixture.h"
#include "tools/shelving-eq/runner/equaliser.h"
#include "tools/shelving-eq/runner/module_path.h"

namespace {

using namespace tool_test;
using shelving_eq_tool::Driver;
using shelving_eq_tool::FilterInstance;
using shelving_eq_tool::Module;

// A merge of the test's own: hands the module the words it is given, as a host would whose
// mixer made them.
struct Words {
  const int32_t* words;
  size_t count;
  size_t position;
};

void ZAX_CALL copy_words(HostWord source, HostWord, HostWord, int32_t** cursor, void* end, HostWord,
                         HostWord, HostWord, HostWord, HostWord, uint32_t, uint32_t) {
  auto* from = reinterpret_cast<Words*>(source);
  const auto room = static_cast<size_t>(static_cast<int32_t*>(end) - *cursor);
  const size_t n = std::min(room, from->count - from->position);
  for (size_t i = 0; i < n; ++i) (*cursor)[i] += from->words[from->position + i];
  from->position += n;
  *cursor += n;
}

const MixerRecord kCopyMixer{0, copy_words};

// The module's output for these mono words through one instance at the tool's defaults.
std::vector<int32_t> one_instance(const std::vector<int32_t>& words, int32_t rate_hz,
                                  float low_gain, float high_gain) {
  const Module module(shelving_eq_tool::built_module_path());
  const Driver driver(module, rate_hz);
  FilterInstance instance(driver);
  instance.set(kNameLowGain, low_gain);
  instance.set(kNameHighGain, high_gain);
  std::vector<int32_t> out(words.size(), 0);
  Words source{words.data(), words.size(), 0};
  for (size_t done = 0; done < out.size();)
    done += instance.process(reinterpret_cast<HostWord>(&source), &kCopyMixer, out.data() + done,
                             std::min<size_t>(2048, out.size() - done), false);
  return out;
}

class InputTest : public ToolTest {};

// 24-bit samples are the words; 32-bit ones are shifted down by 8; floats are scaled by 2^23.
// OUT, in IN's format, is the module's output converted back at the same scale.
TEST_F(InputTest, WideFormatsGoThroughOneInstanceAtFullScale2To23) {
  struct Case {
    const char* what;
    int format;
  };
  const Case cases[] = {{"24-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                        {"32-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                        {"24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int32_t kRate = 48000;
    constexpr size_t kFrames = 80000;
    uint64_t seed = 99;
    std::vector<int32_t> ints(kFrames);  // at full scale 2^31, as libsndfile takes them
    for (int32_t& v : ints) v = static_cast<int32_t>(splitmix(seed)) / 3;
    SF_INFO info{};
    info.format = c.format;
    info.channels = 1;
    info.samplerate = kRate;
    SNDFILE* in = sf_open(file("in").c_str(), SFM_WRITE, &info);
    ASSERT_NE(in, nullptr);
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
      std::vector<double> x(kFrames);
      for (size_t i = 0; i < kFrames; ++i) x[i] = ints[i] / 2147483648.0;
      sf_write_double(in, x.data(), kFrames);
    } else {
      sf_write_int(in, ints.data(), kFrames);
    }
    sf_close(in);

    // What the file holds, as words.
    SF_INFO read{};
    SNDFILE* back = sf_open(file("in").c_str(), SFM_READ, &read);
    std::vector<int32_t> words(kFrames);
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
      std::vector<double> x(kFrames);
      sf_read_double(back, x.data(), kFrames);
      for (size_t i = 0; i < kFrames; ++i)
        words[i] = static_cast<int32_t>(std::nearbyint(x[i] * (1 << 23)));
    } else {
      sf_read_int(back, words.data(), kFrames);
      for (int32_t& w : words) w >>= 8;
    }
    sf_close(back);

    // OUT's extension names IN's container.
    const char* out_name =
        (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "out.flac" : "out.wav";
    const ToolRun result =
        run({"process", file("in"), file(out_name), "--low-gain", "-6", "--high-gain", "3"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<int32_t> want = one_instance(words, kRate, -6.0f, 3.0f);

    SF_INFO out_info{};
    SNDFILE* out = sf_open(file(out_name).c_str(), SFM_READ, &out_info);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out_info.format, c.format);
    size_t wrong = 0;
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
      std::vector<float> got(kFrames);
      sf_read_float(out, got.data(), kFrames);
      for (size_t i = 0; i < kFrames; ++i)
        wrong += got[i] != static_cast<float>(static_cast<double>(want[i]) / (1 << 23));
    } else {
      std::vector<int32_t> got(kFrames);
      sf_read_int(out, got.data(), kFrames);
      for (size_t i = 0; i < kFrames; ++i)
        wrong += got[i] !=
                 static_cast<int32_t>(
                     static_cast<uint32_t>(std::clamp(want[i], -(1 << 23), (1 << 23) - 1)) << 8);
    }
    sf_close(out);
    EXPECT_EQ(wrong, 0u) << "OUT is not one instance's output";
  }
}

// A float file beyond full scale keeps what lies beyond (+6 dBFS here) into float OUT; nothing
// is clipped there, and nothing is said to be.
TEST_F(InputTest, FloatInputKeepsItsHeadroom) {
  write_tones(file("hot.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, {1000}, 2.0, 0.5);
  const Audio in = read_audio(file("hot.wav"));
  ASSERT_NEAR(*std::max_element(in.samples.begin(), in.samples.end()), 2.0, 0.01);
  const ToolRun result =
      run({"process", file("hot.wav"), file("out.wav"), "--low-gain", "0", "--high-gain", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Audio out = read_audio(file("out.wav"));
  EXPECT_NEAR(*std::max_element(out.samples.begin(), out.samples.end()), 2.0, 0.01);
  // Said once, in the summary, with the peak: nothing clipped, and no claim that nothing is over.
  EXPECT_EQ(result.out.find("clipped"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("samples beyond full scale, kept as floating point"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("peak +6.0 dBFS"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");

  // Into 24 bits the same file clips, and is counted.
  const ToolRun narrow = run({"process", file("hot.wav"), file("out24.wav"), "--format", "pcm24",
                              "--low-gain", "0", "--high-gain", "0"});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_NE(narrow.out.find("samples clipped"), std::string::npos) << narrow.out;
  EXPECT_NE(narrow.out.find("dBFS before clipping"), std::string::npos) << narrow.out;
}

// Corrupt bytes in a FLAC stop its decoder: one line naming the file and the frame, no OUT.
TEST_F(InputTest, ADecodeErrorFailsAndNamesTheFrame) {
  write_tones(file("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, {440}, 0.4, 10.0);
  std::string bytes = slurp(file("in.flac"));
  for (size_t i = 0; i < 64; ++i) bytes[bytes.size() / 2 + i] ^= 0x5A;
  std::ofstream(file("in.flac"), std::ios::binary) << bytes;
  const ToolRun result = run({"process", file("in.flac"), file("out.flac")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(line_count(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find(file("in.flac").string()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("at frame "), std::string::npos) << result.err;
  EXPECT_EQ(left(), std::set<std::string>{"in.flac"});
}

// A file shorter than its header says is filtered as far as it goes, with both lengths said.
TEST_F(InputTest, ATruncatedFileIsProcessedWithAWarning) {
  write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440}, 0.4, 10.0);
  const std::string bytes = slurp(file("in.wav"));
  std::ofstream(file("in.wav"), std::ios::binary) << bytes.substr(0, 44 + 2 * 220500);
  const ToolRun result = run({"process", file("in.wav"), file("out.wav")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("shorter than its header says: 220500 frames (5.00 s) instead of "
                            "441000 (10.00 s)"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(read_audio(file("out.wav")).info.frames, 220500);
}

}  // namespace
