// The tool's sample path below the command line: reading, the mixer's inputs, the module's two
// ways of taking them, and the conversions to the output's depth.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/test_values.h"
#include "tools/shelving-eq/audio/sample_convert.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/runner/equaliser.h"

namespace {

namespace fs = std::filesystem;
using namespace shelving_eq_tool;

// Full-range noise with runs of the extremes, which the filter overshoots into clipping.
std::vector<int16_t> loud_noise(size_t count, uint64_t seed) {
  std::vector<int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t r = splitmix(seed);
    pcm[i] = (i / 64) % 5 == 0 ? ((i / 320) % 2 ? INT16_MAX : INT16_MIN)
                               : static_cast<int16_t>(static_cast<uint16_t>(r));
  }
  return pcm;
}

class ModuleStreams : public ::testing::Test {
 public:
  static void SetUpTestSuite() { module_ = std::make_unique<Module>(built_module_path()); }
  static void TearDownTestSuite() { module_.reset(); }

 protected:
  static std::unique_ptr<Module> module_;
};
std::unique_ptr<Module> ModuleStreams::module_;

// 16-bit input goes through the host's PCM16 merge at volume 256; wider input through the tool's
// own merge of words. The same samples as words (x 256) must give the same output bits through
// either, whatever the host's block size and the channel count.
TEST_F(ModuleStreams, TheWordMergeEqualsThePcm16MergeAtVolume256) {
  struct Case {
    const char* what;
    int channels;
    int32_t rate_hz;
    size_t block_words;
    Settings settings;
  };
  const Case cases[] = {
      {"stereo, defaults", 2, 44100, kDefaultBlockWords, {}},
      {"mono, defaults", 1, 44100, kDefaultBlockWords, {}},
      {"stereo, odd block", 2, 48000, 3, {}},
      {"mono, odd block, both gains up", 1, 22050, 2047, {{{}, 20.0f, {}, 20.0f}}},
      {"stereo, a near-silent shelf", 2, 8000, 4096, {{30.0f, -20.0f, 3000.0f, -20.0f}}},
      {"five channels: two pairs and a lone one", 5, 48000, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t frames = 50000;
    const size_t words = frames * static_cast<size_t>(c.channels);
    const std::vector<int16_t> pcm = loud_noise(words, 7);
    std::vector<int32_t> samples(words);
    for (size_t i = 0; i < words; ++i) samples[i] = int32_t{pcm[i]} * 256;

    Equaliser by_words(*module_, c.rate_hz, c.channels, c.block_words);
    Equaliser by_pcm(*module_, c.rate_hz, c.channels, c.block_words);
    by_words.configure(c.settings, nullptr);
    by_pcm.configure(c.settings, nullptr);
    std::vector<int32_t> want(words), got(words, 0x5EED);
    // In uneven pieces: the state must carry over from one run to the next.
    for (size_t at = 0, piece = 1; at < frames; at += piece, piece = piece * 3 + 1) {
      const size_t n = std::min(piece, frames - at);
      const size_t offset = at * static_cast<size_t>(c.channels);
      by_words.run_words(samples.data() + offset, n, want.data() + offset);
      by_pcm.run_pcm16(pcm.data() + offset, n, got.data() + offset);
    }
    ASSERT_EQ(got, want);
    EXPECT_NE(std::count(got.begin(), got.end(), 0), static_cast<ptrdiff_t>(words));
  }
}

// read_pcm16 is taken for every format that fits 16 bits: it must give the words read_words
// gives, divided by 256, exactly.
TEST(SoundReader, SixteenBitReadsMatchTheWordRead) {
  struct Case {
    const char* what;
    int format;
    int channels;
    bool fits;
  };
  const Case cases[] = {
      {"WAV 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, true},
      {"WAV unsigned 8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, true},
      {"AIFF signed 8-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, true},
      {"AIFF 16-bit, big-endian", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, true},
      {"FLAC 16-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, true},
      {"FLAC 8-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 1, true},
      {"u-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, true},
      {"A-law", SF_FORMAT_AU | SF_FORMAT_ALAW, 2, true},
      {"IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, true},
      {"MS ADPCM", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1, true},
      {"GSM 6.10", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, true},
      {"DWVW 16-bit", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, 1, true},
      {"ALAC 16-bit", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 2, true},
      {"G.721", SF_FORMAT_AU | SF_FORMAT_G721_32, 1, true},
      {"WAV 24-bit: words", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, false},
      {"FLAC 24-bit: words", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, false},
      {"WAV float: words", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, false},
      {"Vorbis: words", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, false},
  };
  std::string pattern = (fs::temp_directory_path() / "shelving-eq-read-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / "in";
    constexpr sf_count_t kFrames = 20000;
    {
      SF_INFO info{};
      info.format = c.format;
      info.channels = c.channels;
      info.samplerate = 8000;
      SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      const std::vector<int16_t> pcm = loud_noise(static_cast<size_t>(kFrames * c.channels), 3);
      std::vector<int32_t> ints(pcm.size());
      for (size_t i = 0; i < pcm.size(); ++i) ints[i] = int32_t{pcm[i]} * 65536;
      EXPECT_EQ(sf_writef_int(file, ints.data(), kFrames), kFrames);
      sf_close(file);
    }
    SoundReader general(path), narrow(path);
    ASSERT_EQ(narrow.kind() == InputKind::kPcm16, c.fits);
    if (!c.fits) continue;
    // Some codecs' files do not say how many frames they hold: read to the end.
    const auto room = static_cast<size_t>(2 * kFrames);
    std::vector<int32_t> samples(room * static_cast<size_t>(c.channels));
    std::vector<int16_t> pcm(samples.size());
    const size_t frames = general.read_words(samples.data(), room);
    ASSERT_GE(frames, static_cast<size_t>(kFrames)) << "block codecs may pad the last block";
    ASSERT_EQ(narrow.read_pcm16(pcm.data(), room), frames);
    const size_t size = frames * static_cast<size_t>(c.channels);
    size_t mismatches = 0;
    for (size_t i = 0; i < size; ++i) mismatches += samples[i] != int32_t{pcm[i]} * 256;
    EXPECT_EQ(mismatches, 0u);
  }
  fs::remove_all(dir);
}

// --- Conversions against their statement in 64-bit arithmetic ---------------------------------

// Words at every boundary the conversions have: the 32-bit ends, the rounding halves and the
// clipping thresholds of each depth, and noise.
std::vector<int32_t> edge_words() {
  std::vector<int32_t> words;
  for (int64_t centre :
       {int64_t{INT32_MIN}, int64_t{INT32_MAX}, int64_t{0}, int64_t{1} << 23, -(int64_t{1} << 23),
        int64_t{32767} * 256, int64_t{-32768} * 256, int64_t{127} << 16, int64_t{-128} << 16})
    for (int64_t offset = -300; offset <= 300; ++offset) {
      const int64_t word = centre + offset;
      if (word >= INT32_MIN && word <= INT32_MAX) words.push_back(static_cast<int32_t>(word));
    }
  uint64_t seed = 11;
  for (int i = 0; i < 5000; ++i) words.push_back(static_cast<int32_t>(splitmix(seed)));
  for (int i = 0; i < 5000; ++i)
    words.push_back(
        static_cast<int32_t>(static_cast<int64_t>(splitmix(seed) % (1 << 25)) - (1 << 24)));
  return words;
}

// The rounding half up to bits and the clipping the output conversion must do.
int64_t at_depth(int32_t word, int bits, bool* clipped) {
  const int shift = 24 - bits;
  const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  const int64_t value = (int64_t{word} + half) >> shift;
  *clipped = value > top || value < -top - 1;
  return std::clamp(value, -top - 1, top);
}

TEST(SampleConvert, IntegerOutputRoundsHalfUpAndClipsAtEveryDepth) {
  const std::vector<int32_t> words = edge_words();
  for (int bits : {8, 16, 24}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::vector<int32_t> ints(words.size());
    const uint64_t clipped = words_to_ints(words.data(), words.size(), bits, ints.data());
    uint64_t want_clipped = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      bool clip = false;
      const int64_t want = at_depth(words[i], bits, &clip);
      want_clipped += clip;
      const auto placed = static_cast<int32_t>(static_cast<uint32_t>(want) << (32 - bits));
      if (ints[i] != placed && wrong++ < 5) ADD_FAILURE() << "word " << words[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(clipped, want_clipped);
    EXPECT_GT(want_clipped, 0u);
  }
}

TEST(SampleConvert, Pcm16OutputIsThe16BitDepth) {
  const std::vector<int32_t> words = edge_words();
  std::vector<int16_t> pcm(words.size());
  const uint64_t clipped = words_to_pcm16(words.data(), words.size(), pcm.data());
  uint64_t want_clipped = 0;
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    bool clip = false;
    const int64_t want = at_depth(words[i], 16, &clip);
    want_clipped += clip;
    if (pcm[i] != want && wrong++ < 5) ADD_FAILURE() << "word " << words[i];
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(clipped, want_clipped);
}

TEST(SampleConvert, FloatOutputKeepsAndCountsWhatIsBeyondFullScale) {
  const std::vector<int32_t> words = edge_words();
  std::vector<float> floats(words.size());
  uint64_t saturated = 0;
  const uint64_t beyond = words_to_floats(words.data(), words.size(), floats.data(), &saturated);
  uint64_t want_beyond = 0, want_saturated = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto want = static_cast<float>(static_cast<double>(words[i]) / (1 << 23));
    ASSERT_EQ(floats[i], want) << "word " << words[i];
    want_beyond += std::fabs(want) > 1.0f;
    want_saturated += words[i] == INT32_MAX || words[i] == INT32_MIN;
  }
  EXPECT_EQ(beyond, want_beyond);
  EXPECT_GT(beyond, 0u);
  EXPECT_EQ(saturated, want_saturated) << "only the words' own limits count as clipped";
  EXPECT_GT(saturated, 0u);
}

// Floating-point input keeps its headroom: x becomes x * 2^23 up to the words' range (+48 dBFS).
TEST(SampleConvert, FloatInputIsScaledRoundedAndSaturatesAtTheWordRange) {
  struct Case {
    double in;
    int32_t want;
    bool beyond;
  };
  const Case cases[] = {
      {0.5, 1 << 22, false},
      {-1.0, -(1 << 23), false},
      {1.0, 1 << 23, false},        // full scale is a word like any other
      {2.0, 1 << 24, false},        // +6 dBFS kept
      {1.5 / (1 << 23), 2, false},  // ties to even
      {2.5 / (1 << 23), 2, false},
      {255.99, static_cast<int32_t>(std::nearbyint(255.99 * (1 << 23))), false},
      {256.0, INT32_MAX, true},
      {-256.0, INT32_MIN, false},  // the word range's own end
      {-300.0, INT32_MIN, true},
      {NAN, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int32_t got = 0x5EED;
    EXPECT_EQ(doubles_to_words(&c.in, 1, &got), c.beyond ? 1u : 0u);
    EXPECT_EQ(got, c.want);
  }
}

// Integers wider than 16 bits arrive at full scale 2^31: 24-bit samples are the words
// themselves, 32-bit ones keep their upper 24 bits (floor).
TEST(SampleConvert, WideIntegersBecomeWordsByAShift) {
  int32_t samples[] = {0x7FFFFF00, INT32_MIN, 0x100, 0xFF, -1, -0x100, 0x12345678};
  const int32_t want[] = {0x7FFFFF, -(1 << 23), 1, 0, -1, -1, 0x123456};
  int32_shift_to_words(samples, std::size(samples));
  for (size_t i = 0; i < std::size(samples); ++i) EXPECT_EQ(samples[i], want[i]) << i;
}

}  // namespace
