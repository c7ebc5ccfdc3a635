// The shelving-eq tool, end to end: files made here go through the built executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/runner/module_host.h"

namespace {

using namespace tool_test;

// Designed response of the defaults (500 Hz -10 dB, 4000 Hz +2 dB) at 44100 Hz.
constexpr double kDefaultAt100Hz = -9.98;
// Lies between the two corners, so neither shelf shows its full gain here. Both shelves have to be
// right for a 1 kHz tone to match.
constexpr double kDefaultAt1kHz = -0.69;
constexpr double kDefaultAt15kHz = 2.00;

// Each case writes one second of a sine, runs it through the tool and compares the RMS of the
// second half of OUT with that of IN. The first half second is left out, so the filter's start-up
// does not count. The gain is taken against IN as read back from disk, so IN's own rounding is on
// both sides of the ratio.
TEST_F(ToolTest, SinesComeOutAtTheDesignedGainInEveryFormat) {
  struct Case {
    const char* what;
    int format;
    double freq_hz;
    double want_db;
  };
  const Case cases[] = {
      {"100 Hz, 16-bit WAV: the low shelf", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, kDefaultAt100Hz},
      {"15 kHz, 16-bit WAV: the high shelf", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 15000,
       kDefaultAt15kHz},
      {"100 Hz, float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100, kDefaultAt100Hz},
      {"15 kHz, 24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 15000, kDefaultAt15kHz},
      {"1 kHz, 16-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1000, kDefaultAt1kHz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // OUT's extension names IN's container.
    const int major = c.format & SF_FORMAT_TYPEMASK;
    // IN has no extension, so its name does not tell the container. OUT's extension does, and has
    // to agree with it.
    const fs::path in = file("in"), out = file(major == SF_FORMAT_FLAC   ? "out.flac"
                                               : major == SF_FORMAT_AIFF ? "out.aiff"
                                                                         : "out.wav");
    // Half amplitude leaves room for the boost: +2 dB makes 0.5 about 0.63, so nothing clips and
    // the measured gain is the filter's alone.
    write_tones(in, c.format, 44100, {c.freq_hz}, 0.5);
    const ToolRun result = run({"process", in, out});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Audio input = read_audio(in), output = read_audio(out);
    EXPECT_EQ(output.info.format, c.format) << "OUT keeps IN's format";
    // The filter must neither add a tail nor drop the last samples.
    EXPECT_EQ(output.info.frames, input.info.frames);
    EXPECT_NEAR(gain_db(input, output, 0), c.want_db, 0.05);
  }
}

// Gives the two channels different tones, or one of them silence, so that swapped channels, shared
// filter state or a leak from one side to the other shows as a wrong gain or as sound in the
// silent channel.
TEST_F(ToolTest, StereoKeepsItsChannelsApart) {
  struct Case {
    const char* what;
    double left_hz, right_hz;
  };
  const Case cases[] = {{"left silent, right 1 kHz", 0, 1000},
                        {"left 100 Hz, right silent", 100, 0},
                        {"left 100 Hz, right 15 kHz", 100, 15000}};
  // Any frequency other than 100 or 1000 falls through to the 15 kHz value. A new tone in the
  // cases needs its own branch here; 0 Hz never gets here, as silence is checked apart.
  auto want = [](double hz) {
    return hz == 100 ? kDefaultAt100Hz : hz == 1000 ? kDefaultAt1kHz : kDefaultAt15kHz;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = file("in.wav"), out = file("out.wav");
    write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {c.left_hz, c.right_hz}, 0.5);
    const ToolRun result = run({"process", in, out});
    ASSERT_EQ(result.status, 0) << result.err;
    const Audio input = read_audio(in), output = read_audio(out);
    ASSERT_EQ(output.info.channels, 2);
    const double freqs[] = {c.left_hz, c.right_hz};
    for (int channel = 0; channel < 2; ++channel) {
      SCOPED_TRACE(channel == 0 ? "left" : "right");
      // Silence has no gain to measure: both RMS values would be 0, and 0/0 gives NaN, which
      // EXPECT_NEAR fails. The peak over the whole channel is checked instead, from the first
      // frame on, and must be exactly zero.
      if (freqs[channel] == 0) {
        double peak = 0;
        for (size_t n = 0; n < static_cast<size_t>(output.info.frames); ++n)
          peak = std::max(peak, std::fabs(output.at(n, channel)));
        EXPECT_EQ(peak, 0.0) << "a silent channel stays silent";
      } else {
        EXPECT_NEAR(gain_db(input, output, channel), want(freqs[channel]), 0.05);
      }
    }
  }
}

// A tone far below 16-bit resolution must survive: the input is not cut to 16 bits.
TEST_F(ToolTest, TwentyFourBitInputKeepsItsResolution) {
  // The tone's peak is 100 steps of 24 bits. One 16-bit step is 256 of those, so the tone stays
  // below half a 16-bit step, and rounding to 16 bits anywhere on the way would turn it into
  // silence.
  const fs::path in = file("quiet.wav"), out = file("out.wav");
  const double lsb24 = 1.0 / (1 << 23);
  write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {997}, 100 * lsb24);
  // With both gains at 0 dB the filter should change nothing, so OUT can be compared with IN
  // sample by sample instead of by RMS.
  const ToolRun result = run({"process", in, out, "--low-gain", "0", "--high-gain", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Audio input = read_audio(in), output = read_audio(out);
  ASSERT_EQ(output.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // Must hold before the loop below, which indexes OUT's samples by IN's count.
  ASSERT_EQ(output.samples.size(), input.samples.size());
  double worst = 0, peak = 0;
  for (size_t i = 0; i < input.samples.size(); ++i) {
    worst = std::max(worst, std::fabs(output.samples[i] - input.samples[i]));
    peak = std::max(peak, std::fabs(output.samples[i]));
  }
  // Keeps the comparison from passing on silence: IN and OUT must really carry the tone, close to
  // its peak of 100 steps.
  EXPECT_GT(peak, 90 * lsb24);
  EXPECT_LE(worst, lsb24) << "both stages at 0 dB pass the samples through, to the last bit";
}

// The filter state carries across processing calls and file chunks, so the host's block size,
// odd ones included, cannot change a single output sample.
TEST_F(ToolTest, BlockSizeDoesNotChangeTheResult) {
  // Two seconds of stereo at 44100 Hz are 176400 samples, so even the largest block, 128000 words,
  // does not take the file in one go. The sizes 3, 2047 and 65537 are odd and do not hold a whole
  // number of stereo frames.
  const fs::path in = file("in.wav");
  write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, {300, 9000}, 0.3, 2.0);
  // The reference is made without --block-words, at the tool's default, so the sizes below are
  // held against what a plain run writes.
  ASSERT_EQ(run({"process", in, file("reference.wav")}).status, 0);
  const std::string reference = slurp(file("reference.wav"));
  for (const char* words : {"2", "3", "2047", "65537", "128000"}) {
    SCOPED_TRACE(words);
    const ToolRun result = run({"process", in, file("out.wav"), "--block-words", words});
    ASSERT_EQ(result.status, 0) << result.err;
    // Compares the whole files, headers included. EXPECT_TRUE on the comparison keeps a mismatch
    // from printing half a megabyte of binary data, as EXPECT_EQ would.
    EXPECT_TRUE(slurp(file("out.wav")) == reference);
  }
}

// Loud noise in 16-bit samples, with runs at both extremes that the filter overshoots.
std::vector<int16_t> loud_pcm16(size_t count) {
  std::vector<int16_t> pcm(count);
  // A fixed seed: each call with the same count gives the same samples, so a failure can be
  // repeated. The unsigned arithmetic below wraps modulo 2^32 by definition.
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // The first 100 of every 700 samples are a run at one extreme, and the extremes alternate:
    // samples 0 to 99 are INT16_MIN, 700 to 799 INT16_MAX, 1400 to 1499 INT16_MIN again. The rest
    // is noise from the generator's upper 16 bits. In stereo the count covers both channels, so a
    // run lasts 50 frames.
    pcm[i] = (i / 100) % 7 == 0 ? ((i / 700) % 2 ? INT16_MAX : INT16_MIN)
                                : static_cast<int16_t>(state >> 16);
  }
  return pcm;
}

// Writes the samples as they are, without the way through double that write_tones takes, so the
// test knows the exact integers in the file. The size of pcm must be a multiple of channels. A
// failed ASSERT leaves this function but not the test that called it.
void write_pcm16(const fs::path& path, int format, int channels, int rate,
                 const std::vector<int16_t>& pcm) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(pcm.size() / static_cast<size_t>(channels));
  ASSERT_EQ(sf_writef_short(file, pcm.data(), frames), frames);
  sf_close(file);
}

// 16-bit files go through one filter instance: OUT must hold what one host sample of the PCM at
// volume 256 gives, in the host's 2048-word blocks, rounded half up to OUT's depth and clipped,
// across the tool's file chunks.
TEST_F(ToolTest, SixteenBitFilesComeOutAsOneSampleAtVolume256) {
  // Each case is computed twice: by the tool, and here by driving the module directly with the
  // same samples, gains and block size. The second result is then rounded and clipped by the
  // test's own arithmetic and must equal OUT in every sample.
  struct Case {
    const char* what;
    int format;
    int channels;
    const char* out_format;  // null: IN's
    int out_bits;
    float gain_db;  // on both shelves; NaN: the defaults
    size_t block_words;
  };
  const Case cases[] = {
      {"stereo WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, nullptr, 16, NAN, 2048},
      {"mono FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, nullptr, 16, NAN, 2048},
      {"stereo WAV into 24 bits: the mix words themselves", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
       "pcm24", 24, NAN, 2048},
      {"mono WAV, gains up, odd block", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, nullptr, 16, 12.0f,
       777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kRate = 44100;
    constexpr size_t kFrames = 150000;  // more than two of the tool's file chunks
    const auto channels = static_cast<size_t>(c.channels);
    const std::vector<int16_t> pcm = loud_pcm16(kFrames * channels);
    const fs::path in = file("in"),
                   out = file((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "out.flac"
                                                                                : "out.wav");
    write_pcm16(in, c.format, c.channels, kRate, pcm);
    std::vector<std::string> args{"process", in, out, "--block-words",
                                  std::to_string(c.block_words)};
    if (c.out_format != nullptr) args.insert(args.end(), {"--format", c.out_format});
    shelving_eq_tool::Settings settings;
    // NaN stands for "leave the defaults" and equals nothing, itself included, so only isnan can
    // find it. When a gain is given, it has to go both to the command line and to settings, or the
    // two sides would filter differently.
    if (!std::isnan(c.gain_db)) {
      args.insert(args.end(), {"--low-gain", std::to_string(c.gain_db), "--high-gain",
                               std::to_string(c.gain_db)});
      settings.values[kTokenLowGain] = c.gain_db;
      settings.values[kTokenHighGain] = c.gain_db;
    }
    const ToolRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    // The same through the module here, as a host mixes one sample.
    std::vector<int32_t> words(pcm.size(), 0);
    {
      using namespace shelving_eq_tool;
      // The driver is built on the module and the instance on the driver. At the end of the block
      // they are destroyed in reverse order, so the module outlives what uses it.
      const Module module(built_module_path());
      const Driver driver(module, kRate);
      FilterInstance instance(driver);
      apply_settings(instance, settings, nullptr);
      ZaxPcmSource source{
          pcm.data(), static_cast<uint32_t>(kFrames), static_cast<uint32_t>(c.channels), 0, 256,
          256};
      // process returns how many words it made, and the next call goes on from there with the same
      // source and instance, so position and filter state carry over. The last block is cut to
      // what is left: 150000 mono words in blocks of 777 are 193 full blocks and one of 39. The
      // loop relies on each call making progress.
      for (size_t done = 0; done < words.size();)
        done += instance.process(source, words.data() + done,
                                 std::min(c.block_words, words.size() - done), c.channels == 2);
    }
    std::vector<int32_t> want(words.size());
    uint64_t clipped = 0;
    // The mix words are at 24-bit scale. For 16-bit output the shift is 8 and half is 128; for
    // 24-bit output both are 0 and the words pass unrounded.
    const int shift = 24 - c.out_bits;
    const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
    const int64_t top = (int64_t{1} << (c.out_bits - 1)) - 1;
    for (size_t i = 0; i < words.size(); ++i) {
      // Adding half before an arithmetic shift rounds ties upward: word 384 (1.5 steps of 16 bits)
      // gives 512 >> 8 = 2, and -384 gives -256 >> 8 = -1. The sum is made in 64 bits, so a word
      // near the 32-bit limit cannot overflow.
      const int64_t value = (int64_t{words[i]} + half) >> shift;
      // Counted after rounding, as rounding alone can push a word over the top: 8388600 is below
      // 24-bit full scale, but (8388600 + 128) >> 8 is 32768, one above 32767, so it counts as
      // clipped and is stored as 32767.
      clipped += value > top || value < -top - 1;
      want[i] = static_cast<int32_t>(std::clamp(value, -top - 1, top));
    }
    // Makes sure that the input really drives the filter past full scale. Without that, the
    // clamping and the count would go untested.
    EXPECT_GT(clipped, 0u);
    // The text around the number anchors it, so that a count of 12 is not found inside 112.
    EXPECT_NE(result.out.find("; " + std::to_string(clipped) + " of "), std::string::npos)
        << result.out;

    SF_INFO info{};
    SNDFILE* written = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(written, nullptr);
    std::vector<int32_t> got(want.size() + 1);
    EXPECT_EQ(sf_readf_int(written, got.data(), static_cast<sf_count_t>(kFrames + 1)),
              static_cast<sf_count_t>(kFrames));
    sf_close(written);
    got.pop_back();
    // libsndfile returns integer samples aligned to the top of 32 bits. The shift brings them back
    // to OUT's own scale: a 16-bit sample of 1 is read as 65536 and becomes 1 again after the
    // shift by 16.
    for (int32_t& sample : got) sample >>= 32 - c.out_bits;
    EXPECT_TRUE(got == want) << "OUT differs from the one-sample result";
  }
}

// A write that fails halfway (here: past a file size limit) must stop the reading and filtering
// too, report the write, and leave neither a temporary file nor a changed OUT.
TEST_F(ToolTest, AFailedWriteMidwayStopsTheRunAndKeepsOut) {
  // Both input depths are tried, since 16-bit files go through one filter instance. Either way,
  // the failure must be reported once, although reading and filtering are still under way when the
  // write stops.
  struct Case {
    const char* what;
    int format;
  };
  const Case cases[] = {{"16-bit input", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                        {"24-bit input", SF_FORMAT_WAV | SF_FORMAT_PCM_24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory, so each starts with an empty one. Otherwise the listings and
    // OUT's earlier content would depend on the case before.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Thirty seconds of stereo take about 5.3 MB in 16 bits and 7.9 MB in 24 bits, well past the 1
    // MiB limit set below, so the write fails with much of the input still to come.
    write_tones(file("in.wav"), c.format, 44100, {440, 660}, 0.5, 30.0);
    std::ofstream(file("out.wav")) << "the earlier result\n";
    const std::set<std::string> before = listing();
    const ToolRun result = run({"process", file("in.wav"), file("out.wav")}, {}, [] {
      std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a signal
      // Set in the child between fork and execv. Both the resource limit and the ignored signal
      // survive execv, so they hold for the tool while the test process keeps its own.
      const rlimit limit{1 << 20, 1 << 20};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_NE(
        result.err.find("cannot write " + file("out.wav").string() + ": " + std::strerror(EFBIG)),
        std::string::npos)
        << result.err;
    // Can be compared directly because run has already removed the files that held the tool's
    // stdout and stderr.
    EXPECT_EQ(listing(), before) << "no temporary file left";
    EXPECT_EQ(slurp(file("out.wav")), "the earlier result\n");
  }
}

// Only a frequency above half the file's rate is clamped (the file's rate is not known when the
// command line is read), and said so; a value out of range at any rate is a parse error.
TEST_F(ToolTest, ClampedValuesAreReported) {
  // At 44100 Hz half the rate is 22050 Hz, so 30000 is the one value that gets clamped. A high
  // gain of 20 is the very end of its range and must pass without a word.
  const fs::path in = file("in.wav"), out = file("out.wav");
  write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {1000}, 0.25, 0.2);
  const ToolRun result =
      run({"process", in, out, "--low-freq", "30000", "--high-gain", "20", "--low-gain", "-3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("--low-freq 30000 clamped to 22050 Hz"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("gain"), std::string::npos) << "in range: not reported";
  EXPECT_NE(result.out.find(
                "low 22050 Hz: at or above half the rate, flat at -3 dB, high 4000 Hz +20 dB"),
            std::string::npos)
      << result.out;
}

// Runs one loud tone twice: into 16 bits, where the overshoot must stop at full scale and be
// counted, and into floating point, where it must be kept. At 0.99 amplitude and +2 dB the peak
// comes to about 1.25.
TEST_F(ToolTest, ClippingIsCountedAndLimitedNotWrapped) {
  const fs::path in = file("loud.wav");
  write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {15000}, 0.99, 0.5);

  const ToolRun clipped = run({"process", in, file("clipped.wav")});
  ASSERT_EQ(clipped.status, 0) << clipped.err;
  EXPECT_NE(clipped.out.find("samples clipped"), std::string::npos) << clipped.out;
  const Audio limited = read_audio(file("clipped.wav"));
  double low = 0, high = 0;
  for (double s : limited.samples) low = std::min(low, s), high = std::max(high, s);
  // The largest 16-bit sample reads back as 32767/32768, the smallest as exactly -1. Both ends are
  // reached because the tone overshoots in both directions.
  EXPECT_EQ(high, 32767.0 / 32768.0);
  EXPECT_EQ(low, -1.0);

  const ToolRun kept = run({"process", in, file("kept.wav"), "--format", "float"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("beyond full scale, kept as floating point"), std::string::npos)
      << kept.out;
  const Audio floats = read_audio(file("kept.wav"));
  EXPECT_EQ(floats.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // Reused from the 16-bit part, so it has to start again from zero.
  high = 0;
  for (double s : floats.samples) high = std::max(high, s);
  // The expected peak is 0.99 * 10^(2/20), about 1.246. At 44100 Hz a 15 kHz tone is sampled at
  // 147 different phases, so some samples land very near the crest and 0.02 is room enough.
  EXPECT_NEAR(high, 0.99 * std::pow(10.0, kDefaultAt15kHz / 20), 0.02);
}

TEST_F(ToolTest, FormatOptionChangesTheOutputFormat) {
  const fs::path in = file("in.wav");
  write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {1000}, 0.25, 0.2);
  struct Case {
    const char* out;
    const char* format;
    int want;
  };
  // The three forms of the option: a container alone keeps IN's 16-bit encoding, an encoding alone
  // keeps IN's WAV container, and "container:encoding" sets both. Where the container changes,
  // OUT's name has no extension that could contradict it.
  const Case cases[] = {{"out", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                        {"out.wav", "pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                        {"out", "aiff:float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const ToolRun result = run({"process", in, file(c.out), "--format", c.format});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_audio(file(c.out)).info.format, c.want);
    // Two cases write to "out"; removing it makes each start without an earlier OUT.
    fs::remove(file(c.out));
  }
}

TEST_F(ToolTest, ErrorsSayWhyAndLeaveNoOutput) {
  struct Case {
    const char* what;
    // Makes the files; returns the arguments after "process".
    std::function<std::vector<std::string>(const ToolTest&)> setup;
    const char* says;
    // 2 where the command line itself is at fault (the same file twice, a bad option value), 1
    // where the arguments are fine but a file cannot be read or written.
    int status;
  };
  // Makes a short valid IN and returns its path, so that it can stand directly in an argument
  // list. With a good IN, the error must come from what the case is about.
  const auto tone = [](const ToolTest& t, const char* name) {
    write_tones(t.file(name), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {1000}, 0.25, 0.1);
    return t.file(name).string();
  };
  const Case cases[] = {
      {"missing input",
       [](const ToolTest& t) {
         return std::vector<std::string>{t.file("none.wav"), t.file("out.wav")};
       },
       "No such file", 1},
      {"input that is no audio file",
       [](const ToolTest& t) {
         std::ofstream(t.file("text.wav")) << "not audio\n";
         return std::vector<std::string>{t.file("text.wav"), t.file("out.wav")};
       },
       "cannot read", 1},
      {"OUT equal to IN",
       [&](const ToolTest& t) {
         return std::vector<std::string>{tone(t, "in.wav"), t.file("in.wav")};
       },
       "same file", 2},
      {"OUT equal to IN through another path",
       [&](const ToolTest& t) {
         // The same file spelled differently: comparing the two arguments as text would not find
         // it.
         return std::vector<std::string>{tone(t, "in.wav"), (t.dir_ / "." / "in.wav").string()};
       },
       "same file", 2},
      {"OUT a hard link to IN",
       [&](const ToolTest& t) {
         const std::string in = tone(t, "in.wav");
         // A hard link has a path of its own that resolves to nothing else, so even comparing
         // resolved paths would miss it. What the two names share is the file's identity, its
         // device and inode.
         fs::create_hard_link(in, t.file("link.wav"));
         return std::vector<std::string>{in, t.file("link.wav")};
       },
       "same file", 2},
      {"OUT in a missing directory",
       [&](const ToolTest& t) {
         return std::vector<std::string>{tone(t, "in.wav"), t.file("missing/out.wav")};
       },
       "cannot write", 1},
      {"OUT a directory",
       [&](const ToolTest& t) {
         fs::create_directory(t.file("out.wav"));
         return std::vector<std::string>{tone(t, "in.wav"), t.file("out.wav")};
       },
       "is a directory", 1},
      {"unknown --format",
       [&](const ToolTest& t) {
         return std::vector<std::string>{tone(t, "in.wav"), t.file("out.wav"), "--format", "mp9"};
       },
       "\"mp9\" is not a container or an encoding", 2},
      {"a gain that is no number",
       [&](const ToolTest& t) {
         return std::vector<std::string>{tone(t, "in.wav"), t.file("out.wav"), "--low-gain",
                                         "loud"};
       },
       "--low-gain", 2},
      {"block size beyond the host's scratch",
       [&](const ToolTest& t) {
         return std::vector<std::string>{tone(t, "in.wav"), t.file("out.wav"), "--block-words",
                                         "200000"};
       },
       "--block-words", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::vector<std::string> args = c.setup(*this);
    // Taken after setup, so the files and folders a case makes on purpose are in it and any
    // difference is the tool's doing.
    const std::set<std::string> before = listing();
    // Here args[0] is IN; once "process" is put in front, IN is args[1], which the check at the
    // end reads. The text stays empty where IN does not exist, and that check is then skipped.
    const std::string in_before = fs::exists(args[0]) ? slurp(args[0]) : "";
    args.insert(args.begin(), "process");
    const ToolRun result = run(args);
    expect_one_error(result, c.status, c.says);
    EXPECT_EQ(listing(), before) << "no OUT, no temporary file";
    if (!in_before.empty()) {
      EXPECT_EQ(slurp(args[1]), in_before) << "IN untouched";
    }
  }
}

// Unlike the cases above, OUT already exists here and the run fails on IN. The earlier result must
// stay as it was, so OUT may not be truncated before IN has proved readable.
TEST_F(ToolTest, AFailedRunKeepsAnExistingOut) {
  std::ofstream(file("text.wav")) << "not audio\n";
  std::ofstream(file("out.wav")) << "the earlier result\n";
  const ToolRun result = run({"process", file("text.wav"), file("out.wav")});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(slurp(file("out.wav")), "the earlier result\n");
}

TEST_F(ToolTest, ResponsePlotsAreValidPngAndSvg) {
  const ToolRun png = run({"response", "--plot", file("r.png")});
  ASSERT_EQ(png.status, 0) << png.err;
  // The eight-byte signature every PNG starts with. The image data behind it is not decoded.
  EXPECT_EQ(slurp(file("r.png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  const ToolRun svg = run({"response", "--rate", "48000", "--plot", file("r.svg")});
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string text = slurp(file("r.svg"));
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("<svg"), std::string::npos);
  // The closing tag shows that the file was written to its end and not cut off.
  EXPECT_NE(text.find("</svg>"), std::string::npos);

  const ToolRun jpeg = run({"response", "--plot", file("r.jpg")});
  EXPECT_NE(jpeg.status, 0);
  EXPECT_NE(jpeg.err.find(".png or .svg"), std::string::npos) << jpeg.err;
  // A refused extension must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(file("r.jpg")));
}

TEST_F(ToolTest, ResponseTableAndCsvShowTheShelves) {
  // At its corner a shelf has half its gain in dB: -10 gives -5 at 500 Hz, and +2 gives +1 at 4000
  // Hz. At 0 Hz only the low shelf acts, at half the rate only the high one.
  const ToolRun result = run({"response", "--csv", file("r.csv")});
  ASSERT_EQ(result.status, 0) << result.err;
  // measured, then designed
  for (const char* row : {"0 Hz                        -10.00 dB  -10.00 dB",
                          "500 Hz (low corner)          -5.00 dB   -5.00 dB",
                          "4000 Hz (high corner)        +1.00 dB   +1.00 dB",
                          "22050 Hz (half rate)         +2.00 dB   +2.00 dB"})
    EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n" << result.out;
  std::ifstream csv(file("r.csv"));
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header, "frequency_hz,both_db,low_stage_db,high_stage_db,designed_db");
  size_t rows = 0;
  double worst = 0;
  for (std::string line; std::getline(csv, line); ++rows) {
    double f, both, low, high, designed;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &f, &both, &low, &high, &designed),
              5)
        << line;
    worst = std::max(worst, std::fabs(both - designed));
    // The stages run one after the other, so their gains multiply and their dB values add.
    EXPECT_NEAR(both, low + high, 0.01) << "the stages add up in dB, at " << f << " Hz";
  }
  // Without this, a file with just a header would pass: the loop would check nothing and worst
  // would stay 0.
  EXPECT_GT(rows, 100u);
  EXPECT_LT(worst, 0.01) << "the module follows its design";
}

// Below 8000 Hz the module keeps its default HighFreq above half the rate; at 1000 Hz both
// corners are at or past it. Both are said, not hidden.
TEST_F(ToolTest, LowRatesAreFlagged) {
  // Both rates put the high corner above half the rate. This is a warning and not an error, so the
  // status stays 0 while stderr names the corner and the limit.
  struct Case {
    const char* rate;
    const char* says;
  };
  const Case cases[] = {
      {"6000", "ShelvingEQ HighFreq is 4000 Hz, above half the rate (3000 Hz)"},
      {"1000", "ShelvingEQ HighFreq is 4000 Hz, above half the rate (500 Hz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const ToolRun result = run({"response", "--rate", c.rate});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  const ToolRun fine = run({"response", "--rate", "8000"});
  EXPECT_EQ(fine.err, "") << "a corner at exactly half the rate is allowed";
  // A corner at or past half the rate is held at its limit (flat), and the design shown agrees:
  // at 8000 Hz the high shelf is at 0 dB, at 1000 Hz both stages leave the low shelf's -10 dB.
  for (const char* row : {"4000 Hz (high corner)        +0.00 dB   +0.00 dB",
                          "4000 Hz (half rate)          +0.00 dB   +0.00 dB"})
    EXPECT_NE(fine.out.find(row), std::string::npos) << row << "\n" << fine.out;
  // Here the low corner is itself half the rate, so the table shows 500 Hz twice. The row at the
  // corner reads the full -10 dB and not the -5 dB seen at 44100 Hz.
  const ToolRun slow = run({"response", "--rate", "1000"});
  for (const char* row : {"500 Hz (low corner)         -10.00 dB  -10.00 dB",
                          "500 Hz (half rate)          -10.00 dB  -10.00 dB"})
    EXPECT_NE(slow.out.find(row), std::string::npos) << row << "\n" << slow.out;

  // The same warning has to come from process, where the rate is read from the file and not from
  // an option.
  write_tones(file("low.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6000, {440}, 0.25, 0.2);
  const ToolRun processed = run({"process", file("low.wav"), file("out.wav")});
  EXPECT_EQ(processed.status, 0) << processed.err;
  EXPECT_NE(processed.err.find("above half the rate"), std::string::npos) << processed.err;
}

TEST_F(ToolTest, InfoListsBothInterfacesAndTheParameters) {
  // The upper bound of the two frequencies follows from the rate: 48000 Hz gives 24000 Hz. The
  // lines are matched with their spacing, so a change of column widths has to be made here too.
  const ToolRun result = run({"info", "--rate", "48000"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* line : {
           "Provider: ShelvingEQ Filter, version 0x100",
           "Interface \"ZAX pipeline filter\" (11 entries)",
           "Interface \"Pipeline filter sample services\" (13 entries)",
           "preference  ShelvingEQ HighGain             3                   float",
           "ShelvingEQ LowFreq     0      500 Hz      20 .. 24000 Hz",
           "ShelvingEQ LowGain     1      -10 dB      -20 .. 20 dB",
           "ShelvingEQ HighFreq    2      4000 Hz     20 .. 24000 Hz",
           "ShelvingEQ HighGain    3      2 dB        -20 .. 20 dB",
       })
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;

  // A path given to info is the module to load in place of the built one; a missing one must end
  // in a single line.
  const ToolRun missing = run({"info", file("nothing.so")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot load the module"), std::string::npos) << missing.err;
  EXPECT_EQ(line_count(missing.err), 1u) << missing.err;
}

TEST_F(ToolTest, DemoNeedsNothingAndShowsWhatTheFilterDid) {
  // Without an argument, demo makes its folder in the current directory, so the run starts in the
  // test's own. TearDown then removes what it made.
  const ToolRun first = run({"demo"}, dir_);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path made = file("shelving-eq-demo-1");
  for (const char* name : {"input.wav", "output.wav", "response.png"})
    EXPECT_TRUE(fs::is_regular_file(made / name)) << name;
  EXPECT_EQ(read_audio(made / "output.wav").info.frames,
            read_audio(made / "input.wav").info.frames);
  EXPECT_NE(first.out.find("tone Hz   measured   designed"), std::string::npos) << first.out;
  // Measured and designed agree on the value of kDefaultAt100Hz.
  EXPECT_NE(first.out.find("     100    -9.98 dB   -9.98 dB"), std::string::npos) << first.out;

  const ToolRun second = run({"demo"}, dir_);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(fs::is_directory(file("shelving-eq-demo-2"))) << "a new folder each time";

  // Neither "mine" nor "deeper" exists, so the missing parent has to be made as well.
  const ToolRun chosen = run({"demo", file("mine/deeper")});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_TRUE(fs::is_regular_file(file("mine/deeper/response.png")));
}

TEST_F(ToolTest, EverySubcommandHasHelp) {
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const ToolRun result = help(command);
    EXPECT_EQ(result.status, 0);
    // For the tool itself the command is empty, and the text looked for ends in the space after
    // the tool's name.
    EXPECT_NE(result.out.find("Usage: shelving-eq " + std::string(command)), std::string::npos)
        << result.out;
  }
  // A call without arguments is a usage error: one line on stderr and status 2, where asking for
  // --help gives status 0.
  const ToolRun none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(line_count(none.err), 1u) << none.err;
}

// --- The library's conversions ----------------------------------------------------------------

TEST(ToolFormats, ResolveFormat) {
  using shelving_eq_tool::resolve_format;
  constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // A single word replaces either the container or the encoding and the input supplies the other,
  // adapted where the new container cannot hold it. Case does not matter, as "WAV:Float" shows. 0
  // can mean "refused" because every real format has its container bits set.
  struct Case {
    const char* wanted;
    int input;
    int want;  // 0: refused
  };
  const Case cases[] = {
      {"flac", kWav16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"flac", kWavFloat, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},  // FLAC has no float: keep 24 bits
      {"ogg", kWav16, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"pcm24", kWav16, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"WAV:Float", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, kWavFloat},
      {"pcm8", kWav16, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},  // WAV's 8-bit samples are unsigned
      {"aiff:pcm8", kWav16, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
      {"flac:float", kWav16, 0},
      {"wav:flac", kWav16, 0},
      {"mp9", kWav16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    if (c.want == 0)
      EXPECT_THROW(resolve_format(c.wanted, c.input), shelving_eq_tool::UsageError);
    else
      EXPECT_EQ(resolve_format(c.wanted, c.input), c.want);
  }
}

// Samples are scaled by 2^23, rounded and held between -8388608 and 8388607.
TEST(ToolFormats, To24BitRoundsAndLimits) {
  using shelving_eq_tool::to_24_bit;
  EXPECT_EQ(to_24_bit(0.5), 1 << 22);
  EXPECT_EQ(to_24_bit(1.0 / (1 << 15)), 256) << "16-bit samples map exactly";
  EXPECT_EQ(to_24_bit(1.5 / (1 << 23)), 2) << "ties to even";
  // Scales to 8388608, one more than 24 signed bits can hold, so it is held at the largest value.
  // The negative end is exact: -1.0 needs no limiting.
  EXPECT_EQ(to_24_bit(1.0), (1 << 23) - 1);
  EXPECT_EQ(to_24_bit(-1.0), -(1 << 23));
  EXPECT_EQ(to_24_bit(-7.0), -(1 << 23));
  // NaN compares false with everything, so it has no natural side to be limited to. The result is
  // fixed here as the lowest value.
  EXPECT_EQ(to_24_bit(NAN), -(1 << 23));
}

}  // namespace
