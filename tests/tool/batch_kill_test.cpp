// SIGKILL to a batch's parent, or to its whole process group, at points spread over the run: the
// workers on their first files, the parent holding some or all of the finished files, syncing
// them, and between the links and renames that put them in place; single runs mid-write and
// between their link and rename. Each point is a call of the tool's at which the preloaded
// stop_point_shim stops it for the test to kill, so no result rests on timing. Then no process
// of the run is left, every OUT is its old content until its turn at the batch's end and the
// complete new file (a single run's bits) after, and no hidden file is left but what each point
// can leave: the one file caught between its link and its rename, or, where the file system has
// no unnamed files (or the descriptors run out), the named files the parent held.
// bench/kill-soak.sh kills at random moments, many more times.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

constexpr const char* kOld = "the earlier content\n";
constexpr const char* kAbsent = "(absent)";
constexpr size_t kFiles = 4;

// Targets 1 and 3 exist before the batch, 0 and 2 do not: an absent name is linked in at once,
// an existing file is replaced by a hidden name renamed over it.
bool exists_before(bool batch, size_t index) { return !batch || index % 2 == 1; }

struct Point {
  const char* what;
  bool batch;
  const char* stop_at;  // the shim's CALL:N
  size_t placed;        // OUTs put in place by then, in the batch's order
  size_t hidden;        // hidden files left, each complete
  bool no_tmpfile = false;
  rlim_t descriptors = 0;       // the tool's descriptor limit, if not the test's
  rlim_t hard_descriptors = 0;  // its hard limit, if not the same
};

class BatchKilled : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A killed parent's workers come to this process, to be waited for by their ids.
    // qemu-user does not emulate it: there the native suite's run stands for this target's.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      GTEST_SKIP() << "no child subreaper here (" << std::strerror(errno) << ")";
    // About 4.6 MB each, far past the tool's 64 KiB buffers and the 4 MiB a stream keeps.
    fs::create_directory(file("in"));
    fs::create_directory(file("ref"));
    const double freqs[kFiles][2] = {{440, 660}, {550, 880}, {330, 990}, {220, 1320}};
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string name = "in" + std::to_string(i) + ".wav";
      write_tones(file("in/" + name), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000,
                  {freqs[i][0], freqs[i][1]}, 0.3, 16.0);
      inputs_.push_back(file("in/" + name).string());
      names_.push_back(name);
      const ToolRun single = run({"process", inputs_.back(), file("ref/" + name)});
      ASSERT_EQ(single.status, 0) << single.err;
      want_.push_back(slurp(file("ref/" + name)));
    }
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ToolTest::TearDown();
  }

  std::vector<std::string> args(bool batch) const {
    if (!batch) return {"process", inputs_[0], file("out/" + names_[0]).string()};
    std::vector<std::string> all = {"process"};
    all.insert(all.end(), inputs_.begin(), inputs_.end());
    for (const char* more : {"-j", "2", "-o"}) all.push_back(more);
    all.push_back(file("out").string());
    return all;
  }

  // The run, stopped at its point and killed; returns false if it ended before the point.
  bool kill_at(const Point& point, bool group) {
    const pid_t pid = start(args(point.batch), {}, [&point] {
      setpgid(0, 0);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (point.descriptors != 0) {
        const rlimit descriptors{point.descriptors, point.hard_descriptors != 0
                                                        ? point.hard_descriptors
                                                        : point.descriptors};
        setrlimit(RLIMIT_NOFILE, &descriptors);
      }
      setenv("LD_PRELOAD", STOP_POINT_SHIM, 1);
      // In the sanitized build the shim comes before the sanitizer's runtime, which is fine here.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(),
             1);
      setenv("STOP_AT", point.stop_at, 1);
      if (point.no_tmpfile) setenv("NO_TMPFILE", "1", 1);
    });
    setpgid(pid, pid);  // either this or the child's own call comes first
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    const bool stopped = WIFSTOPPED(status);
    if (stopped) {
      kill(group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // Its workers, this process's children once their parent is gone, each waited for.
    for (;;) {
      const pid_t ended = waitpid(-pid, nullptr, 0);
      if (ended < 0 && errno != EINTR) break;
    }
    EXPECT_EQ(errno, ECHILD);
    return stopped;
  }

  std::vector<std::string> inputs_;
  std::vector<std::string> names_;
  std::vector<std::string> want_;
};

TEST_F(BatchKilled, LeavesEveryOutOldOrCompleteAndNoHiddenFileButWhatItsPointCanLeave) {
  const Point points[] = {
      {"single run, mid-write", false, "pwrite:3", 0, 0},
      {"single run, between its link and its rename", false, "linkat:1", 0, 1},
      {"single run, OUT renamed in", false, "renameat:1", 1, 0},
      {"both workers started", true, "fork:2", 0, 0},
      {"first file handed over", true, "recvmsg:1", 0, 0},
      {"third file handed over", true, "recvmsg:3", 0, 0},
      {"every file handed over", true, "recvmsg:4", 0, 0},
      {"every file synced", true, "syncfs:1", 0, 0},
      {"first linked in", true, "linkat:1", 1, 0},
      {"second linked under a hidden name", true, "linkat:2", 1, 1},
      {"second renamed over its old file", true, "renameat:1", 2, 0},
      {"third linked in", true, "linkat:3", 3, 0},
      {"last linked under a hidden name", true, "linkat:4", 3, 1},
      {"last renamed over its old file", true, "renameat:2", 4, 0},
      {"no unnamed files: the parent holding them all", true, "syncfs:1", 0, 4, true},
      {"no unnamed files: a single run mid-write", false, "pwrite:3", 0, 1, true},
      // 70 descriptors less the 68 kept for two workers and the rest: two held unnamed.
      {"past the descriptor limit", true, "syncfs:1", 0, 2, false, 70},
      {"the descriptor limit raised to the hard one", true, "syncfs:1", 0, 0, false, 70, 1024},
  };
  for (const Point& point : points)
    for (const bool group : {false, true}) {
      SCOPED_TRACE(std::string(point.what) +
                   (group ? ", SIGKILL to the group" : ", SIGKILL to the tool"));
      fs::remove_all(file("out"));
      fs::create_directory(file("out"));
      const size_t files = point.batch ? kFiles : 1;
      for (size_t i = 0; i < files; ++i)
        if (exists_before(point.batch, i)) std::ofstream(file("out/" + names_[i])) << kOld;

      ASSERT_TRUE(kill_at(point, group)) << "the run ended before " << point.stop_at;

      for (size_t i = 0; i < files; ++i) {
        const fs::path out = file("out/" + names_[i]);
        const std::string got = fs::exists(out) ? slurp(out) : kAbsent;
        const std::string before = exists_before(point.batch, i) ? kOld : kAbsent;
        if (i < point.placed) {
          EXPECT_TRUE(got == want_[i])
              << names_[i] << " is not the complete new file (" << got.size() << " bytes)";
        } else {
          EXPECT_EQ(got, before) << names_[i] << " changed before its turn";
        }
      }
      size_t hidden = 0;
      for (const auto& entry : fs::directory_iterator(file("out"))) {
        const std::string name = entry.path().filename().string();
        if (name[0] != '.') continue;
        ++hidden;
        const std::string got = slurp(entry.path());
        // A single run's file in the fallback is partial: caught mid-write.
        if (!(point.no_tmpfile && !point.batch)) {
          EXPECT_NE(std::find(want_.begin(), want_.end(), got), want_.end())
              << name << " is no complete file (" << got.size() << " bytes)";
        }
      }
      EXPECT_EQ(hidden, point.hidden);
      fs::remove(file(".run-stdout"));
      fs::remove(file(".run-stderr"));
    }
}

}  // namespace
