// Fuzzes the tool's input path: any bytes as IN, as a file or on standard input, through every
// container libsndfile reads, into a WAV OUT in a folder of its own. A failure must be one clean
// error (one line) with nothing left in the folder; a success must have decoded every frame IN's
// header promised and written each of them.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/tool_error.h"

namespace {

namespace fs = std::filesystem;
using namespace shelving_eq_tool;

// A stream is never longer than this many frames here, to keep each run short.
constexpr size_t kMaxFrames = 1 << 18;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-tool-input-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::signal(SIGPIPE, SIG_IGN);  // the feeding thread's writes once the reader has stopped
    std::atexit([] { fs::remove_all(work_dir()); });
    return fs::path(pattern);
  }();
  return dir;
}

// Reads IN as process does and writes it unfiltered; returns the frames written.
int64_t copy_through(const std::string& in, const fs::path& out) {
  SoundReader reader(in);
  const AudioFormat format{SF_FORMAT_WAV | SF_FORMAT_FLOAT, reader.format().channels,
                           reader.format().rate_hz};
  if (format.channels > 64) throw ToolError("too many channels for this run");
  SoundWriter writer(out.string(), format, reader.frames());
  const auto channels = static_cast<size_t>(format.channels);
  std::vector<int16_t> pcm(4096 * channels);
  std::vector<int32_t> words(4096 * channels);
  int64_t done = 0;
  for (;;) {
    size_t got = 0;
    if (reader.kind() == InputKind::kPcm16) {
      got = reader.read_pcm16(pcm.data(), 4096);
      for (size_t i = 0; i < got * channels; ++i) words[i] = int32_t{pcm[i]} * 256;
    } else {
      got = reader.read_words(words.data(), 4096);
    }
    if (got == 0) break;
    writer.write(words.data(), got);
    done += static_cast<int64_t>(got);
    if (static_cast<size_t>(done) > kMaxFrames) throw ToolError("longer than this run takes");
  }
  // The header's promise, where IN is a file: every frame decoded.
  if (reader.frames()) FUZZ_CHECK(done >= *reader.frames());
  writer.commit();
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool on_stdin = (data[0] & 1) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path& dir = work_dir();
  const fs::path out_dir = dir / "out";
  fs::create_directories(out_dir);
  const fs::path in = dir / "in";
  const fs::path out = out_dir / "out.wav";

  int saved_stdin = -1;
  std::thread feeder;
  if (on_stdin) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    feeder = std::thread([fd = fds[1], &bytes] {
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
  } else {
    FILE* file = std::fopen(in.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }

  bool ok = false;
  std::string error;
  int64_t frames = 0;
  try {
    frames = copy_through(on_stdin ? "-" : in.string(), out);
    ok = true;
  } catch (const ToolError& e) {
    error = e.what();
  }
  if (on_stdin) {
    // Whatever the reader left in the pipe ends the feeder's writes there.
    close(STDIN_FILENO);
    feeder.join();
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
  }

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_dir))
    left.push_back(entry.path().filename().string());
  if (ok) {
    FUZZ_CHECK(left.size() == 1 && left[0] == "out.wav");
    SF_INFO info{};
    SNDFILE* written = sf_open(out.c_str(), SFM_READ, &info);
    FUZZ_CHECK(written != nullptr);
    FUZZ_CHECK(info.frames == frames);
    sf_close(written);
  } else {
    FUZZ_CHECK(left.empty());
    FUZZ_CHECK(!error.empty());
  }
  fs::remove_all(out_dir);
  return 0;
}
