// Headers that say what their audio does not bear out: a rate that is none, counts that disagree,
// SoX's placeholders for a length it could not know, and SoX's W64 written into a pipe. Each is
// read by name and through a pipe, the inputs past the 4 MiB a stream keeps.
#include <cstring>

#include "tool/tool_fixture.h"

namespace {

using namespace tool_test;

int shell(const std::string& command) {
  const int status = std::system(("bash -c 'set -o pipefail; " + command + "'").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_sox() { return shell("command -v sox > /dev/null") == 0; }

std::vector<char> bytes_of(const fs::path& path) {
  const std::string text = slurp(path);
  return {text.begin(), text.end()};
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

size_t find(const std::vector<char>& bytes, const char* id) {
  const auto at = std::search(bytes.begin(), bytes.end(), id, id + std::strlen(id));
  EXPECT_NE(at, bytes.end()) << id;
  return static_cast<size_t>(at - bytes.begin());
}

void put_big(char* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

class HeaderChecks : public ToolTest {
 protected:
  // IN by name, and through a pipe (`cat IN |`), into OUT.
  ToolRun by(bool pipe, const fs::path& in, const fs::path& out,
             const std::string& more = "") const {
    if (!pipe) {
      std::vector<std::string> args = {"process", in.string(), out.string()};
      if (!more.empty()) args.push_back(more);
      return run(args);
    }
    const std::string d = dir_.string();
    const int status =
        shell("cat " + in.string() + " | " SHELVING_EQ_TOOL " process - " + out.string() + " " +
              more + " > " + d + "/pipe-out 2> " + d + "/pipe-err");
    ToolRun result;
    result.status = status;
    result.out = slurp(file("pipe-out"));
    result.err = slurp(file("pipe-err"));
    fs::remove(file("pipe-out"));
    fs::remove(file("pipe-err"));
    return result;
  }
};

// 30 s of 16-bit stereo (5.3 MB): past what a stream keeps.
constexpr double kLongSeconds = 30.0;

// A rate of 0, a denormal, NaN or infinity is no rate, in every container whose header can say
// one: refused as such, by name and through a pipe (libsndfile would read AIFF's 0 and
// denormals as 1 Hz, NaN as 67108864 Hz, and refuse a whole 0 as "SF_INFO struct incomplete").
TEST_F(HeaderChecks, NoRateIsRefusedInEveryContainer) {
  struct Container {
    const char* name;
    int format;
    // Where the rate is, and how it is written: 10 bytes of AIFF's 80-bit float, 8 of CAF's
    // double, 4 of a whole number (little-endian in WAV and W64, big-endian in AU).
    std::function<size_t(const std::vector<char>&)> rate_at;
  };
  const Container containers[] = {
      {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
       [](const std::vector<char>& b) { return find(b, "COMM") + 16; }},
      {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16,
       [](const std::vector<char>& b) { return find(b, "desc") + 12; }},
      {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       [](const std::vector<char>& b) { return find(b, "fmt ") + 12; }},
      {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16,
       [](const std::vector<char>& b) { return find(b, "fmt ") + 28; }},
      {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, [](const std::vector<char>&) { return size_t{16}; }},
      {"sf", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16,
       [](const std::vector<char>&) { return size_t{4}; }},
  };
  struct Rate {
    const char* container;
    const char* what;
    std::vector<char> bytes;
    const char* says;
  };
  const auto double_bytes = [](double value) {
    uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    std::vector<char> bytes(8);
    put_big(bytes.data(), raw, 8);
    return bytes;
  };
  // IRCAM's float, little-endian (reversed below where the file's marker says big-endian).
  const auto float_bytes = [](float value) {
    uint32_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    std::vector<char> bytes(4);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(raw >> (8 * i));
    return bytes;
  };
  const Rate rates[] = {
      {"aiff", "0", std::vector<char>(10, 0), "0 Hz"},
      {"aiff", "a denormal", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "a denormal number"},
      {"aiff", "NaN", {'\x7f', '\xff', '\xc0', 0, 0, 0, 0, 0, 0, 0}, "NaN"},
      {"aiff", "infinity", {'\x7f', '\xff', '\x80', 0, 0, 0, 0, 0, 0, 0}, "infinity"},
      {"aiff", "-44100", {'\xc0', '\x0e', '\xac', '\x44', 0, 0, 0, 0, 0, 0}, "-44100 Hz"},
      {"caf", "0", double_bytes(0.0), "0 Hz"},
      {"caf", "a denormal", double_bytes(5e-324), "a denormal number"},
      {"caf", "NaN", double_bytes(std::nan("")), "NaN"},
      {"caf", "infinity", double_bytes(INFINITY), "infinity"},
      {"wav", "0", std::vector<char>(4, 0), "0 Hz"},
      {"w64", "0", std::vector<char>(4, 0), "0 Hz"},
      {"au", "0", std::vector<char>(4, 0), "0 Hz"},
      {"sf", "0", float_bytes(0.0f), "0 Hz"},
      {"sf", "a denormal", float_bytes(1e-40f), "a denormal number"},
      {"sf", "NaN", float_bytes(std::nanf("")), "NaN"},
      {"sf", "infinity", float_bytes(INFINITY), "infinity"},
  };
  for (const Container& c : containers) {
    const fs::path base = file(std::string("base.") + c.name);
    write_tones(base, c.format, 44100, {440, 660}, 0.3, kLongSeconds);
    const std::vector<char> good = bytes_of(base);
    for (const Rate& r : rates) {
      if (std::string(r.container) != c.name) continue;
      std::vector<char> bad = good;
      const bool reversed = std::string(c.name) == "sf" && good[2] % 2 == 0;
      const std::vector<char> rate =
          reversed ? std::vector<char>(r.bytes.rbegin(), r.bytes.rend()) : r.bytes;
      std::copy(rate.begin(), rate.end(), bad.begin() + static_cast<long>(c.rate_at(bad)));
      const fs::path in = file(std::string("bad.") + c.name);
      write_bytes(in, bad);
      for (const bool pipe : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " at " + r.what + (pipe ? ", piped" : ", by name"));
        const ToolRun result = by(pipe, in, file("out.wav"));
        expect_one_error(result, 1, std::string("no rate: its header says ") + r.says);
        EXPECT_FALSE(fs::exists(file("out.wav")));
      }
    }
  }
}

// An AIFF whose COMM promises twice the frames its SSND holds: the frames that are there, and one
// warning that gives both counts.
TEST_F(HeaderChecks, AiffCountsThatDisagreeAreSaidOnce) {
  write_tones(file("in.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3,
              kLongSeconds);
  const auto frames = static_cast<uint64_t>(kLongSeconds * 44100);
  std::vector<char> bytes = bytes_of(file("in.aiff"));
  put_big(bytes.data() + find(bytes, "COMM") + 10, 2 * frames, 4);
  write_bytes(file("comm.aiff"), bytes);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "piped" : "by name");
    const ToolRun result = by(pipe, file("comm.aiff"), file("out.wav"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("shelving-eq: warning: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("COMM says " + std::to_string(2 * frames) +
                              " frames (60.00 s), its sound data " + std::to_string(frames)),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_audio(file("out.wav")).info.frames, static_cast<sf_count_t>(frames));
  }
}

// SoX, writing into a pipe, gives the length it does not know as a placeholder: AIFF's saved to a
// file and read by name, WAV's of 24-bit stereo (rounded to whole frames) read as it streams.
// Nothing is missing, so nothing is said, and every frame is read.
TEST_F(HeaderChecks, SoxPlaceholdersAreNoShortfall) {
  if (!has_sox()) GTEST_SKIP() << "sox is not installed";
  const std::string d = dir_.string();
  struct Case {
    const char* what;
    std::string make;  // the input, into IN
    bool pipe;
    sf_count_t frames;
  };
  const Case cases[] = {
      {"AIFF placeholder, by name",
       "sox -V1 -n -r 44100 -c 2 -t aiff - synth 30 sine 440 vol 0.3 | cat > " + d + "/in", false,
       1323000},
      {"24-bit WAV placeholder, piped",
       "sox -V1 -n -b 24 -r 44100 -c 2 -t wav - synth 30 sine 440 vol 0.3 | cat > " + d + "/in",
       true, 1323000},
      {"16-bit WAV placeholder, piped",
       "sox -V1 -n -b 16 -r 44100 -c 2 -t wav - synth 30 sine 440 vol 0.3 | cat > " + d + "/in",
       true, 1323000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell(c.make), 0);
    const ToolRun result = by(c.pipe, file("in"), file("out.wav"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_audio(file("out.wav")).info.frames, c.frames);
  }
}

// A WAV stream of unknown length is read as RF64 would be; -v still names it WAV.
TEST_F(HeaderChecks, AStreamedWavIsNamedWav) {
  write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3,
              kLongSeconds);
  std::vector<char> bytes = bytes_of(file("in.wav"));
  std::memset(bytes.data() + find(bytes, "data") + 4, '\xff', 4);
  write_bytes(file("unknown.wav"), bytes);
  const ToolRun result = by(true, file("unknown.wav"), file("out.wav"), "-v");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("read standard input: WAV (Microsoft), Signed 16 bit PCM"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("RF64"), std::string::npos) << result.err;
  EXPECT_EQ(read_audio(file("out.wav")).info.frames, static_cast<sf_count_t>(kLongSeconds * 44100));
}

// SoX's W64 written into a pipe and saved: its header twice at the start and once more at the
// end, none of it audio. Read by name, redirected and through a pipe (5.3 MB: past what a stream
// keeps), it gives what SoX's W64 file gives, bit for bit.
TEST_F(HeaderChecks, SoxW64FromAPipeHoldsOnlyItsAudio) {
  if (!has_sox()) GTEST_SKIP() << "sox is not installed";
  const std::string d = dir_.string();
  // No dither, so that both runs of SoX make the same samples.
  const std::string synth = " synth 30 sine 440 vol 0.9";
  ASSERT_EQ(shell("sox -D -n -r 44100 -c 2 -b 16 -t w64 " + d + "/file.w64" + synth), 0);
  ASSERT_EQ(
      shell("sox -D -n -r 44100 -c 2 -b 16 -t w64 -" + synth + " | cat > " + d + "/piped.w64"), 0);
  ASSERT_GT(fs::file_size(file("piped.w64")), fs::file_size(file("file.w64")))
      << "SoX wrote no extra header: the case shows nothing";
  const ToolRun reference = run({"process", file("file.w64"), file("reference.wav")});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Audio want = read_audio(file("reference.wav"));
  ASSERT_EQ(want.info.frames, 1323000);
  const ToolRun named = run({"process", file("piped.w64"), file("named.wav")});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "");
  const ToolRun redirected =
      run({"process", "-", file("redirected.wav")}, {}, {}, file("piped.w64"));
  ASSERT_EQ(redirected.status, 0) << redirected.err;
  const ToolRun piped = by(true, file("piped.w64"), file("piped.wav"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  for (const char* out : {"named.wav", "redirected.wav", "piped.wav"}) {
    SCOPED_TRACE(out);
    const Audio got = read_audio(file(out));
    EXPECT_EQ(got.info.frames, want.info.frames);
    EXPECT_TRUE(got.samples == want.samples) << "the samples differ";
  }
}

}  // namespace

namespace {

// A FLAC whose STREAMINFO total is half its frames: libsndfile's decoder would stop at the total.
// Every frame is filtered, with one warning giving both counts, by name and through a pipe, and
// a WAV sent into a pipe is not sized by the total.
TEST_F(HeaderChecks, AFlacLongerThanItsTotalIsReadWhole) {
  constexpr sf_count_t kFrames = 44100 * 30;
  {
    // Noise, which FLAC hardly compresses: 5 MB, past what a stream keeps.
    SF_INFO info{};
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    info.channels = 2;
    info.samplerate = 44100;
    SNDFILE* out = sf_open(file("in.flac").c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    std::vector<short> noise(static_cast<size_t>(kFrames) * 2);
    uint32_t state = 12345;
    for (short& sample : noise) {
      state = state * 1664525u + 1013904223u;
      sample = static_cast<short>(static_cast<int32_t>(state >> 16) - 32768) / 4;
    }
    ASSERT_EQ(sf_writef_short(out, noise.data(), kFrames), kFrames);
    sf_close(out);
  }
  ASSERT_GT(fs::file_size(file("in.flac")), size_t{4} << 20);
  std::vector<char> bytes = bytes_of(file("in.flac"));
  ASSERT_EQ(std::string(bytes.data(), 4), "fLaC");
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = word << 8 | static_cast<unsigned char>(bytes[18 + i]);
  constexpr uint64_t kTotalMask = (uint64_t{1} << 36) - 1;
  ASSERT_EQ(word & kTotalMask, static_cast<uint64_t>(kFrames));
  put_big(bytes.data() + 18, (word & ~kTotalMask) | static_cast<uint64_t>(kFrames / 2), 8);
  write_bytes(file("half.flac"), bytes);

  const ToolRun reference = run({"process", file("in.flac"), file("reference.wav")});
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(reference.err, "") << "a true total is no warning";
  const Audio want = read_audio(file("reference.wav"));
  ASSERT_EQ(want.info.frames, kFrames);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "piped" : "by name");
    const ToolRun result = by(pipe, file("half.flac"), file("out.wav"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("shelving-eq: warning: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("holds more than its header says: " + std::to_string(kFrames) +
                              " frames (30.00 s) instead of " + std::to_string(kFrames / 2)),
              std::string::npos)
        << result.err;
    const Audio got = read_audio(file("out.wav"));
    EXPECT_EQ(got.info.frames, kFrames);
    EXPECT_TRUE(got.samples == want.samples) << "the samples differ";
  }
  const std::string d = dir_.string();
  ASSERT_EQ(shell(SHELVING_EQ_TOOL " process -q " + d + "/half.flac - | cat > " + d + "/sent.wav"),
            0);
  EXPECT_EQ(read_audio(file("sent.wav")).info.frames, kFrames);
}

}  // namespace
