// Where the tool's output goes: devices and FIFOs written into, links followed, temporary files
// unique, kept within the name limit and removed on every signal that ends the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

// Reads a FIFO to its end on a thread of its own, as the program on its other side would. It
// holds a write end of its own until finish, so that it sees the end only once the tool is done
// (and never waits for ever, should the tool not open the FIFO at all).
class FifoReader {
 public:
  explicit FifoReader(const fs::path& path) {
    read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    own_writer_ = open(path.c_str(), O_WRONLY);
    fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t got; (got = read(read_fd_, buffer, sizeof buffer)) > 0;)
        bytes_.append(buffer, static_cast<size_t>(got));
    });
  }
  // Everything the tool sent.
  std::string finish() {
    close(own_writer_);
    thread_.join();
    close(read_fd_);
    return bytes_;
  }

 private:
  int read_fd_ = -1;
  int own_writer_ = -1;
  std::string bytes_;
  std::thread thread_;
};

// A character device like the system's null device, made in dir; empty when mknod is refused.
fs::path make_null_device(const fs::path& path) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return {};
  return path;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class OutputTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 3000}, 0.4, 1.5);
  }
};

// What each kind of output holds when written to a regular file: the reference for the rest.
struct Output {
  const char* what;
  std::vector<std::string> args;  // with NAME for the output's path
  const char* name;               // the output's file name
};

std::vector<std::string> with_path(std::vector<std::string> args, const fs::path& path) {
  for (std::string& arg : args)
    if (arg == "NAME") arg = path.string();
  return args;
}

const Output kOutputs[] = {
    {"process into WAV", {"process", "IN", "NAME"}, "out.wav"},
    {"process into FLAC", {"process", "IN", "NAME"}, "out.flac"},
    {"process into AIFF", {"process", "IN", "NAME"}, "out.aiff"},
    {"response --csv", {"response", "--csv", "NAME"}, "r.csv"},
    {"response --plot", {"response", "--plot", "NAME"}, "r.svg"},
};

class OutputKinds : public OutputTest {
 protected:
  std::vector<std::string> args_for(const Output& output, const fs::path& path) const {
    std::vector<std::string> args = with_path(output.args, path);
    for (std::string& arg : args)
      if (arg == "IN") arg = file("in.wav").string();
    return args;
  }
  // The samples of an audio output, or the text of the others.
  static std::string content(const std::string& bytes, const fs::path& scratch) {
    if (bytes.rfind("RIFF", 0) != 0 && bytes.rfind("fLaC", 0) != 0 && bytes.rfind("FORM", 0) != 0)
      return bytes;
    write_bytes(scratch, bytes);
    const Audio audio = read_audio(scratch);
    std::string samples(reinterpret_cast<const char*>(audio.samples.data()),
                        audio.samples.size() * sizeof(double));
    return std::to_string(audio.info.frames) + ":" + samples;
  }
};

TEST_F(OutputKinds, DevicesAndFifosAreWrittenIntoNotReplaced) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.what);
    const ToolRun reference = run(args_for(output, file(output.name)));
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string want = content(slurp(file(output.name)), file("scratch"));

    // A FIFO named like the file: its reader gets the same content, and it stays a FIFO.
    const fs::path fifo = file(std::string("fifo-") + output.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
    FifoReader reader(fifo);
    const ToolRun into_fifo = run(args_for(output, fifo));
    const std::string got = reader.finish();
    EXPECT_EQ(into_fifo.status, 0) << into_fifo.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(content(got, file("scratch")) == want) << "the FIFO's reader got other bytes";

    const fs::path device = make_null_device(file(std::string("null-") + output.name));
    if (device.empty()) {
      std::cout << "mknod is not permitted here: the device case is skipped\n";
    } else {
      const ToolRun into_device = run(args_for(output, device));
      EXPECT_EQ(into_device.status, 0) << into_device.err;
      EXPECT_TRUE(fs::is_character_file(device)) << "the device is still a device";
    }
    const std::set<std::string> names = left();
    for (const std::string& name : names) EXPECT_NE(name[0], '.') << "left behind: " << name;
    for (const fs::path& made : {fifo, device, file(output.name)})
      if (!made.empty()) fs::remove(made);
  }
}

// A link OUT is followed: its target gets the new content, through a temporary file beside the
// target, and the link stays a link. A dangling link's target is created.
TEST_F(OutputKinds, SymbolicLinksAreFollowed) {
  for (const Output& output : kOutputs) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(output.what) + (dangling ? ", dangling link" : ", link"));
      fs::remove_all(file("elsewhere"));
      fs::create_directory(file("elsewhere"));
      const fs::path target = file("elsewhere") / output.name;
      const fs::path link = file(std::string("link-") + output.name);
      fs::remove(link);
      if (!dangling) write_bytes(target, "the earlier content\n");
      fs::create_symlink(fs::path("elsewhere") / output.name, link);

      const ToolRun result = run(args_for(output, link));
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), fs::path("elsewhere") / output.name);
      const std::string written = slurp(target);
      EXPECT_GT(written.size(), 100u);
      EXPECT_NE(written, "the earlier content\n");
      size_t in_elsewhere = 0;
      for (const auto& entry : fs::directory_iterator(file("elsewhere"))) {
        ++in_elsewhere;
        EXPECT_EQ(entry.path().filename(), output.name) << "left behind";
      }
      EXPECT_EQ(in_elsewhere, 1u);
    }
  }
}

// Temporary names are unique: a file that happens to have the name a fixed scheme would pick is
// never touched, and runs at the same time on one output do not trip over each other.
TEST_F(OutputTest, TemporaryNamesAreUnique) {
  write_bytes(file("r.csv.tmp"), "someone else's\n");
  write_bytes(file("r.svg.tmp"), "someone else's too\n");
  const ToolRun result = run({"response", "--csv", file("r.csv"), "--plot", file("r.svg")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(file("r.csv.tmp")), "someone else's\n");
  EXPECT_EQ(slurp(file("r.svg.tmp")), "someone else's too\n");

  constexpr int kRuns = 4;
  pid_t pids[kRuns];
  for (pid_t& pid : pids) {
    pid = fork();
    if (pid == 0) {
      // Each child's own stdout and stderr, so that the runs do not share the fixture's files.
      const int null = open(file("r.csv.tmp").c_str(), O_RDONLY);
      dup2(null, 0);
      execl(SHELVING_EQ_TOOL, SHELVING_EQ_TOOL, "response", "--csv", file("r.csv").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a concurrent run failed";
  }
  EXPECT_EQ(slurp(file("r.csv")).rfind("frequency_hz,", 0), 0u);
  EXPECT_EQ(left(), (std::set<std::string>{"in.wav", "r.csv", "r.csv.tmp", "r.svg", "r.svg.tmp"}));
}

TEST_F(OutputTest, WriteFailuresSayWhy) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"process", file("in.wav"), file("missing/out.wav")},
           {"response", "--csv", file("missing/r.csv")},
           {"response", "--plot", file("missing/r.png")},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    // The folder that is missing is named, not the file that would be in it.
    EXPECT_NE(result.err.find("cannot write into " + file("missing").string() + " "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(std::strerror(ENOENT)), std::string::npos) << result.err;
  }
}

// Names up to the file system's limit work: the temporary name is shortened to fit beside them.
TEST_F(OutputTest, LongNamesWork) {
  for (const size_t length : {248, 251, 255}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".wav";
    const ToolRun result = run({"process", file("in.wav"), file(name)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_audio(file(name)).info.frames, read_audio(file("in.wav")).info.frames);
    EXPECT_EQ(left(), (std::set<std::string>{"in.wav", name}));
    fs::remove(file(name));
  }
}

// Every signal that ends the tool while it writes (all but SIGKILL) removes its temporary file.
// IN is a FIFO that the test feeds and then leaves waiting, so that the run is caught mid-write.
TEST_F(OutputTest, SignalsLeaveNoTemporaryFile) {
  std::signal(SIGPIPE, SIG_IGN);  // the test's own writes into a FIFO whose reader is gone
  // The header of a 10 s file, and the first second of it.
  write_tones(file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3, 10.0);
  const std::string head = slurp(file("long.wav")).substr(0, 44 + 4 * 44100);
  fs::remove(file("long.wav"));
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal_number));
    fs::remove(file("fed.wav"));
    ASSERT_EQ(mkfifo(file("fed.wav").c_str(), 0666), 0);
    const pid_t pid = start({"process", file("fed.wav"), file("out.wav")}, {}, [] {
      std::signal(SIGPIPE, SIG_DFL);
      const rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would dump core
    });
    const int feed = open(file("fed.wav").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    bool writing = false;
    for (int i = 0; i < 500 && !writing; ++i) {
      // Unnamed, or where the file system has no unnamed files, named.
      writing = !unnamed_files_in(dir_).empty();
      for (const std::string& name : left()) writing |= name.rfind(".out.wav.", 0) == 0;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(writing) << "no temporary file appeared";
    kill(pid, signal_number);
    int ended_by = 0;
    const ToolRun result = finish(pid, &ended_by);
    close(feed);
    EXPECT_EQ(ended_by, signal_number) << result.err;
    EXPECT_EQ(left(), (std::set<std::string>{"in.wav", "fed.wav"}));
  }
}

// An input without a frame gives an OUT that opens as an empty file, or one clear error where the
// format cannot be empty.
TEST_F(OutputTest, EmptyInputGivesAnEmptyOutOrAClearError) {
  write_tones(file("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {440}, 0.3, 0.0);
  ASSERT_EQ(read_audio(file("empty.wav")).info.frames, 0);
  struct Case {
    const char* out;
    bool valid;  // else refused
  };
  const Case cases[] = {{"e.wav", true}, {"e.aiff", true},  {"e.caf", true},  {"e.au", true},
                        {"e.ogg", true}, {"e.flac", false}, {"e.opus", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ToolRun result = run({"process", file("empty.wav"), file(c.out)});
    if (c.valid) {
      EXPECT_EQ(result.status, 0) << result.err;
      SF_INFO info{};
      SNDFILE* opened = sf_open(file(c.out).c_str(), SFM_READ, &info);
      EXPECT_NE(opened, nullptr) << sf_strerror(nullptr);
      if (opened != nullptr) sf_close(opened);
      EXPECT_EQ(info.frames, 0);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(line_count(result.err), 1u) << result.err;
      EXPECT_NE(result.err.find("cannot hold an empty stream"), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(file(c.out)));
    }
    fs::remove(file(c.out));
  }
}

}  // namespace

namespace {

using namespace tool_test;

// OUT reaches the disk before it gets its name or replaces the old one: the unnamed temporary
// file is synced, then linked in (where OUT exists: under a hidden name, renamed over OUT), then
// its folder synced; a batch syncs its files once before all its links.
TEST_F(OutputTest, OutIsSyncedBeforeItsRenameAndTheFolderAfter) {
  auto log_of = [&](const std::vector<std::string>& args) {
    fs::remove(file("sync.log"));
    const ToolRun result = run(args, {}, [this] {
      setenv("LD_PRELOAD", SYNC_LOG_SHIM, 1);
      // In the sanitized build the shim comes before the sanitizer's runtime, which is fine here.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(),
             1);
      setenv("SYNC_LOG", file("sync.log").c_str(), 1);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream log(slurp(file("sync.log")));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  };
  const std::string unnamed = file("#").string();
  const std::vector<std::string> single = log_of({"process", file("in.wav"), file("out.wav")});
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(single[0].rfind("fsync " + unnamed, 0), 0u) << single[0];
  const std::string synced = single[0].substr(std::strlen("fsync "));
  EXPECT_EQ(single[1], "link " + synced + " " + file("out.wav").string());
  EXPECT_EQ(single[2], "fsync " + dir_.string()) << "the folder, after the link";

  const std::vector<std::string> replacing = log_of({"process", file("in.wav"), file("out.wav")});
  ASSERT_EQ(replacing.size(), 4u);
  EXPECT_EQ(replacing[0].rfind("fsync " + unnamed, 0), 0u) << replacing[0];
  EXPECT_EQ(replacing[1].rfind("link " + replacing[0].substr(std::strlen("fsync ")) + " " +
                                   file(".out.wav.").string(),
                               0),
            0u)
      << replacing[1];
  EXPECT_EQ(replacing[2].rfind("rename " + file(".out.wav.").string(), 0), 0u) << replacing[2];
  EXPECT_NE(replacing[2].find(" " + file("out.wav").string()), std::string::npos) << replacing[2];
  EXPECT_EQ(replacing[3], "fsync " + dir_.string()) << "the folder, after the rename";

  write_tones(file("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440}, 0.3, 0.3);
  const std::vector<std::string> batch =
      log_of({"process", file("in.wav"), file("b.wav"), "-o", file("batch")});
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0], "syncfs " + file("batch").string());
  EXPECT_EQ(batch[1].rfind("link " + file("batch/#").string(), 0), 0u) << batch[1];
  EXPECT_EQ(batch[2].rfind("link " + file("batch/#").string(), 0), 0u) << batch[2];
  EXPECT_EQ(batch[3], "fsync " + file("batch").string());
}

}  // namespace
