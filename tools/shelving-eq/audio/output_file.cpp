#include "tools/shelving-eq/audio/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// The temporary files a signal must not leave behind: a batch writes several at once. The handler
// reads only slots marked in use, each path complete before its mark.
constexpr int kGuardSlots = 512;
char g_guarded[kGuardSlots][PATH_MAX];
std::atomic<bool> g_in_use[kGuardSlots];
std::mutex g_guard_mutex;
bool g_handlers_installed = false;
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void remove_guarded_and_reraise(int signal_number) {
  for (int i = 0; i < kGuardSlots; ++i)
    if (g_in_use[i].load(std::memory_order_acquire)) unlink(g_guarded[i]);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

int guard(const std::string& path) {
  const std::lock_guard lock(g_guard_mutex);
  if (!g_handlers_installed) {
    for (int signal_number : kFatalSignals) {
      // A signal the caller chose to ignore stays ignored (a shell's nohup, a writer's SIGPIPE).
      struct sigaction previous {};
      sigaction(signal_number, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = remove_guarded_and_reraise;
      sigemptyset(&action.sa_mask);
      sigaction(signal_number, &action, nullptr);
    }
    g_handlers_installed = true;
  }
  for (int i = 0; i < kGuardSlots; ++i)
    if (!g_in_use[i].load(std::memory_order_relaxed)) {
      std::snprintf(g_guarded[i], sizeof g_guarded[i], "%s", path.c_str());
      g_in_use[i].store(true, std::memory_order_release);
      return i;
    }
  return -1;  // more at once than slots: that file is not guarded
}

void release(int slot) {
  if (slot < 0) return;
  const std::lock_guard lock(g_guard_mutex);
  g_in_use[slot].store(false, std::memory_order_release);
}

std::string reason() { return std::strerror(errno); }

// path with every symbolic link followed, the last one even when its target does not exist yet.
std::string follow_links(const std::string& path) {
  fs::path current = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
    const fs::path target = fs::read_symlink(current, error);
    if (error) return current.string();
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.string();
}

// ".NAME.XXXXXX" within the folder's name limit: long names are shortened, never refused.
std::string temp_pattern(const fs::path& target) {
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::string name = target.filename().string();
  const size_t room = static_cast<size_t>(name_max) - std::strlen("..XXXXXX");
  if (name.size() > room) name.resize(room);
  return (directory / ("." + name + ".XXXXXX")).string();
}

void sync_directory(const fs::path& target) {
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // some file systems refuse a folder's sync; the rename has happened either way
  close(fd);
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owns_fd_ = false;
    struct stat status {};
    seekable_ = fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    return;
  }
  target_ = follow_links(path);
  struct stat status {};
  const bool exists = stat(target_.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) throw ToolError(failure("it is a directory"));
  if (exists && !S_ISREG(status.st_mode)) {
    // A device or FIFO: the reader on the other side gets the stream itself.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError(failure(reason()));
    seekable_ = false;
    return;
  }

  std::string pattern = temp_pattern(target_);
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw ToolError(failure(reason()));
  temp_path_ = pattern;
  guard_slot_ = guard(temp_path_);

  // mkstemp makes the file private; give it the mode OUT has, or a new file would get.
  mode_t mode = 0666;
  if (exists) {
    mode = status.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  fchmod(fd_, mode);
}

OutputFile::~OutputFile() { discard(); }

std::string OutputFile::failure(const std::string& why) const {
  return "cannot write " + (path_ == "-" ? std::string("to standard output") : path_) + ": " + why;
}

void OutputFile::start_writeback() {
  if (!temp_path_.empty() && fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool write_all(int fd, const void* data, size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t done = ::write(fd, p, bytes);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done == 0) {
      errno = EIO;  // no progress, and no reason given
      return false;
    }
    p += done;
    bytes -= static_cast<size_t>(done);
  }
  return true;
}

void OutputFile::write(const void* data, size_t bytes) {
  if (!write_all(fd_, data, bytes)) throw ToolError(failure(reason()));
}

void OutputFile::discard() {
  if (fd_ >= 0 && owns_fd_) close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  release(guard_slot_);
  guard_slot_ = -1;
}

void OutputFile::commit() {
  const int descriptor = fd_;
  fd_ = -1;
  if (temp_path_.empty()) {
    if (owns_fd_ && close(descriptor) != 0) throw ToolError(failure(reason()));
    return;
  }
  // Synced before the rename: a power failure leaves the old OUT or the whole new one.
  if (fsync(descriptor) != 0) {
    const std::string why = reason();
    close(descriptor);
    throw ToolError(failure(why));
  }
  if (close(descriptor) != 0) throw ToolError(failure(reason()));
  if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) throw ToolError(failure(reason()));
  temp_path_.clear();
  release(guard_slot_);
  guard_slot_ = -1;
  sync_directory(target_);
}

bool OutputFile::commit_deferred(std::string* temp_path, std::string* target_path) {
  if (temp_path_.empty()) {
    commit();
    return false;
  }
  const int descriptor = fd_;
  fd_ = -1;
  if (close(descriptor) != 0) throw ToolError(failure(reason()));
  *temp_path = temp_path_;
  *target_path = target_;
  temp_path_.clear();
  release(guard_slot_);
  guard_slot_ = -1;
  return true;
}

int guard_temporary(const std::string& path) { return guard(path); }
void forget_guarded(int slot) { release(slot); }

std::vector<std::string> finish_deferred(const std::vector<std::string>& temp_paths,
                                         const std::vector<std::string>& target_paths) {
  std::vector<std::string> failures(temp_paths.size());
  // One sync of each file system the files are on: all their data reaches the disk before any
  // rename, as each file's own fsync would have it.
  std::vector<std::string> synced;
  for (const std::string& temp : temp_paths) {
    if (temp.empty()) continue;
    const std::string folder = fs::path(temp).parent_path().string();
    if (std::find(synced.begin(), synced.end(), folder) != synced.end()) continue;
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
    synced.push_back(folder);
  }
  for (size_t i = 0; i < temp_paths.size(); ++i) {
    if (temp_paths[i].empty()) continue;
    if (std::rename(temp_paths[i].c_str(), target_paths[i].c_str()) != 0) {
      failures[i] = "cannot write " + target_paths[i] + ": " + reason();
      unlink(temp_paths[i].c_str());
    }
  }
  for (const std::string& folder : synced) sync_directory(fs::path(folder) / "x");
  return failures;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void write_text_file(const std::string& path, const std::string& text) {
  OutputFile output(path);
  output.write(text.data(), text.size());
  output.commit();
}

}  // namespace shelving_eq_tool
