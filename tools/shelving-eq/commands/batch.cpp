// A batch: each file in a child process of its own, so that each gets its own module state,
// driver and instance, exactly as a single run (the module serves one call at a time, and
// shares one scratch buffer between all its instances). The children are forked from this
// process with the module loaded and started, and report back through a pipe.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

struct Child {
  size_t index;
  pid_t pid;
  std::string report;  // "ok\n" or "failed\n", then the lines to show
};

// Runs in the child: the whole process command, its messages gathered for the parent.
[[noreturn]] void run_child(const Module& module, const ProcessOptions& options, int report_fd) {
  std::string report;
  try {
    std::ostringstream out, err;
    const ProcessReport result = process_file(module, options);
    print_process_report(options, result, out, err);
    report = "ok\n" + err.str();
  } catch (const std::exception& e) {
    report = std::string("failed\n") + e.what() + "\n";
  }
  for (size_t at = 0; at < report.size();) {
    const ssize_t n = write(report_fd, report.data() + at, report.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  _exit(0);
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

  std::map<int, Child> running;  // by the read end of the child's pipe
  size_t next = 0, done = 0, failed = 0;
  // Nothing buffered may be written twice, by a child too.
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

  while (done < total) {
    while (running.size() < jobs && next < total) {
      const size_t index = next++;
      if (!failures[index].empty()) {
        settle(index, false, failures[index]);
        continue;
      }
      int pipe_fds[2];
      if (pipe(pipe_fds) != 0)
        throw ToolError(std::string("cannot start: ") + std::strerror(errno));
      ProcessOptions file = options.process;
      file.in = options.inputs[index];
      file.out = outputs[index];
      const pid_t pid = fork();
      if (pid < 0) throw ToolError(std::string("cannot start: ") + std::strerror(errno));
      if (pid == 0) {
        close(pipe_fds[0]);
        for (const auto& [fd, child] : running) close(fd);
        run_child(module, file, pipe_fds[1]);
      }
      close(pipe_fds[1]);
      running.emplace(pipe_fds[0], Child{index, pid, {}});
    }
    if (running.empty()) continue;
    std::vector<pollfd> polled;
    for (const auto& [fd, child] : running) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
      throw ToolError(std::string("cannot wait for a file: ") + std::strerror(errno));
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      Child& child = running.at(p.fd);
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        child.report.append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(p.fd);
      int status = 0;
      waitpid(child.pid, &status, 0);
      const bool reported =
          child.report.rfind("ok\n", 0) == 0 || child.report.rfind("failed\n", 0) == 0;
      if (!reported || !WIFEXITED(status))
        settle(child.index, false,
               WIFSIGNALED(status) ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                   : "ended without a report");
      else
        settle(child.index, child.report.rfind("ok\n", 0) == 0,
               child.report.substr(child.report.find('\n') + 1));
      running.erase(p.fd);
    }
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
