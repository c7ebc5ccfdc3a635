// Fuzzes the tool's input path: any bytes as IN, as a regular file or as a stream (standard input,
// or a pipe by its /proc/self/fd path), through every container libsndfile reads. A few bytes at
// the front can expand IN to megabytes (a data chunk repeated past the stream's kept 4 MiB and its
// 64 KiB window) and set a header's sizes (0, all ones, the true length, near it, huge): so the
// long stream, its far seeks answered lazily, the header mend and the checks of what a header
// promised are all reached, on the file and on the stream.
//
// A failure must be one ToolError (with nothing left in OUT's folder where OUT is written). A
// success must have decoded every frame the header promised, or said that it fell short. Where
// the same bytes are read both as a file and as a stream and both succeed, they must give the
// same frames and samples; a stream that lost bytes it went back for and still succeeded shows
// there as a difference.
//
// The input: byte 0 says how IN is read
//   bit 0  as a stream (else as a file); bit 1  both, and compared
//   bit 2  the stream as /proc/self/fd/N (else on standard input)
//   bit 3  OUT written (by the first read, where IN is short): its syncs would slow every run
//   bits 4-5  how many directives follow (0-3), 10 bytes each: op, a, b, c (a, b, c 24-bit LE)
//     op even: the body's bytes [a, a + b) repeated c more times in place
//     op odd:  after every repeat, a size written at offset a: its value kind b & 7 (see
//              size_value), 4, 8, 2 or 4 bytes by (b >> 3) & 3, big-endian if b & 0x20
// and the rest is IN's bytes before the expansion (all of them where byte 0 is 0 or 1).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "tools/shelving-eq/audio/decode_bound.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/tool_error.h"

namespace {

namespace fs = std::filesystem;
using namespace shelving_eq_tool;

// Past the stream's kept stretch (4 MiB) by sixteen of its 64 KiB windows, and no further: each
// megabyte costs a run milliseconds.
constexpr size_t kMaxBytes = size_t{5} << 20;
// Samples decoded at most, per byte of IN and at least: a codec can make millions of a few
// kilobytes, and 8-bit PCM (one a byte) still reaches past the kept stretch.
constexpr int64_t kMaxSamplesPerByte = 2;
constexpr int64_t kMinMaxSamples = int64_t{1} << 20;
// OUT is written (and checked) only where IN is no longer than this: the writer is not what the
// long inputs are for.
constexpr size_t kMaxWrittenBytes = size_t{1} << 20;
// MPEG is read only this long, and IN without a container's header expands no further:
// libmpg123 takes seconds over megabytes of noise that it scans for frames, and says so on
// stderr for each one (millions of lines).
constexpr size_t kMaxMpegBytes = size_t{1} << 16;
// A hash of the samples is kept at the end of each run of this many, to say where two reads part.
constexpr int64_t kBlockSamples = int64_t{1} << 16;

// The run stops at the most samples it decodes: not a ToolError, so never taken for the tool's.
struct TooLong {};

const fs::path& work_dir() {
  // Its name outlives every static destructor: the folder goes once they have run.
  static char name[4096];
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-tool-input-XXXXXX").string();
    if (pattern.size() >= sizeof name || mkdtemp(pattern.data()) == nullptr) std::abort();
    std::memcpy(name, pattern.c_str(), pattern.size() + 1);
    std::signal(SIGPIPE, SIG_IGN);  // the feeding thread's writes once the reader has stopped
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(name, ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

// IN as a regular file in memory: nothing to write back to a disk, and nothing left behind.
int memory_file() {
  static const int fd = [] {
    const int made = memfd_create("fuzz-tool-input", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

uint32_t word24(const uint8_t* at) { return at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16; }

// A size field's value: what writers into pipes leave (0, all ones), what a header should say
// (the bytes after the field, the whole length less 8), near it, or beyond any input.
uint64_t size_value(unsigned kind, uint32_t c, size_t field_end, size_t total, int bytes) {
  const uint64_t ones = bytes == 8 ? UINT64_MAX : (uint64_t{1} << (8 * bytes)) - 1;
  const uint64_t after = total - std::min(total, field_end);
  switch (kind & 7) {
    case 0: return 0;
    case 1: return ones;
    case 2: return after;
    case 3: return after - std::min<uint64_t>(after, c);
    case 4: return after + c;
    case 5: return total - std::min<uint64_t>(total, 8 + c);
    case 6: return ones >> 1;
    default: return c;
  }
}

// Whether IN starts as a container that libsndfile knows by its header does. Other bytes may be
// taken as MPEG, whose frames libmpg123 scans for through all of them.
bool has_header(const std::string& bytes) {
  static constexpr const char* kMagic[] = {"RIFF", "RIFX", "RF64", "BW64", "FORM", "caff",
                                           "riff", "fLaC", "OggS", ".snd", "dns."};
  return bytes.size() >= 4 && std::any_of(std::begin(kMagic), std::end(kMagic), [&](const char* m) {
           return std::memcmp(bytes.data(), m, 4) == 0;
         });
}

// IN's bytes: the body, expanded and its sizes set as the directives say. One buffer for every
// run: fresh megabytes each time would cost more in page faults than the run's reading.
const std::string& expand(const uint8_t* data, size_t size) {
  const unsigned directives = (data[0] >> 4) & 3;
  size_t at = 1;
  struct Directive {
    uint8_t op;
    uint32_t a, b, c;
  };
  std::vector<Directive> list;
  for (unsigned i = 0; i < directives && at + 10 <= size; ++i, at += 10)
    list.push_back({data[at], word24(data + at + 1), word24(data + at + 4), word24(data + at + 7)});
  static std::string bytes;
  bytes.assign(reinterpret_cast<const char*>(data) + std::min(at, size), size - std::min(at, size));
  for (const Directive& d : list) {
    if ((d.op & 1) != 0 || d.a >= bytes.size() || d.b == 0) continue;
    const size_t length = std::min<size_t>(d.b, bytes.size() - d.a);
    const size_t most = has_header(bytes) ? kMaxBytes : kMaxMpegBytes;
    const size_t room = most - std::min(most, bytes.size());
    const size_t times = std::min<size_t>(d.c, room / length);
    if (times == 0) continue;
    const size_t end = d.a + length;
    const size_t tail = bytes.size() - end;
    bytes.resize(bytes.size() + length * times);
    std::memmove(bytes.data() + end + length * times, bytes.data() + end, tail);
    for (size_t i = 1; i <= times; ++i)
      std::memcpy(bytes.data() + d.a + length * i, bytes.data() + d.a, length);
  }
  for (const Directive& d : list) {
    if ((d.op & 1) == 0) continue;
    static constexpr int kWidths[] = {4, 8, 2, 4};
    const int width = kWidths[(d.b >> 3) & 3];
    if (d.a + static_cast<size_t>(width) > bytes.size()) continue;
    const uint64_t value =
        size_value(d.b, d.c, d.a + static_cast<size_t>(width), bytes.size(), width);
    const bool big = (d.b & 0x20) != 0;
    for (int i = 0; i < width; ++i)
      bytes[d.a + static_cast<size_t>(i)] =
          static_cast<char>(value >> (8 * (big ? width - 1 - i : i)));
  }
  if (!has_header(bytes) && bytes.size() > kMaxMpegBytes) bytes.resize(kMaxMpegBytes);
  return bytes;
}

// What one read of IN gave.
struct Decoded {
  bool ok = false;
  std::string error;
  int channels = 0;
  int rate_hz = 0;
  int major = 0;
  int subtype = 0;
  InputKind kind = InputKind::kPcm16;
  std::optional<int64_t> promised;  // frames()
  int64_t frames = 0;
  uint64_t over_range = 0;
  std::vector<std::string> warnings;
  std::string log;               // libsndfile's, for FUZZ_TOOL_INPUT_SAY
  std::vector<uint64_t> blocks;  // the samples' hash at the end of each block, and at the end
};

// FNV-1a over samples, one word at a time, left out of the fuzzer's and the sanitizers'
// instrumentation: over megabytes of samples that would cost more than the decoding.
template <typename Sample>
__attribute__((no_sanitize("address", "undefined", "coverage"))) uint64_t hash_span(
    uint64_t hash, const Sample* samples, size_t count) {
  for (size_t i = 0; i < count; ++i)
    hash = (hash ^ static_cast<uint32_t>(samples[i])) * 1099511628211u;
  return hash;
}

// The hash of the samples read so far, kept at the end of each block of kBlockSamples.
struct SampleHash {
  uint64_t hash = 14695981039346656037u;
  int64_t count = 0;

  template <typename Sample>
  void add(const Sample* samples, size_t n, std::vector<uint64_t>& blocks) {
    while (n > 0) {
      const auto step = std::min(n, static_cast<size_t>(kBlockSamples - count % kBlockSamples));
      hash = hash_span(hash, samples, step);
      count += static_cast<int64_t>(step);
      if (count % kBlockSamples == 0) blocks.push_back(hash);
      samples += step;
      n -= step;
    }
  }
};

// Reads IN as process does, hashing every sample, and writes it unfiltered to out unless empty.
void read_all(const std::string& in, size_t in_bytes, const fs::path& out, Decoded& result) {
  SoundReader reader(in);
  const AudioFormat format{SF_FORMAT_WAV | SF_FORMAT_FLOAT, reader.format().channels,
                           reader.format().rate_hz};
  if (format.channels > 64) throw ToolError("too many channels for this run");
  result.channels = format.channels;
  result.rate_hz = format.rate_hz;
  result.major = reader.format().format & SF_FORMAT_TYPEMASK;
  result.subtype = reader.format().format & SF_FORMAT_SUBMASK;
  result.kind = reader.kind();
  result.promised = reader.frames();
  const int subtype = result.subtype;
  if ((result.major == SF_FORMAT_MPEG || subtype == SF_FORMAT_MPEG_LAYER_I ||
       subtype == SF_FORMAT_MPEG_LAYER_II || subtype == SF_FORMAT_MPEG_LAYER_III) &&
      in_bytes > kMaxMpegBytes)
    throw TooLong{};
  if (std::getenv("FUZZ_TOOL_INPUT_SAY") != nullptr) {
    result.log.resize(16384);
    sf_command(reader.handle(), SFC_GET_LOG_INFO, result.log.data(),
               static_cast<int>(result.log.size()));
    result.log.resize(std::strlen(result.log.c_str()));
  }
  std::optional<SoundWriter> writer;
  if (!out.empty()) writer.emplace(out.string(), format, reader.frames());
  const auto channels = static_cast<size_t>(format.channels);
  std::vector<int16_t> pcm(4096 * channels);
  std::vector<int32_t> words(4096 * channels);
  SampleHash samples;
  const int64_t most_samples =
      std::max(kMinMaxSamples, static_cast<int64_t>(in_bytes) * kMaxSamplesPerByte);
  for (;;) {
    size_t got = 0;
    if (reader.kind() == InputKind::kPcm16) {
      got = reader.read_pcm16(pcm.data(), 4096);
      samples.add(pcm.data(), got * channels, result.blocks);
      if (writer)
        for (size_t i = 0; i < got * channels; ++i) words[i] = int32_t{pcm[i]} * 256;
    } else {
      got = reader.read_words(words.data(), 4096);
      samples.add(words.data(), got * channels, result.blocks);
    }
    if (got == 0) break;
    if (writer) writer->write(words.data(), got);
    result.frames += static_cast<int64_t>(got);
    if (samples.count > most_samples) throw TooLong{};
  }
  result.blocks.push_back(samples.hash);
  // Never more frames than the input's bytes can hold in its encoding.
  FUZZ_CHECK(result.frames <= most_frames_in(static_cast<int64_t>(in_bytes), reader.format().format,
                                             reader.format().channels));
  result.over_range = reader.over_range();
  result.warnings = reader.warnings();
  // The header's promise: every frame decoded, or a warning that the input fell short of it.
  if (reader.frames() && result.frames < *reader.frames()) {
    const auto& said = reader.warnings();
    FUZZ_CHECK(std::any_of(said.begin(), said.end(), [](const std::string& w) {
      return w.find("is shorter than its header says") != std::string::npos;
    }));
  }
  if (writer) writer->commit();
  result.ok = true;
}

// The lowest descriptor not in use: a read that ends, however it ends, leaves none open (a
// pipe's writer would wait for ever on a reader that kept it).
int lowest_free_fd() {
  const int fd = dup(STDERR_FILENO);
  if (fd < 0) std::abort();
  close(fd);
  return fd;
}

// One read of IN by path, with OUT (where wanted) checked: a success wrote every frame decoded,
// a failure left nothing. False where the run stopped at the most samples it decodes.
bool read_checked(const std::string& in, size_t in_bytes, bool write_out, Decoded& result) {
  static const fs::path out_dir = [] {
    fs::create_directories(work_dir() / "out");
    return work_dir() / "out";
  }();
  const fs::path out = write_out ? out_dir / "out.wav" : fs::path();
  const auto clear = [] {
    for (const auto& entry : fs::directory_iterator(out_dir)) fs::remove_all(entry.path());
  };
  const int free_fd = lowest_free_fd();
  try {
    read_all(in, in_bytes, out, result);
  } catch (const ToolError& e) {
    result.error = e.what();
    FUZZ_CHECK(!result.error.empty());
  } catch (const TooLong&) {
    clear();
    return false;
  }
  FUZZ_CHECK(lowest_free_fd() == free_fd);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_dir))
    left.push_back(entry.path().filename().string());
  if (write_out && result.ok) {
    FUZZ_CHECK(left.size() == 1 && left[0] == "out.wav");
    SF_INFO info{};
    SNDFILE* written = sf_open(out.c_str(), SFM_READ, &info);
    FUZZ_CHECK(written != nullptr);
    FUZZ_CHECK(info.frames == result.frames);
    sf_close(written);
  } else {
    FUZZ_CHECK(left.empty());
  }
  clear();
  return true;
}

bool read_file(const std::string& bytes, bool write_out, Decoded& result) {
  const int fd = memory_file();
  // Overwritten and then cut to length: its pages stay for the next run.
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) std::abort();
  return read_checked("/proc/self/fd/" + std::to_string(fd), bytes.size(), write_out, result);
}

// IN through a pipe that a thread fills as the reader takes it.
bool read_stream(const std::string& bytes, bool on_stdin, bool write_out, Decoded& result) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The feeder's end out of the way of lowest_free_fd, which it closes while the reader runs.
  const int feeding = fcntl(fds[1], F_DUPFD_CLOEXEC, 512);
  if (feeding < 0) std::abort();
  close(fds[1]);
  // The feeder pauses at points the bytes choose (in the header, in the audio): the reader must
  // give the same result however its input arrives.
  std::thread feeder([fd = feeding, &bytes] {
    uint64_t pick = 1469598103934665603u;
    for (size_t i = 0; i < std::min<size_t>(bytes.size(), 64); ++i)
      pick = (pick ^ static_cast<unsigned char>(bytes[i])) * 1099511628211u;
    std::vector<size_t> pauses;
    for (int i = 0; i < 3 && !bytes.empty(); ++i) {
      pick = pick * 6364136223846793005u + 1442695040888963407u;
      pauses.push_back(i == 0 ? (pick >> 33) % std::min<size_t>(bytes.size(), 4096)
                              : (pick >> 33) % bytes.size());
    }
    std::sort(pauses.begin(), pauses.end());
    pauses.push_back(bytes.size());
    size_t at = 0;
    for (const size_t until : pauses) {
      while (at < until) {
        const ssize_t n = write(fd, bytes.data() + at, until - at);
        if (n <= 0) {
          close(fd);
          return;
        }
        at += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
  });
  int saved_stdin = -1;
  if (on_stdin) {
    saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
  }
  const bool done = read_checked(on_stdin ? "-" : "/proc/self/fd/" + std::to_string(fds[0]),
                                 bytes.size(), write_out, result);
  // Whatever the reader left in the pipe ends the feeder's writes there.
  if (on_stdin) {
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
  }
  close(fds[0]);
  feeder.join();
  return done;
}

// Where IN holds one audio chunk at most ("data" in RIFF, RF64, W64 and CAF, "SSND" in AIFF).
bool one_audio_chunk(const std::string& bytes) {
  size_t found = 0;
  for (const std::string_view id : {std::string_view("data"), std::string_view("SSND")})
    for (size_t at = bytes.find(id); at != std::string::npos; at = bytes.find(id, at + 1))
      if (++found > 1) return false;
  return true;
}

// The file and the stream of the same bytes, where both succeeded, must agree in everything
// where the stream is held whole (it ends within the first block taken, so its length is known;
// a stream the tool copies whole is read as the file in any case). A longer one is read as
// unbounded, and libsndfile's walk through the header goes on where it
// stopped in the file (at a chunk "longer than the file"), to take a later audio chunk, even of
// the same size: it must agree where the header promised the same frames in both and there is
// no other audio chunk to take. (MPEG, which has no header and whose frames libmpg123 finds
// otherwise where it cannot seek, is never read that long.)
void compare(const Decoded& file, const Decoded& stream, const std::string& bytes) {
  // A stream that gave nothing gives what the file gives: no audio lost to the way it came.
  if (stream.ok && stream.frames == 0) {
    if (!file.ok || file.frames != 0)
      std::fprintf(stderr, "stream: no frames; file: %s, %lld frames\n",
                   file.ok ? "ok" : file.error.c_str(), static_cast<long long>(file.frames));
    FUZZ_CHECK(file.ok && file.frames == 0);
  }
  if (bytes.size() >= StreamSource::kReadBytes &&
      (file.promised != stream.promised || !one_audio_chunk(bytes)))
    return;
  if (file.ok != stream.ok)
    std::fprintf(stderr, "file: %s; stream: %s\n", file.ok ? "ok" : file.error.c_str(),
                 stream.ok ? "ok" : stream.error.c_str());
  FUZZ_CHECK(file.ok == stream.ok);
  if (!file.ok) return;
  FUZZ_CHECK(stream.channels == file.channels);
  FUZZ_CHECK(stream.rate_hz == file.rate_hz);
  FUZZ_CHECK(stream.subtype == file.subtype);
  FUZZ_CHECK(stream.kind == file.kind);
  if (stream.frames != file.frames || stream.blocks != file.blocks) {
    size_t parted = 0;
    while (parted < std::min(file.blocks.size(), stream.blocks.size()) &&
           file.blocks[parted] == stream.blocks[parted])
      ++parted;
    std::fprintf(stderr, "file: %lld frames, stream: %lld frames, alike up to sample %lld\n",
                 static_cast<long long>(file.frames), static_cast<long long>(stream.frames),
                 static_cast<long long>(static_cast<int64_t>(parted) * kBlockSamples));
  }
  FUZZ_CHECK(stream.frames == file.frames);
  FUZZ_CHECK(stream.blocks == file.blocks);
  FUZZ_CHECK(stream.over_range == file.over_range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool both = (data[0] & 2) != 0;
  const bool as_stream = (data[0] & 1) != 0;
  const bool on_stdin = (data[0] & 4) == 0;
  const std::string& bytes = expand(data, size);
  const bool write_out = (data[0] & 8) != 0 && bytes.size() <= kMaxWrittenBytes;

  Decoded file;
  Decoded stream;
  bool file_done = false;
  bool stream_done = false;
  if (both || !as_stream) file_done = read_file(bytes, write_out, file);
  if (both || as_stream) stream_done = read_stream(bytes, on_stdin, write_out && !both, stream);
  // FUZZ_TOOL_INPUT_SAY=1: what each read gave, to see where an input goes.
  static const bool say = std::getenv("FUZZ_TOOL_INPUT_SAY") != nullptr;
  if (say) {
    std::fprintf(stderr, "%zu bytes\n", bytes.size());
    // FUZZ_TOOL_INPUT_SAY=IN.bin: IN's bytes written there too, to give them to the tool.
    if (const std::string to = std::getenv("FUZZ_TOOL_INPUT_SAY"); to.size() > 1)
      if (FILE* out = std::fopen(to.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
      }
    for (const auto& [name, done, read] :
         {std::tuple{"file", file_done, &file}, std::tuple{"stream", stream_done, &stream}}) {
      if (!done) continue;
      std::fprintf(stderr, "  %s: %s %lld frames, %d ch, %d Hz\n", name,
                   read->ok ? "ok" : read->error.c_str(), static_cast<long long>(read->frames),
                   read->channels, read->rate_hz);
      for (const std::string& w : read->warnings) std::fprintf(stderr, "    %s\n", w.c_str());
      std::fprintf(stderr, "%s", read->log.c_str());
    }
  }
  if (file_done && stream_done && (stream.ok || file.ok)) compare(file, stream, bytes);
  return 0;
}
