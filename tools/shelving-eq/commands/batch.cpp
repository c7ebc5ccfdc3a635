// A batch: each file in a worker process of its own (worker_pool.h), filtered exactly as a
// single run would; here, what the batch says and decides about its files. The workers hand
// their files over unsynced; the batch syncs them all at once and puts them in place. DIR is held
// open from the start, and every file is written through it, never through a link out of it
// unless --follow-symlinks asks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/worker_pool.h"
#include "tools/shelving-eq/progress_bar.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// "340 MB"
std::string size_text(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  return value >= 1e9   ? format_number("%.1f GB", value / 1e9)
         : value >= 1e6 ? format_number("%.0f MB", value / 1e6)
                        : format_number("%.0f kB", value / 1e3);
}

void make_output_dir(const std::string& output_dir) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (std::error_code is_dir_error; !fs::is_directory(output_dir, is_dir_error))
    throw ToolError("cannot write into " + output_dir + ": " +
                    (error ? error.message() : std::strerror(ENOTDIR)));
}

// DIR, held open for the batch's life; -1 when it does not exist (a dry run makes none).
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES) fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~HeldFolder() {
    if (fd_ >= 0) close(fd_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The batch's bookkeeping: where each file goes, which file is next, and what the batch says of
// its files as they settle (a line for each warning or failure, named by its input, with the
// progress line under them) and at the end.
class Ledger {
 public:
  // folder: DIR held open, or -1.
  Ledger(const BatchOptions& options, int folder, std::ostream& out, std::ostream& err)
      : options_(options),
        out_(out),
        err_(err),
        outputs_(options.inputs.size()),
        failures_(options.inputs.size()),
        sizes_(options.inputs.size()) {
    // The files' sizes weigh the progress: a batch of long and short files.
    for (size_t i = 0; i < sizes_.size(); ++i) {
      std::error_code error;
      const uintmax_t size = fs::file_size(options.inputs[i], error);
      sizes_[i] = error ? 0 : static_cast<uint64_t>(size);
      total_bytes_ += sizes_[i];
    }
    // Two inputs of one name would write one file: the later ones fail before they start.
    std::map<std::string, size_t> first_of;
    for (size_t i = 0; i < outputs_.size(); ++i) {
      outputs_[i] =
          batch_output_path(options.inputs[i], options.output_dir, options.process.format);
      const auto [at, fresh] = first_of.emplace(fs::absolute(outputs_[i]).lexically_normal(), i);
      if (!fresh)
        failures_[i] =
            "cannot write " + outputs_[i] + ": " + options.inputs[at->second] + " goes there too";
      // Said before anything is read, in a dry run too; the writer refuses it again should a
      // link be put there meanwhile.
      struct stat status {};
      if (failures_[i].empty() && folder >= 0 && !options.process.follow_symlinks &&
          fstatat(folder, fs::path(outputs_[i]).filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(status.st_mode))
        failures_[i] = "cannot write " + outputs_[i] + ": " + kLinkInBatchRefused;
    }
  }

  const std::vector<std::string>& outputs() const { return outputs_; }

  // The next file a worker can take (none left: -1), settling those that failed before they
  // started.
  long next() {
    while (next_ < outputs_.size() && !failures_[next_].empty()) {
      settle(next_, false, failures_[next_]);
      ++next_;
    }
    return next_ < outputs_.size() ? static_cast<long>(next_++) : -1;
  }

  void settle(size_t index, bool ok, const std::string& messages) {
    ++done_;
    done_bytes_ += sizes_[index];
    if (!ok) {
      fail(index, one_line(messages));
    } else if (options_.verbosity > 0) {
      std::istringstream lines(messages);
      for (std::string line; std::getline(lines, line);) {
        // A dry run's line goes where a single run's does; the rest are named by their input.
        if (line.rfind("Would write ", 0) == 0) {
          out_ << line << "\n";
          continue;
        }
        const bool warning = line.rfind(kWarningPrefix, 0) == 0;
        if (warning)
          line.erase(0, std::strlen(kWarningPrefix));
        else if (line.rfind("shelving-eq: ", 0) == 0)
          line.erase(0, std::strlen("shelving-eq: "));
        if (!line.empty()) say(index, line, warning);
      }
    }
    if (options_.progress) show_progress();
  }

  // A file that failed, once settled or after.
  void fail(size_t index, const std::string& why) {
    ++failed_;
    say(index, why);
  }

  // The summary; returns the exit status.
  int finish(std::ostream& out, unsigned jobs, double seconds) {
    line_.finish();
    const size_t total = outputs_.size();
    const std::string failed = failed_ ? "; " + std::to_string(failed_) + " failed" : "";
    if (options_.process.dry_run) {
      out << "Would filter " << total - failed_ << " of " << total << " files into "
          << options_.output_dir << failed << "; nothing written (--dry-run)\n";
      return failed_ == 0 ? 0 : 1;
    }
    // As many at a time as there were files to share out, at most.
    const size_t at_once = std::min<size_t>(jobs, std::max<size_t>(total, 1));
    out << "Filtered " << total - failed_ << " of " << total << (total == 1 ? " file" : " files")
        << " into " << options_.output_dir << " in " << format_number("%.2f", seconds) << " s"
        << (at_once > 1 ? ", " + std::to_string(at_once) + " at a time" : std::string()) << failed
        << "\n";
    return failed_ == 0 ? 0 : 1;
  }

  void show_progress() {
    const size_t total = outputs_.size();
    const double fraction =
        total_bytes_ > 0 ? static_cast<double>(done_bytes_) / static_cast<double>(total_bytes_)
                         : static_cast<double>(done_) / static_cast<double>(total);
    line_.show(fraction, std::to_string(done_) + "/" + std::to_string(total) + " files" +
                             (total_bytes_ > 0
                                  ? ", " + size_text(done_bytes_) + " of " + size_text(total_bytes_)
                                  : std::string()));
  }

 private:
  void say(size_t index, const std::string& line, bool warning = false) {
    if (line_.drawn()) std::fprintf(stderr, "\r\033[K");
    err_ << (warning ? kWarningPrefix : "shelving-eq: ") << options_.inputs[index] << ": " << line
         << "\n";
  }

  const BatchOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<std::string> outputs_;
  std::vector<std::string> failures_;  // empty: none yet
  std::vector<uint64_t> sizes_;
  uint64_t total_bytes_ = 0;
  uint64_t done_bytes_ = 0;
  ProgressLine line_;
  size_t next_ = 0;
  size_t done_ = 0;
  size_t failed_ = 0;
};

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

int run_batch(const Module& module, const BatchOptions& given, std::ostream& out,
              std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  if (!given.process.dry_run) make_output_dir(given.output_dir);
  const HeldFolder folder(given.output_dir);
  if (folder.fd() < 0 && !given.process.dry_run)
    throw ToolError("cannot write into " + given.output_dir + ": " + std::strerror(errno));
  BatchOptions options = given;
  options.process.out_folder = folder.fd();
  const unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  Ledger ledger(options, folder.fd(), out, err);
  // Files written but not yet in place: the batch syncs once for all of them at the end. Given
  // up on an error, the pool stops its workers and the files taken over are removed.
  HandedFiles handed(options.inputs.size(), jobs);
  WorkerPool pool(module, options, ledger.outputs(), &handed);
  WorkerPool::Files files;
  files.next = [&] { return ledger.next(); };
  files.settle = [&](size_t index, bool ok, const std::string& messages) {
    ledger.settle(index, ok, messages);
  };
  // The progress line's clock runs while the first files are still on their way.
  if (options.progress) files.idle = [&] { ledger.show_progress(); };
  // Nothing buffered may be written twice, by a worker too.
  out.flush();
  err.flush();
  std::fflush(nullptr);
  pool.run(jobs, files);

  const std::vector<std::string> unfinished = handed.commit();
  for (size_t i = 0; i < unfinished.size(); ++i)
    if (!unfinished[i].empty()) ledger.fail(i, unfinished[i]);
  return ledger.finish(
      out, jobs, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace shelving_eq_tool
