#include "tools/shelving-eq/audio/output_file.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// The temporary files a signal must not leave behind, each by its folder and name: a batch holds
// one for each file until its end, so the table grows by chunks, never moved nor freed. The
// handler reads only slots marked in use, each complete before its mark; the marks and links are
// atomic because the filter's threads may take the signal.
constexpr int kChunkSlots = 1024;
struct Guarded {
  int directory;
  char name[NAME_MAX + 1];
};
struct GuardChunk {
  Guarded slots[kChunkSlots];
  std::atomic<bool> in_use[kChunkSlots];
  std::atomic<GuardChunk*> next{nullptr};
};
GuardChunk g_guards;
std::mutex g_guard_mutex;

// A batch's workers, sent on the signal that ends the batch and waited for, so that each removes
// its own files before the batch ends.
constexpr int kWorkerSlots = 1024;
std::atomic<pid_t> g_workers[kWorkerSlots];

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
std::atomic<bool> g_handlers_installed{false};

// What pending files commit_deferred left here.
std::vector<PendingFile> g_pending;

void wait_for_workers() {
  constexpr long kStepNs = 1000000;  // 1 ms
  constexpr int kSteps = 10000;      // 10 s, then they are killed
  for (int step = 0;; ++step) {
    bool any = false;
    for (std::atomic<pid_t>& slot : g_workers) {
      const pid_t pid = slot.load(std::memory_order_acquire);
      if (pid <= 0) continue;
      if (step == kSteps) kill(pid, SIGKILL);
      const pid_t got = waitpid(pid, nullptr, step >= kSteps ? 0 : WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR))
        slot.store(0, std::memory_order_release);
      else
        any = true;
    }
    if (!any) return;
    const timespec pause{0, kStepNs};
    nanosleep(&pause, nullptr);
  }
}

void remove_guarded_and_reraise(int signal_number, siginfo_t* info, void*) {
  // The file size limit's own signal comes with the write that passed it, which then fails with
  // EFBIG: that failure is reported and cleaned up as any other. Sent by anyone else, it ends
  // the tool as the others do.
  if (signal_number == SIGXFSZ && info != nullptr && info->si_code == SI_USER &&
      info->si_pid == getpid())
    return;
  const int saved_errno = errno;
  for (std::atomic<pid_t>& slot : g_workers) {
    const pid_t pid = slot.load(std::memory_order_acquire);
    if (pid > 0) kill(pid, signal_number);
  }
  wait_for_workers();
  for (GuardChunk* chunk = &g_guards; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire))
    for (int i = 0; i < kChunkSlots; ++i)
      if (chunk->in_use[i].load(std::memory_order_acquire))
        unlinkat(chunk->slots[i].directory, chunk->slots[i].name, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  errno = saved_errno;  // not reached: the signal ends the process
}

int guard(int directory, const std::string& name) {
  install_signal_handlers();
  const std::lock_guard lock(g_guard_mutex);
  int base = 0;
  for (GuardChunk* chunk = &g_guards;; chunk = chunk->next.load(std::memory_order_relaxed)) {
    for (int i = 0; i < kChunkSlots; ++i)
      if (!chunk->in_use[i].load(std::memory_order_relaxed)) {
        chunk->slots[i].directory = directory;
        std::snprintf(chunk->slots[i].name, sizeof chunk->slots[i].name, "%s", name.c_str());
        chunk->in_use[i].store(true, std::memory_order_release);
        return base + i;
      }
    base += kChunkSlots;
    if (chunk->next.load(std::memory_order_relaxed) == nullptr)
      chunk->next.store(new GuardChunk, std::memory_order_release);  // kept for the process's life
  }
}

void release(int slot) {
  if (slot < 0) return;
  const std::lock_guard lock(g_guard_mutex);
  GuardChunk* chunk = &g_guards;
  for (; slot >= kChunkSlots; slot -= kChunkSlots) chunk = chunk->next.load();
  chunk->in_use[slot].store(false, std::memory_order_release);
}

std::string reason() { return std::strerror(errno); }
std::string reason(int error) { return std::strerror(error); }

// Where OUT's folder is what refuses, the folder is named: OUT itself may not exist yet.
std::string folder_failure(const std::string& folder, const std::string& why) {
  return "cannot write into " + folder + " (OUT's folder): " + why;
}

// path with every symbolic link followed, the last one even when its target does not exist yet.
// Empty, errno ELOOP, for a loop (or more links in a row than the kernel follows).
std::string follow_links(const std::string& path) {
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int depth = 0;; ++depth) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current.string();
    if (depth == kMaxLinks) {
      errno = ELOOP;
      return {};
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return current.string();
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

// ".NAME.XXXXXX" within the folder's name limit: long names are shortened, never refused.
std::string temp_name_for(int directory, const std::string& name) {
  long name_max = fpathconf(directory, _PC_NAME_MAX);
  if (name_max <= 0 || name_max > NAME_MAX) name_max = NAME_MAX;
  std::string base = name;
  const size_t room = static_cast<size_t>(name_max) - std::strlen("..XXXXXX");
  if (base.size() > room) base.resize(room);
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet: the clock and the pid differ enough between tries and runs.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto mixed =
        static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
    for (unsigned char& byte : random) {
      byte = static_cast<unsigned char>(mixed);
      mixed = mixed * 6364136223846793005ul + 1442695040888963407ul;
      mixed ^= mixed >> 29;
    }
  }
  std::string suffix;
  for (const unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return "." + base + "." + suffix;
}

// A folder to work in: readable where it may be (to sync it), else held by path only.
int open_directory(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

}  // namespace

void install_signal_handlers() {
  if (g_handlers_installed.exchange(true)) return;
  for (const int signal_number : kFatalSignals) {
    // A signal the caller chose to ignore stays ignored (a shell's nohup, a writer's SIGPIPE).
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_sigaction = remove_guarded_and_reraise;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int other : kFatalSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (const int signal_number : kFatalSignals) sigaddset(&fatal, signal_number);
  sigemptyset(&saved_);
  pthread_sigmask(SIG_BLOCK, &fatal, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void watch_worker(pid_t pid) {
  install_signal_handlers();
  for (std::atomic<pid_t>& slot : g_workers) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_worker(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_workers) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void become_worker() {
  for (GuardChunk* chunk = &g_guards; chunk != nullptr; chunk = chunk->next.load())
    for (std::atomic<bool>& in_use : chunk->in_use) in_use.store(false);
  for (std::atomic<pid_t>& slot : g_workers) slot.store(0);
  g_pending.clear();
  // A parent gone without a word (SIGKILL) leaves no worker writing on: this one removes its
  // files and ends.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) raise(SIGTERM);
}

namespace {

// rename, or with keep_existing a rename that never replaces a file (one made meanwhile too):
// renameat2's RENAME_NOREPLACE, else, where the file system lacks it, a hard link and an unlink.
int rename_in(int directory, const char* from, const char* to, bool keep_existing) {
  if (!keep_existing) return renameat(directory, from, directory, to);
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (linkat(directory, from, directory, to, 0) != 0) return -1;
  unlinkat(directory, from, 0);
  return 0;
}

// An unnamed temporary file in directory, or -1 (errno set); *unsupported when the file system
// (or the kernel) has none, and a named one must do.
int open_unnamed(int directory, bool* unsupported) {
  const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  *unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  return fd;
}

// Gives the unnamed file fd the name `name` in directory; never replaces a file (EEXIST).
// Through /proc, which any user may; AT_EMPTY_PATH, which wants a capability, where /proc is
// not mounted.
int link_unnamed(int fd, int directory, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  struct stat proc {};
  if (error != ENOENT || stat("/proc/self/fd", &proc) == 0) return -1;
  if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EPERM) errno = error;
  return -1;
}

// Gives the unnamed file fd a hidden name beside `name` (".NAME.XXXXXX"), returned; empty,
// errno set, on failure.
std::string link_hidden(int fd, int directory, const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string hidden = temp_name_for(directory, name);
    if (link_unnamed(fd, directory, hidden.c_str()) == 0) return hidden;
    if (errno != EEXIST) break;
  }
  return {};
}

// Puts the complete unnamed file fd in place as name: linked straight in where no file is (with
// keep_existing only there), else linked under a hidden name and renamed over the old file at
// once. Between those two calls the catchable signals wait here, and the hidden name is guarded
// should one reach another thread; SIGKILL or a power cut there leaves the hidden file,
// complete, beside the old one. -1, errno set, on failure.
int place_unnamed(int fd, int directory, const std::string& name, bool keep_existing) {
  if (link_unnamed(fd, directory, name.c_str()) == 0) return 0;
  if (errno != EEXIST || keep_existing) return -1;
  const SignalsHeld held;
  const std::string hidden = link_hidden(fd, directory, name);
  if (hidden.empty()) return -1;
  const int slot = guard(directory, hidden);
  const int placed = renameat(directory, hidden.c_str(), directory, name.c_str());
  const int error = errno;
  if (placed != 0) unlinkat(directory, hidden.c_str(), 0);
  release(slot);
  errno = error;
  return placed;
}

}  // namespace

const char kLinkInBatchRefused[] =
    "it is a symbolic link, which a batch does not follow out of its folder "
    "(--follow-symlinks follows it)";

OutputFile::OutputFile(const std::string& path, bool keep_existing, const OutputFolder& folder)
    : path_(path), keep_existing_(keep_existing) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owns_fd_ = false;
    struct stat status {};
    seekable_ = fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    return;
  }
  struct stat status {};
  bool exists = find_target(path, folder, &status);
  if (exists && S_ISDIR(status.st_mode)) fail("it is a directory");
  if (exists && keep_existing && S_ISREG(status.st_mode))
    fail("it exists, and -n/--no-clobber keeps it");
  if (exists && !S_ISREG(status.st_mode)) {
    open_stream_target();
    return;
  }
  open_folder(&exists, &status);
  make_temporary();
  take_owner_and_mode(exists, status);
}

// Until the temporary file is made and guarded, a failure closes what was opened.
void OutputFile::fail(const std::string& why) {
  discard();
  throw ToolError(failure(why));
}

// Whether OUT exists, and what it is: a batch's name looked up in its folder, never followed,
// any other path with its links followed.
bool OutputFile::find_target(const std::string& path, const OutputFolder& folder,
                             struct stat* status) {
  bool exists = false;
  if (folder.directory >= 0 && !folder.follow_links) {
    // A batch's name in its folder, never followed: everything below goes through the folder's
    // descriptor, so no link put there meanwhile leads anywhere else.
    name_ = fs::path(path).filename().string();
    target_ = path;
    directory_ = fcntl(folder.directory, F_DUPFD_CLOEXEC, 0);
    if (directory_ < 0) throw ToolError(failure(reason()));
    exists = fstatat(directory_, name_.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) fail(reason());
    if (exists && S_ISLNK(status->st_mode)) fail(kLinkInBatchRefused);
  } else {
    target_ = follow_links(path);
    if (target_.empty()) throw ToolError(failure(reason()));
    exists = stat(target_.c_str(), status) == 0;
    if (!exists && errno == ENOTDIR) {
      const fs::path parent = fs::path(target_).parent_path();
      throw ToolError(folder_failure(parent.empty() ? "." : parent.string(), reason()));
    }
    if (!exists && errno != ENOENT) throw ToolError(failure(reason()));
  }
  return exists;
}

// A device or FIFO: the reader on the other side gets the stream itself.
void OutputFile::open_stream_target() {
  fd_ = directory_ >= 0 ? openat(directory_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)
                        : open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) fail(errno == ELOOP && directory_ >= 0 ? kLinkInBatchRefused : reason());
  if (directory_ >= 0) close(directory_);
  directory_ = -1;
  seekable_ = false;
}

// OUT's folder, held open, where it is not yet; and an OUT there that this user may write.
void OutputFile::open_folder(bool* exists, struct stat* status) {
  if (directory_ < 0) {
    const fs::path target(target_);
    name_ = target.filename().string();
    const std::string folder_name = target.has_parent_path() ? target.parent_path().string() : ".";
    directory_ = open_directory(folder_name);
    if (directory_ < 0) throw ToolError(folder_failure(folder_name, reason()));
    *exists = fstatat(directory_, name_.c_str(), status, 0) == 0;
  }
  // As the other tools that write files do: a file the user could not write is not replaced,
  // though the folder would allow it. Root may, as it may write into it.
  if (*exists && faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS) != 0) fail(reason());
}

// The temporary file beside OUT: an unnamed one where the file system makes them, else a named
// one, guarded.
void OutputFile::make_temporary() {
  // What cannot be made in the folder is the folder's failure, and named so.
  const auto folder_name = [this] {
    const fs::path target(target_);
    return target.has_parent_path() ? target.parent_path().string() : std::string(".");
  };
  bool unsupported = false;
  fd_ = open_unnamed(directory_, &unsupported);
  unnamed_ = fd_ >= 0;
  if (fd_ < 0 && !unsupported) {
    const int error = errno;
    discard();
    throw ToolError(folder_failure(folder_name(), reason(error)));
  }
  if (fd_ < 0) {
    // Made and guarded at once: a signal in between would leave it.
    const SignalsHeld held;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_name_ = temp_name_for(directory_, name_);
      fd_ = openat(directory_, temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int error = errno;
      temp_name_.clear();
      discard();
      throw ToolError(folder_failure(folder_name(), reason(error)));
    }
    guard_slot_ = guard(directory_, temp_name_);
  }
}

// The temporary file is private until it is complete; then it gets what OUT has: its owner and
// group where this user may give them (cp -p's way: only root may give a file away), and its
// mode. A new file gets the mode the umask leaves.
void OutputFile::take_owner_and_mode(bool exists, const struct stat& status) {
  mode_t mode = 0666;
  if (exists) {
    mode = status.st_mode & 07777;
    if (fchown(fd_, status.st_uid, status.st_gid) != 0) {
      // The group alone may be one of the user's; a set-id bit is kept only with its owner and
      // group.
      mode &= static_cast<mode_t>(~S_ISUID);
      if (fchown(fd_, static_cast<uid_t>(-1), status.st_gid) != 0)
        mode &= static_cast<mode_t>(~S_ISGID);
    }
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
  if ((unnamed_ || !temp_name_.empty()) && fd_ >= 0)
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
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
  unnamed_ = false;
  if (!temp_name_.empty()) unlinkat(directory_, temp_name_.c_str(), 0);
  temp_name_.clear();
  release(guard_slot_);
  guard_slot_ = -1;
  if (directory_ >= 0) close(directory_);
  directory_ = -1;
}

void OutputFile::commit() {
  const int descriptor = fd_;
  fd_ = -1;
  if (!unnamed_ && temp_name_.empty()) {
    if (owns_fd_ && close(descriptor) != 0) throw ToolError(failure(reason()));
    return;
  }
  // Synced before it is put in place: a power failure leaves the old OUT or the whole new one.
  if (fsync(descriptor) != 0) {
    const std::string why = reason();
    close(descriptor);
    throw ToolError(failure(why));
  }
  const auto placing_failed = [this] {
    return failure(errno == EEXIST
                       ? std::string("it came to exist meanwhile, and -n/--no-clobber keeps it")
                       : reason());
  };
  if (unnamed_) {
    unnamed_ = false;
    if (place_unnamed(descriptor, directory_, name_, keep_existing_) != 0) {
      const std::string why = placing_failed();
      close(descriptor);
      throw ToolError(why);
    }
    close(descriptor);  // synced: nothing is left to fail
  } else {
    if (close(descriptor) != 0) throw ToolError(failure(reason()));
    if (rename_in(directory_, temp_name_.c_str(), name_.c_str(), keep_existing_) != 0)
      throw ToolError(placing_failed());
  }
  temp_name_.clear();
  release(guard_slot_);
  guard_slot_ = -1;
  fsync(directory_);  // some file systems refuse a folder's sync; the rename has happened anyway
  close(directory_);
  directory_ = -1;
}

bool OutputFile::commit_deferred(std::string* temp_path, std::string* target_path) {
  if (!unnamed_ && temp_name_.empty()) {
    commit();
    return false;
  }
  const int descriptor = fd_;
  fd_ = -1;
  if (unnamed_) {
    temp_path->clear();
  } else {
    if (close(descriptor) != 0) throw ToolError(failure(reason()));
    *temp_path = (fs::path(target_).parent_path() / temp_name_).string();
  }
  *target_path = target_;
  g_pending.push_back({directory_, unnamed_ ? descriptor : -1, temp_name_, name_, target_,
                       guard_slot_, keep_existing_});
  directory_ = -1;
  unnamed_ = false;
  temp_name_.clear();
  guard_slot_ = -1;
  return true;
}

std::vector<PendingFile> take_pending() { return std::exchange(g_pending, {}); }

void guard_pending(PendingFile* file) {
  const SignalsHeld held;
  file->guard_slot = guard(file->directory, file->temp_name);
}

void release_pending(PendingFile* file) {
  release(file->guard_slot);
  file->guard_slot = -1;
}

void discard_pending(PendingFile* file) {
  if (file->fd >= 0)
    close(file->fd);
  else
    unlinkat(file->directory, file->temp_name.c_str(), 0);
  file->fd = -1;
  release_pending(file);
}

bool name_pending(PendingFile* file) {
  // Named and guarded at once: a signal in between would leave it.
  const SignalsHeld held;
  file->temp_name = link_hidden(file->fd, file->directory, file->target_name);
  if (file->temp_name.empty()) return false;
  file->guard_slot = guard(file->directory, file->temp_name);
  close(file->fd);
  file->fd = -1;
  return true;
}

std::vector<std::string> finish_deferred(const std::vector<PendingFile*>& files) {
  std::vector<std::string> failures(files.size());
  // One sync of each file system the files are on: all their data reaches the disk before any
  // rename, as each file's own fsync would have it.
  std::vector<std::pair<dev_t, ino_t>> folders;
  std::vector<int> folder_fds;
  std::vector<dev_t> synced;
  for (const PendingFile* file : files) {
    if (file == nullptr) continue;
    struct stat status {};
    if (fstat(file->directory, &status) != 0) continue;
    if (std::find(folders.begin(), folders.end(), std::pair(status.st_dev, status.st_ino)) ==
        folders.end()) {
      folders.emplace_back(status.st_dev, status.st_ino);
      folder_fds.push_back(file->directory);
    }
    if (std::find(synced.begin(), synced.end(), status.st_dev) != synced.end()) continue;
    if (syncfs(file->directory) != 0) sync();  // a folder held by path only
    synced.push_back(status.st_dev);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    PendingFile* file = files[i];
    if (file == nullptr) continue;
    const bool placed =
        file->fd >= 0
            ? place_unnamed(file->fd, file->directory, file->target_name, file->keep_existing) == 0
            : rename_in(file->directory, file->temp_name.c_str(), file->target_name.c_str(),
                        file->keep_existing) == 0;
    if (!placed) {
      failures[i] = "cannot write " + file->shown + ": " +
                    (errno == EEXIST ? "it exists, and -n/--no-clobber keeps it" : reason());
      if (file->fd < 0) unlinkat(file->directory, file->temp_name.c_str(), 0);
    }
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    release_pending(file);
  }
  for (const int fd : folder_fds) fsync(fd);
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
