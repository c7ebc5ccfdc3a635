// The tool's golden files: a fixed-seed input made here, fixed parameters, and a checksum of the
// samples in OUT. Any change in the bits the tool writes fails it; a change made on purpose
// re-pins the checksums and says why in its commit.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/test_values.h"
#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Noise at two levels, a run at full scale of both signs and, in float files, a stretch beyond
// it, so that every conversion and the clipping show in the checksum.
std::vector<double> golden_signal(size_t frames, int channels, bool beyond_full_scale) {
  uint64_t seed = 20240601;
  std::vector<double> samples(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double noise = static_cast<double>(splitmix(seed) >> 11) / 9007199254740992.0 * 2 - 1;
    const size_t frame = i / static_cast<size_t>(channels);
    double value = (frame / 4096) % 3 == 0 ? 0.9 * noise : 0.05 * noise;
    if (frame % 20000 < 64) value = (frame / 20000) % 2 ? 1.0 : -1.0;
    if (beyond_full_scale && frame % 30000 < 200) value = 1.8 * noise;
    samples[i] = value;
  }
  return samples;
}

// FNV-1a over the samples as libsndfile gives them: integers for PCM, float bits for float.
uint64_t sample_checksum(const fs::path& path, SF_INFO* info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return 0;
  const auto count = static_cast<size_t>(info->frames * info->channels);
  uint64_t hash = kFnvOffset;
  if ((info->format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    std::vector<float> samples(count);
    sf_read_float(file, samples.data(), static_cast<sf_count_t>(count));
    hash = fnv1a(hash, samples.data(), count * sizeof(float));
  } else {
    std::vector<int32_t> samples(count);
    sf_read_int(file, samples.data(), static_cast<sf_count_t>(count));
    hash = fnv1a(hash, samples.data(), count * sizeof(int32_t));
  }
  sf_close(file);
  return hash;
}

class GoldenTest : public ToolTest {};

TEST_F(GoldenTest, OutHoldsThePinnedSamples) {
  struct Case {
    const char* what;
    int format;
    int channels;
    int rate;
    uint64_t checksum;
  };
  const Case cases[] = {
      {"mono, 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 0x5ab31c8b733976ff},
      {"stereo, 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 0x4b68ef69af92d4d2},
      {"stereo, 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, 0xa135e17eb6e363f8},
      {"mono, float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 0xf3e044578e452875},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr size_t kFrames = 100000;  // more than one of the tool's file chunks
    const bool is_float = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    const std::vector<double> samples = golden_signal(kFrames, c.channels, is_float);
    SF_INFO info{};
    info.format = c.format;
    info.channels = c.channels;
    info.samplerate = c.rate;
    SNDFILE* in = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    // Keep values beyond full scale as they are in float files.
    sf_command(in, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_writef_double(in, samples.data(), static_cast<sf_count_t>(kFrames));
    sf_close(in);

    const ToolRun result = run({"process", file("in.wav"), file("out.wav"), "--low-freq", "300",
                                "--low-gain", "6", "--high-freq", "5000", "--high-gain", "-4.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    SF_INFO out{};
    const uint64_t checksum = sample_checksum(file("out.wav"), &out);
    EXPECT_EQ(out.format, c.format);
    EXPECT_EQ(out.frames, static_cast<sf_count_t>(kFrames));
    EXPECT_EQ(checksum, c.checksum) << std::hex << "0x" << checksum;
  }
}

}  // namespace
