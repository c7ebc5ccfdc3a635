// What the tool's end-to-end tests share: a temporary directory of their own, the built tool run
// in a child process, and audio files made and read back through libsndfile.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_size.h"
#include "tools/shelving-eq/audio/stream_spool.h"

namespace tool_test {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline size_t line_count(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// A run that stopped with one error line of the tool's own, naming what `says` holds, and
// printed nothing on standard output.
inline void expect_one_error(const ToolRun& result, int status, const std::string& says) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(line_count(result.err), 1u) << result.err;
  EXPECT_EQ(result.err.rfind("shelving-eq: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
}

struct Audio {
  SF_INFO info{};
  std::vector<double> samples;  // interleaved
  double at(size_t frame, int channel) const {
    return samples[frame * static_cast<size_t>(info.channels) + static_cast<size_t>(channel)];
  }
};

// A line of bash with the tool as $TOOL, its status; pipelines fail where any part does.
inline int bash(const std::string& command) {
  const std::string line =
      "TOOL='" + std::string(SHELVING_EQ_TOOL) + "' bash -c 'set -o pipefail; " + command + "'";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<char> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_bytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Audio read_audio(const fs::path& path) {
  Audio audio;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return audio;
  // A stream's length may be unknown to its header (FLAC written into a pipe): read to the end.
  const auto channels = static_cast<size_t>(audio.info.channels);
  std::vector<double> chunk(65536 * channels);
  for (sf_count_t got; (got = sf_readf_double(file, chunk.data(), 65536)) > 0;)
    audio.samples.insert(audio.samples.end(), chunk.begin(),
                         chunk.begin() + got * static_cast<sf_count_t>(channels));
  audio.info.frames = static_cast<sf_count_t>(audio.samples.size() / channels);
  sf_close(file);
  return audio;
}

// A sine per channel (0 Hz: silence) at the given amplitude.
inline void write_tones(const fs::path& path, int format, int rate, std::vector<double> freqs_hz,
                        double amplitude, double seconds = 1.0) {
  SF_INFO info{};
  info.format = format;
  info.channels = static_cast<int>(freqs_hz.size());
  info.samplerate = rate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<double> samples(frames * freqs_hz.size());
  for (size_t n = 0; n < frames; ++n)
    for (size_t c = 0; c < freqs_hz.size(); ++c)
      samples[n * freqs_hz.size() + c] =
          freqs_hz[c] == 0.0 ? 0.0
                             : amplitude * std::sin(2 * std::numbers::pi * freqs_hz[c] *
                                                    static_cast<double>(n) / rate);
  // In pieces: libvorbis's encoder crashes on one write of a minute.
  constexpr size_t kPiece = 65536;
  for (size_t n = 0; n < frames; n += kPiece)
    sf_writef_double(file, samples.data() + n * freqs_hz.size(),
                     static_cast<sf_count_t>(std::min(kPiece, frames - n)));
  sf_close(file);
}

// RMS over the second half, where a tone through the filter has settled.
inline double settled_rms(const Audio& audio, int channel) {
  const auto frames = static_cast<size_t>(audio.info.frames);
  double sum = 0;
  for (size_t n = frames / 2; n < frames; ++n) sum += audio.at(n, channel) * audio.at(n, channel);
  return std::sqrt(sum / static_cast<double>(frames - frames / 2));
}

inline double gain_db(const Audio& in, const Audio& out, int channel) {
  return 20 * std::log10(settled_rms(out, channel) / settled_rms(in, channel));
}

// The unnamed files (O_TMPFILE) that any process holds open in folder, each once: what the tool
// writes there before it gives them names.
inline std::set<std::string> unnamed_files_in(const fs::path& folder) {
  std::set<std::string> found;
  const std::string prefix = folder.string() + "/#";
  const std::string suffix = " (deleted)";
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string pid = process->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;  // a process that ends meanwhile
    for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
         fd.increment(gone)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(fd->path(), unreadable).string();
      if (!unreadable && target.rfind(prefix, 0) == 0 && target.size() > suffix.size() &&
          target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.insert(target);
    }
  }
  return found;
}

// Whether the tool reads a stream of this format as it arrives, walking its header (samples in
// the containers it knows the chunks of), rather than copying it whole into a file first.
inline bool read_as_it_arrives(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return shelving_eq_tool::decodes_as_it_arrives(format) &&
         (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
          major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
          major == SF_FORMAT_CAF);
}

// The least a long input of `full` bytes takes in a reduced build: a stream read as it arrives
// must pass the 4 MiB the tool keeps of it, so it keeps its full size; one copied whole passes
// the 1 MiB pieces it is copied in and the 64 KiB blocks it is taken in at 2 MiB.
inline uintmax_t long_input_bytes(int format, uintmax_t full) {
  return read_as_it_arrives(format) ? full : scaled_test_size(full, uintmax_t{2} << 20);
}

// Writes path through write(seconds) once, at least least_seconds long and `bytes` on disk: two
// seconds of it first say how many bytes a second takes (under an emulator, encoding a case's
// input is most of the case). False where it is not written or stays short.
inline bool write_long_input(const fs::path& path, uintmax_t bytes, double least_seconds,
                             const std::function<void(double seconds)>& write) {
  write(2.0);
  if (!fs::exists(path)) return false;
  const double per_second = static_cast<double>(fs::file_size(path)) / 2.0;
  double seconds = std::max(least_seconds, 1.1 * static_cast<double>(bytes) / per_second);
  for (int attempt = 0; attempt < 3; ++attempt) {
    write(seconds);
    if (!fs::exists(path)) return false;
    const uintmax_t size = fs::file_size(path);
    if (size >= bytes) return true;
    seconds *= 1.1 * static_cast<double>(bytes) / static_cast<double>(size);
  }
  return false;
}

// The tool itself ("") and each of its subcommands.
inline constexpr const char* kCommands[] = {"", "process", "response", "info", "demo"};

class ToolTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "shelving-eq-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name) const { return dir_ / name; }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  // "--help" of a subcommand, or of the tool itself for "".
  ToolRun help(const std::string& command) const {
    std::vector<std::string> args;
    if (!command.empty()) args.push_back(command);
    args.push_back("--help");
    return run(args);
  }

  // in_child runs in the child before the tool starts, e.g. to set a limit. stdin, when given,
  // is the file the tool reads as its standard input.
  ToolRun run(const std::vector<std::string>& args, const fs::path& cwd = {},
              const std::function<void()>& in_child = {}, const fs::path& stdin_path = {}) const {
    return finish(start(args, cwd, in_child, stdin_path));
  }

  // The tool started in a child process; finish waits for it. Its stdout and stderr go to files
  // in the test's directory whose names start with ".run-".
  pid_t start(const std::vector<std::string>& args, const fs::path& cwd = {},
              const std::function<void()>& in_child = {}, const fs::path& stdin_path = {}) const {
    const fs::path out_path = dir_ / ".run-stdout";
    const fs::path err_path = dir_ / ".run-stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      if (in_child) in_child();
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (!stdin_path.empty()) {
        const int in = open(stdin_path.c_str(), O_RDONLY);
        if (in < 0) _exit(127);
        dup2(in, 0);
      }
      std::vector<char*> argv{const_cast<char*>(SHELVING_EQ_TOOL)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(SHELVING_EQ_TOOL, argv.data());
      _exit(127);
    }
    return pid;
  }

  // status: the exit status, or -1 when a signal ended the tool (signal then says which).
  ToolRun finish(pid_t pid, int* signal = nullptr) const {
    ToolRun result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = slurp(dir_ / ".run-stdout");
    result.err = slurp(dir_ / ".run-stderr");
    fs::remove(dir_ / ".run-stdout");
    fs::remove(dir_ / ".run-stderr");
    return result;
  }

  // What the tool left in the test's directory, its own stdout and stderr aside.
  std::set<std::string> left() const {
    std::set<std::string> names = listing();
    std::erase_if(names, [](const std::string& name) { return name.rfind(".run-", 0) == 0; });
    return names;
  }

  fs::path dir_;
};

}  // namespace tool_test
