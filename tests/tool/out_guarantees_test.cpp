// What the tool promises about OUT beyond its content: a file the user could not write is not
// replaced, a replaced file keeps its owner, group and mode, a loop of links is refused, a batch
// says why its folder cannot be made, the file size limit fails the run cleanly, and a folder
// moved mid-run gets OUT and keeps no temporary file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

constexpr uid_t kUser = 65534;  // an ordinary user, for runs that must not be root's
constexpr gid_t kGroup = 65534;

// In a child about to run the tool: becomes the ordinary user, unless it is one already.
void become_user() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
      setresuid(kUser, kUser, kUser) != 0)
    _exit(126);
}

// Whether the tool can be run as an ordinary user here: this is one, or root may become one and
// that user may run the built tool.
bool can_run_as_user() {
  if (geteuid() != 0) return true;
  const pid_t pid = fork();
  if (pid == 0) {
    become_user();
    _exit(access(SHELVING_EQ_TOOL, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool write_all_to(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The hidden temporary files in a folder.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (const std::string name = entry.path().filename().string();
        name[0] == '.' && name.rfind(".run-", 0) != 0)
      names.push_back(name);
  return names;
}

class OutGuarantees : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Open to the ordinary user, who writes the run's stdout and stderr here too.
    fs::permissions(dir_, fs::perms::all);
    write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 3000}, 0.4, 0.5);
  }
  // A file the tool is asked to replace, owned as given where this process may.
  void make_out(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) const {
    write_bytes(path, "the earlier content\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
};

// Where OUT goes for each way of writing it, with OUT's path for messages.
struct Way {
  const char* what;
  std::vector<std::string> args;  // IN, OUT and DIR stand for the paths
  const char* out;                // relative to the test's folder
};

const Way kWays[] = {
    {"process", {"process", "IN", "OUT"}, "out.wav"},
    {"response --csv", {"response", "--csv", "OUT"}, "r.csv"},
    {"a batch", {"process", "IN", "-o", "DIR"}, "batch/in.wav"},
};

std::vector<std::string> args_of(const Way& way, const fs::path& dir) {
  std::vector<std::string> args = way.args;
  for (std::string& arg : args) {
    if (arg == "IN") {
      arg = (dir / "in.wav").string();
    } else if (arg == "OUT") {
      arg = (dir / way.out).string();
    } else if (arg == "DIR") {
      arg = (dir / "batch").string();
    }
  }
  return args;
}

// An OUT the user may not write (mode 0444) is refused as the other tools refuse it, and left
// as it was; root may replace it, as it may write into it.
TEST_F(OutGuarantees, WriteProtectedOutIsRefusedButRootMayReplaceIt) {
  if (!can_run_as_user()) GTEST_SKIP() << "cannot run the tool as an ordinary user here";
  fs::create_directory(file("batch"));
  fs::permissions(file("batch"), fs::perms::all);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    const std::vector<std::string> args = args_of(way, dir_);
    const fs::path out = file(way.out);
    make_out(out, 0444, kUser, kGroup);
    const ToolRun refused = run(args, {}, become_user);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot write " + out.string() + ": " + std::strerror(EACCES)),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(slurp(out) == "the earlier content\n") << "OUT was replaced";
    EXPECT_TRUE(temporaries(out.parent_path()).empty());

    if (geteuid() == 0) {
      const ToolRun by_root = run(args);
      EXPECT_EQ(by_root.status, 0) << by_root.err;
      EXPECT_NE(slurp(out), "the earlier content\n");
    }
    fs::remove(out);
  }
}

// A replaced OUT keeps its owner, group and mode where the user may set them: root keeps all
// three; an ordinary user keeps the mode of a file it may write but cannot give it away.
TEST_F(OutGuarantees, ReplacedOutKeepsOwnerGroupAndMode) {
  struct Case {
    const char* what;
    bool as_user;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t want_uid;  // as_user: the user's, whatever it was
    gid_t want_gid;
  };
  const Case cases[] = {
      {"root replaces another user's file", false, kUser, kGroup, 0640, kUser, kGroup},
      {"root replaces a file of unknown ids", false, 1234, 5678, 0604, 1234, 5678},
      {"root replaces a set-group-id file", false, kUser, kGroup, 02750, kUser, kGroup},
      {"a user replaces a file open to all", true, 0, 0, 0666, kUser, kGroup},
      {"a user replaces a private file of its own", true, kUser, kGroup, 0600, kUser, kGroup},
  };
  const bool root = geteuid() == 0;
  const bool user_runs = can_run_as_user();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && !c.as_user) continue;  // only root may make another user's file
    if (c.as_user && !user_runs) continue;
    for (const Way& way : kWays) {
      SCOPED_TRACE(way.what);
      fs::create_directory(file("batch"));
      fs::permissions(file("batch"), fs::perms::all);
      const fs::path out = file(way.out);
      make_out(out, c.mode, c.uid, c.gid);
      const ToolRun result =
          c.as_user ? run(args_of(way, dir_), {}, become_user) : run(args_of(way, dir_));
      ASSERT_EQ(result.status, 0) << result.err;
      struct stat status {};
      ASSERT_EQ(stat(out.c_str(), &status), 0);
      EXPECT_NE(slurp(out), "the earlier content\n");
      const uid_t want_uid = c.as_user && !root ? geteuid() : c.want_uid;
      const gid_t want_gid = c.as_user && !root ? getegid() : c.want_gid;
      EXPECT_EQ(status.st_uid, want_uid);
      EXPECT_EQ(status.st_gid, want_gid);
      EXPECT_EQ(status.st_mode & 07777, c.mode);
      fs::remove_all(file("batch"));
      fs::remove(out);
    }
  }
}

// A batch whose folder cannot be made says why, with the reason the system gave.
TEST_F(OutGuarantees, BatchFolderThatCannotBeMadeSaysWhy) {
  write_bytes(file("plain"), "a file\n");
  fs::create_directory(file("locked"));
  fs::permissions(file("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink("loop", file("loop"));
  struct Case {
    const char* dir;
    int error;
    bool as_user;  // root may write into any folder
  };
  const Case cases[] = {
      {"plain/sub", ENOTDIR, false},
      {"plain", ENOTDIR, false},
      {"loop/sub", ELOOP, false},
      {"locked/sub", EACCES, true},
  };
  const bool user_runs = can_run_as_user();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.as_user && !user_runs) continue;
    const std::vector<std::string> args = {"process", file("in.wav"), "-o", file(c.dir)};
    const ToolRun result = c.as_user ? run(args, {}, become_user) : run(args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot write into " + file(c.dir).string() + ": " +
                              std::strerror(c.error)),
              std::string::npos)
        << result.err;
  }
}

// A batch hands each file over by its names, which may hold any character a name may: tabs and
// newlines too.
TEST_F(OutGuarantees, BatchNamesMayHoldTabsAndNewlines) {
  const std::vector<std::string> names = {"tab\there.wav", "new\nline.wav", "both\t\n.wav"};
  std::vector<std::string> args = {"process"};
  for (const std::string& name : names) {
    fs::copy_file(file("in.wav"), file(name));
    args.push_back(file(name).string());
  }
  for (const char* more : {"-j", "2", "-o"}) args.push_back(more);
  args.push_back(file("batch").string());
  const ToolRun result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  const ToolRun single = run({"process", file("in.wav"), file("single.wav")});
  ASSERT_EQ(single.status, 0) << single.err;
  for (const std::string& name : names)
    EXPECT_TRUE(slurp(file("batch") / name) == slurp(file("single.wav"))) << name;
  EXPECT_TRUE(temporaries(file("batch")).empty());
}

// A loop of links as OUT is refused, and the links stay as they were.
TEST_F(OutGuarantees, LoopOfLinksIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // name, target
    std::vector<std::string> args;                           // IN, OUT, DIR as in kWays
    const char* out;
  };
  const Case cases[] = {
      {"a -> b -> a", {{"a.wav", "b.wav"}, {"b.wav", "a.wav"}}, {"process", "IN", "OUT"}, "a.wav"},
      {"a -> a", {{"a.wav", "a.wav"}}, {"process", "IN", "OUT"}, "a.wav"},
      {"a csv", {{"a.csv", "b.csv"}, {"b.csv", "a.csv"}}, {"response", "--csv", "OUT"}, "a.csv"},
      {"in a batch",
       {{"batch/in.wav", "in.wav"}},
       {"process", "IN", "-o", "DIR", "--follow-symlinks"},
       "batch/in.wav"},
  };
  fs::create_directory(file("batch"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, file(name));
    const ToolRun result = run(args_of({c.what, c.args, c.out}, dir_));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot write " + file(c.out).string() + ": " + std::strerror(ELOOP)),
              std::string::npos)
        << result.err;
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(file(name)));
      EXPECT_EQ(fs::read_symlink(file(name)), target);
      fs::remove(file(name));
    }
    EXPECT_TRUE(temporaries(dir_).empty());
    EXPECT_TRUE(temporaries(file("batch")).empty());
  }
}

// The file size limit (ulimit -f) fails the run with the reason, as a full disk would: OUT stays
// as it was and no temporary file is left.
TEST_F(OutGuarantees, FileSizeLimitFailsTheRunCleanly) {
  // 5 MB each, against a limit of 1 MB.
  write_tones(file("big.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3, 30.0);
  write_tones(file("big2.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {550, 770}, 0.3, 30.0);
  fs::create_directory(file("batch"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<const char*> outs;
  };
  const Case cases[] = {
      {"process", {"process", file("big.wav"), file("out.wav")}, {"out.wav"}},
      {"a batch",
       {"process", file("big.wav"), file("big2.wav"), "-o", file("batch")},
       {"batch/big.wav", "batch/big2.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* out : c.outs) write_bytes(file(out), "the earlier content\n");
    int ended_by = 0;
    const ToolRun result = finish(start(c.args, {},
                                        [] {
                                          const rlimit none{0, 0};
                                          setrlimit(RLIMIT_CORE, &none);
                                          const rlimit size{1 << 20, 1 << 20};
                                          setrlimit(RLIMIT_FSIZE, &size);
                                        }),
                                  &ended_by);
    EXPECT_EQ(ended_by, 0) << strsignal(ended_by);
    EXPECT_EQ(result.status, 1) << result.err;
    for (const char* out : c.outs) {
      EXPECT_NE(result.err.find("cannot write " + file(out).string() + ": " + std::strerror(EFBIG)),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(slurp(file(out)) == "the earlier content\n") << out << " was replaced";
    }
    EXPECT_TRUE(temporaries(dir_).empty());
    EXPECT_TRUE(temporaries(file("batch")).empty());
  }
}

// OUT's folder renamed while the tool writes: OUT is put in place in the folder under its new
// name, or (on a signal) the temporary file is removed from it. IN is a FIFO that the test feeds
// in two parts, so that the rename falls mid-write.
TEST_F(OutGuarantees, FolderMovedMidRunGetsOutOrNothing) {
  std::signal(SIGPIPE, SIG_IGN);  // the test's own writes into a FIFO whose reader is gone
  write_tones(file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {440, 660}, 0.3, 10.0);
  const std::string whole = slurp(file("long.wav"));
  const size_t head = 44 + 4 * 44100;
  const ToolRun reference = run({"process", file("long.wav"), file("reference.wav")});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string want = slurp(file("reference.wav"));
  struct Case {
    const char* what;
    bool batch;
    bool signal;  // else fed to its end
  };
  const Case cases[] = {{"process, completed", false, false},
                        {"process, interrupted", false, true},
                        {"a batch, completed", true, false},
                        {"a batch, interrupted", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file("sub"));
    fs::remove_all(file("moved"));
    fs::remove(file("long.wav"));
    fs::create_directory(file("sub"));
    ASSERT_EQ(mkfifo(file("long.wav").c_str(), 0666), 0);
    // In a batch, in.wav is done at once and waits for the batch's end beside the fed file.
    const std::vector<std::string> args =
        c.batch ? std::vector<std::string>{"process", file("long.wav"), file("in.wav"), "-j", "2",
                                           "-o",      file("sub")}
                : std::vector<std::string>{"process", file("long.wav"), file("sub/long.wav")};
    const pid_t pid = start(args, {}, [] {
      std::signal(SIGPIPE, SIG_DFL);
      const rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
    });
    const int feed = open(file("long.wav").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_TRUE(write_all_to(feed, whole.substr(0, head)));
    const size_t want_temps = c.batch ? 2 : 1;
    bool writing = false;
    for (int i = 0; i < 1000 && !writing; ++i) {
      // Unnamed, or where the file system has no unnamed files, named.
      writing =
          temporaries(file("sub")).size() + unnamed_files_in(file("sub")).size() == want_temps;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(writing) << "the temporary files did not appear";
    fs::rename(file("sub"), file("moved"));
    if (c.signal) {
      kill(pid, SIGTERM);
    } else {
      EXPECT_TRUE(write_all_to(feed, whole.substr(head)));
    }
    close(feed);
    int ended_by = 0;
    const ToolRun result = finish(pid, &ended_by);
    if (c.signal) {
      EXPECT_EQ(ended_by, SIGTERM) << result.err;
      EXPECT_FALSE(fs::exists(file("moved/long.wav")));
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(slurp(file("moved/long.wav")) == want) << "OUT differs from an unmoved run's";
      EXPECT_EQ(fs::exists(file("moved/in.wav")), c.batch);
    }
    EXPECT_TRUE(temporaries(file("moved")).empty());
    EXPECT_FALSE(fs::exists(file("sub")));
  }
}

}  // namespace
