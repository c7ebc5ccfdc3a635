// A batch: each file in a child process of its own, so that each gets its own module state,
// driver and instance, exactly as a single run (the module serves one call at a time, and
// shares one scratch buffer between all its instances). The children are forked from this
// process with the module loaded and started, and report back through a pipe. They leave their
// files unsynced beside their targets; the batch syncs them all at once and renames them.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// One file as a single run makes it, its messages gathered for the parent: "ok", the temporary
// file and its target, then the warnings; or "failed" and the reason.
std::string process_one(const Module& module, const ProcessOptions& options) {
  try {
    std::ostringstream out, err;
    const ProcessReport result = process_file(module, options);
    print_process_report(options, result, out, err);
    return "ok\n" + result.pending_temp + "\t" + result.pending_target + "\n" + err.str();
  } catch (const std::exception& e) {
    return std::string("failed\n") + e.what() + "\n";
  }
}

// A worker: a process forked with the module loaded and started that filters the files it is
// sent, one at a time, each with a driver and instances of its own.
struct Worker {
  pid_t pid = -1;
  int to_worker = -1;    // file numbers, one a line
  int from_worker = -1;  // reports, each ended by a NUL
  long busy = -1;        // the file it is on
  std::string received;
};

[[noreturn]] void worker_main(const Module& module, const BatchOptions& options,
                              const std::vector<std::string>& outputs, int commands, int reports) {
  std::string line;
  char c;
  while (read(commands, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const size_t index = std::stoul(line);
    line.clear();
    ProcessOptions file = options.process;
    file.defer_commit = true;
    file.in = options.inputs[index];
    file.out = outputs[index];
    const std::string report = process_one(module, file) + '\0';
    if (!write_all(reports, report.data(), report.size())) break;
  }
  _exit(0);
}

Worker start_worker(const Module& module, const BatchOptions& options,
                    const std::vector<std::string>& outputs, const std::vector<Worker>& others) {
  int commands[2], reports[2];
  if (pipe(commands) != 0 || pipe(reports) != 0)
    throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
  if (pid == 0) {
    close(commands[1]);
    close(reports[0]);
    for (const Worker& other : others) {
      if (other.to_worker >= 0) close(other.to_worker);
      if (other.from_worker >= 0) close(other.from_worker);
    }
    worker_main(module, options, outputs, commands[0], reports[1]);
  }
  close(commands[0]);
  close(reports[1]);
  Worker worker;
  worker.pid = pid;
  worker.to_worker = commands[1];
  worker.from_worker = reports[0];
  return worker;
}

void show_progress(size_t done, size_t total) {
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(done * kWidth / std::max<size_t>(total, 1));
  std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu files", filled,
               "########################################", kWidth - filled, "", done, total);
  std::fflush(stderr);
}

}  // namespace

std::string batch_output_path(const std::string& in, const std::string& output_dir,
                              const std::string& format) {
  fs::path name = fs::path(in).filename();
  // A container named by --format gives the file that container's extension.
  const std::string container = format.substr(0, format.find(':'));
  if (!container.empty() && format_for_extension("x." + container) != 0)
    name.replace_extension(container);
  return (fs::path(output_dir) / name).string();
}

int run_batch(const Module& module, const BatchOptions& options, std::ostream& out,
              std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code error;
  fs::create_directories(options.output_dir, error);
  if (!fs::is_directory(options.output_dir, error))
    throw ToolError("cannot write into " + options.output_dir + ": " +
                    (error ? error.message() : "not a directory"));
  const size_t total = options.inputs.size();
  const unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());

  // Two inputs of one name would write one file: the later ones fail.
  std::vector<std::string> outputs(total);
  std::map<std::string, size_t> first_of;
  std::vector<std::string> failures(total);
  for (size_t i = 0; i < total; ++i) {
    outputs[i] = batch_output_path(options.inputs[i], options.output_dir, options.process.format);
    const auto [at, fresh] = first_of.emplace(fs::absolute(outputs[i]).lexically_normal(), i);
    if (!fresh)
      failures[i] =
          "cannot write " + outputs[i] + ": " + options.inputs[at->second] + " goes there too";
  }

  // Files written but not yet in place: the batch syncs once for all of them at the end.
  std::vector<std::string> temps(total), targets(total);
  std::vector<int> guards;
  size_t next = 0, done = 0, failed = 0;
  // Nothing buffered may be written twice, by a worker too.
  out.flush();
  err.flush();
  std::fflush(nullptr);
  auto settle = [&](size_t index, bool ok, const std::string& lines) {
    ++done;
    if (!ok) {
      ++failed;
      err << (options.progress ? "\r\033[K" : "") << "shelving-eq: " << options.inputs[index]
          << ": " << one_line(lines) << "\n";
    } else {
      std::istringstream warnings(lines);
      for (std::string line; std::getline(warnings, line);) {
        if (line.rfind("shelving-eq: ", 0) == 0) line.erase(0, std::strlen("shelving-eq: "));
        if (!line.empty())
          err << (options.progress ? "\r\033[K" : "") << "shelving-eq: " << options.inputs[index]
              << ": " << line << "\n";
      }
    }
    if (options.progress) show_progress(done, total);
  };
  auto settle_report = [&](size_t index, const std::string& report) {
    if (report.rfind("ok\n", 0) != 0) {
      settle(index, false, report.substr(report.find('\n') + 1));
      return;
    }
    const std::string rest = report.substr(3);
    const size_t line_end = rest.find('\n');
    const std::string pending = rest.substr(0, line_end);
    const size_t tab = pending.find('\t');
    if (tab != std::string::npos && tab > 0) {
      temps[index] = pending.substr(0, tab);
      targets[index] = pending.substr(tab + 1);
      guards.push_back(guard_temporary(temps[index]));
    }
    settle(index, true, rest.substr(line_end + 1));
  };
  // The next file a worker can take, settling those that failed before they started.
  auto next_file = [&]() -> long {
    while (next < total && !failures[next].empty()) {
      settle(next, false, failures[next]);
      ++next;
    }
    return next < total ? static_cast<long>(next++) : -1;
  };
  auto assign = [&](Worker& worker) {
    const long index = next_file();
    worker.busy = index;
    if (index < 0) {
      close(worker.to_worker);
      worker.to_worker = -1;
    } else if (const std::string line = std::to_string(index) + "\n";
               !write_all(worker.to_worker, line.data(), line.size())) {
      throw ToolError(std::string("cannot reach a worker: ") + std::strerror(errno));
    }
  };

  std::signal(SIGPIPE, SIG_IGN);  // a worker that died is noticed by its pipe's end, not this
  std::vector<Worker> workers;
  while (workers.size() < std::min<size_t>(jobs, total)) {
    workers.push_back(start_worker(module, options, outputs, workers));
    assign(workers.back());
  }
  while (std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid > 0; })) {
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < workers.size(); ++i)
      if (workers[i].pid > 0) {
        polled.push_back({workers[i].from_worker, POLLIN, 0});
        which.push_back(i);
      }
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw ToolError(std::string("cannot wait for a file: ") + std::strerror(errno));
    }
    for (size_t p = 0; p < polled.size(); ++p) {
      if (polled[p].revents == 0) continue;
      Worker& worker = workers[which[p]];
      char buffer[4096];
      const ssize_t n = read(worker.from_worker, buffer, sizeof buffer);
      if (n > 0) {
        worker.received.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = worker.received.find('\0')) != std::string::npos;) {
          settle_report(static_cast<size_t>(worker.busy), worker.received.substr(0, end));
          worker.received.erase(0, end + 1);
          assign(worker);
        }
        continue;
      }
      // The worker has ended: done, or killed on a file (which then failed).
      close(worker.from_worker);
      worker.from_worker = -1;
      if (worker.to_worker >= 0) close(worker.to_worker);
      worker.to_worker = -1;
      int status = 0;
      waitpid(worker.pid, &status, 0);
      worker.pid = -1;
      if (worker.busy >= 0) {
        settle(static_cast<size_t>(worker.busy), false,
               WIFSIGNALED(status) ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                   : "ended without a report");
        if (next < total) {
          workers[which[p]] = start_worker(module, options, outputs, workers);
          assign(workers[which[p]]);
        }
      }
    }
  }
  const std::vector<std::string> unfinished = finish_deferred(temps, targets);
  for (const int slot : guards) forget_guarded(slot);
  for (size_t i = 0; i < total; ++i)
    if (!unfinished[i].empty()) {
      ++failed;
      err << (options.progress ? "\r\033[K" : "") << "shelving-eq: " << options.inputs[i] << ": "
          << unfinished[i] << "\n";
    }
  if (options.progress) std::fprintf(stderr, "\r\033[K");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out << "Filtered " << total - failed << " of " << total << " files into " << options.output_dir
      << " in " << format_number("%.2f", seconds) << " s, " << jobs << " at a time"
      << (failed ? "; " + std::to_string(failed) + " failed" : std::string()) << "\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace shelving_eq_tool
