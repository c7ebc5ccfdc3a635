// Single runs and batches interrupted at random times by each signal that ends the tool, sent to
// the tool alone or to its whole process group: OUT is the old file or the complete new one (bit
// for bit an uninterrupted run's), no temporary file is left, and no worker outlives the batch.
// bench/signal-soak.sh runs the same many more times.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
constexpr const char* kOld = "the earlier content\n";

// The processes of group pgid whose command line names folder: a run's workers, never a process
// that merely got a reused id.
std::vector<pid_t> processes_of(pid_t pgid, const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry->path() / "stat");
    const size_t comm_end = stat.rfind(')');  // the command's name may hold anything
    if (comm_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(comm_end + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    if (!(fields >> state >> parent >> group) || group != pgid) continue;
    if (slurp(entry->path() / "cmdline").find(folder) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class Interrupted : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // About 4.6 MB each in and out, far more than any buffer the reader or writer has. Integer
    // samples: a float WAV's peak chunk holds the time it was written.
    const double freqs[][2] = {{440, 660}, {550, 880}, {330, 990}};
    for (size_t i = 0; i < std::size(freqs); ++i) {
      const fs::path in = file("in" + std::to_string(i) + ".wav");
      write_tones(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {freqs[i][0], freqs[i][1]}, 0.3,
                  16.0);
      inputs_.push_back(in.string());
    }
  }

  // The run into folder, in a process group of its own.
  std::vector<std::string> args(bool batch, const fs::path& folder) const {
    if (!batch) return {"process", inputs_[0], (folder / "in0.wav").string()};
    std::vector<std::string> all = {"process"};
    all.insert(all.end(), inputs_.begin(), inputs_.end());
    for (const char* more : {"-j", "2", "-o"}) all.push_back(more);
    all.push_back(folder.string());
    return all;
  }
  std::vector<std::string> outs(bool batch) const {
    if (!batch) return {"in0.wav"};
    return {"in0.wav", "in1.wav", "in2.wav"};
  }

  pid_t start_in_group(const std::vector<std::string>& arguments) const {
    const pid_t pid = start(arguments, {}, [] {
      setpgid(0, 0);
      for (const int signal_number : kSignals) std::signal(signal_number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
    });
    setpgid(pid, pid);  // either this or the child's own call comes first
    return pid;
  }

  std::vector<std::string> inputs_;
};

TEST_F(Interrupted, OutIsOldOrCompleteAndNoTemporaryFileIsLeft) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int mid_run = 0;
  int trials = 0;
  for (const bool batch : {false, true}) {
    // The reference, and how long an uninterrupted run takes: the signals fall within it.
    const fs::path reference = file(batch ? "reference-batch" : "reference");
    fs::create_directory(reference);
    const auto started = std::chrono::steady_clock::now();
    const ToolRun uninterrupted = finish(start_in_group(args(batch, reference)));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
    std::vector<std::string> want;
    for (const std::string& out : outs(batch)) want.push_back(slurp(reference / out));
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(took * 1.2);

    for (const int signal_number : kSignals)
      for (const bool group : {false, true})
        for (int repeat = 0; repeat < 2; ++repeat) {
          // Log-uniform from 1 ms: the writing is short beside the sync at the end.
          const double log_us = std::uniform_real_distribution<double>(
              std::log(1000.0), std::log(static_cast<double>(longest.count())))(random);
          const auto delay = std::chrono::microseconds(static_cast<long>(std::exp(log_us)));
          SCOPED_TRACE(std::string(batch ? "batch" : "single run") + ", " +
                       strsignal(signal_number) + (group ? " to the group" : " to the tool") +
                       " after " + std::to_string(delay.count()) + " us");
          const fs::path folder = file("out");
          fs::remove_all(folder);
          fs::create_directory(folder);
          for (const std::string& out : outs(batch)) std::ofstream(folder / out) << kOld;

          const pid_t pid = start_in_group(args(batch, folder));
          std::this_thread::sleep_for(delay);
          kill(group ? -pid : pid, signal_number);
          int ended_by = 0;
          const ToolRun result = finish(pid, &ended_by);
          ++trials;
          if (ended_by != 0) {
            EXPECT_EQ(ended_by, signal_number) << strsignal(ended_by) << "\n" << result.err;
          } else {
            EXPECT_EQ(result.status, 0) << result.err;
          }
          // Looked for at once, while one left behind would still be writing; its files are
          // looked for once it had time to make them.
          const std::vector<pid_t> left_running = processes_of(pid, folder.string());
          EXPECT_TRUE(left_running.empty()) << "a worker outlived the batch";
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          for (const pid_t worker : left_running) kill(worker, SIGKILL);

          bool any_old = false;
          const std::vector<std::string> names = outs(batch);
          for (size_t i = 0; i < names.size(); ++i) {
            const std::string got = slurp(folder / names[i]);
            any_old |= got == kOld;
            EXPECT_TRUE(got == kOld || got == want[i])
                << names[i] << " is neither the old file nor the new one (" << got.size()
                << " bytes)";
          }
          mid_run += ended_by != 0 && any_old;
          for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string()[0], '.')
                << "left behind: " << entry.path().filename();
        }
  }
  std::cout << mid_run << " of " << trials << " runs were ended by their signal before OUT was "
            << "complete\n";
}

}  // namespace
