// Where every file the tool writes goes. A regular file (or a new path) is written to an unnamed
// temporary file in its folder (O_TMPFILE: the kernel frees it however the tool ends, SIGKILL
// too), synced to disk and linked in over OUT only when complete. Where the file system has no
// unnamed files, a named one beside OUT takes its place, removed on a failure or on a signal that
// ends the tool (all but SIGKILL). The folder is held open from the start: the temporary file is
// made, linked, renamed and removed in it even if it is moved meanwhile. A symbolic link is
// followed: its target is what gets replaced; a loop of links is refused. A batch writes names in
// its own folder, held open, and refuses a link there unless asked to follow it. An OUT the user
// could not write is refused; a replaced one keeps its owner, group and mode where the user may
// set them. A character device, a FIFO or "-" (standard output) is written into directly, as it
// is.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace shelving_eq_tool {

// A batch's folder, held open by the batch, and whether a link named there is followed.
struct OutputFolder {
  int directory = -1;         // -1: OUT is a path like any other
  bool follow_links = false;  // --follow-symlinks: followed as a single run follows it
};

// Why a batch refuses an OUT in its folder that is a symbolic link.
extern const char kLinkInBatchRefused[];

class OutputFile {
 public:
  // keep_existing (-n): an existing file is refused, and the rename never replaces one. With a
  // folder, OUT is path's last name in it, and nothing is written outside it unless the folder
  // says to follow links.
  explicit OutputFile(const std::string& path, bool keep_existing = false,
                      const OutputFolder& folder = {});  // throws ToolError
  ~OutputFile();                                         // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  // As given, for messages.
  const std::string& path() const { return path_; }
  // False for a device, a FIFO or a pipe: written front to back, never sought.
  bool seekable() const { return seekable_; }
  // Starts writing back what is written so far, without waiting: the sync before the rename
  // then has little left to do. Nothing for a file written into directly.
  void start_writeback();
  // Writes all of data, or throws ToolError with the reason.
  void write(const void* data, size_t bytes);
  // Puts the file in place (a temporary file: synced and linked or renamed over the target, the
  // folder synced) or closes what was written into directly. Throws ToolError.
  void commit();
  // For a batch, which syncs once for all its files: leaves the temporary file unsynced among
  // this process's pending files (take_pending), an unnamed one still open, a named one closed
  // and still guarded. The paths are for messages (an unnamed file's is empty). Returns false
  // (and commits) where the output is written into directly.
  bool commit_deferred(std::string* temp_path, std::string* target_path);
  void discard();
  // "cannot write PATH: REASON"
  std::string failure(const std::string& reason) const;

 private:
  // Opening, step by step.
  [[noreturn]] void fail(const std::string& why);
  bool find_target(const std::string& path, const OutputFolder& folder, struct stat* status);
  void open_stream_target();
  void open_folder(bool* exists, struct stat* status);
  void make_temporary();
  void take_owner_and_mode(bool exists, const struct stat& status);

  std::string path_;
  std::string target_;     // path with its links followed
  int directory_ = -1;     // target's folder, held open
  std::string name_;       // target's name in it
  std::string temp_name_;  // a named temporary file's
  bool unnamed_ = false;   // fd_ is an unnamed temporary file
  int fd_ = -1;
  bool owns_fd_ = true;
  bool seekable_ = true;
  int guard_slot_ = -1;
  bool keep_existing_ = false;
};

// A temporary file written, waiting to be put in place over its target in the same folder: an
// unnamed one by its open descriptor, a named one (closed) by its name. directory is not owned:
// whoever holds the folder open closes it; fd is.
struct PendingFile {
  int directory = -1;
  int fd = -1;            // an unnamed file's; -1 for a named one
  std::string temp_name;  // a named file's
  std::string target_name;
  std::string shown;  // the target's path, for messages
  int guard_slot = -1;
  bool keep_existing = false;  // renamed only where no file is
};

// The files commit_deferred left in this process, handed to the caller, still guarded.
std::vector<PendingFile> take_pending();
// Guards a pending file this process has taken over from another.
void guard_pending(PendingFile* file);
// Forgets a pending file's guard: its new holder guards it now.
void release_pending(PendingFile* file);
// Removes a pending file (an unnamed one: closes it) and forgets its guard.
void discard_pending(PendingFile* file);
// Gives an unnamed pending file a hidden name beside its target, guarded, and closes its
// descriptor: for a holder with more files than descriptors. False, errno set, on failure.
bool name_pending(PendingFile* file);
// A batch's end: every pending file synced at once (one syncfs of each file system), each
// linked or renamed over its target, the folders synced, the guards forgotten. Returns the
// failures, one line each, by index; null entries are skipped.
std::vector<std::string> finish_deferred(const std::vector<PendingFile*>& files);

// Installs the handlers that remove guarded temporary files (and stop this process's workers)
// before SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE or SIGXFSZ ends the tool by that signal. A
// signal the caller ignores stays ignored. SIGXFSZ raised by the file size limit ends no one:
// the write that passed the limit fails with EFBIG and says so.
void install_signal_handlers();
// Blocks those signals while alive: a file made and guarded, or a worker forked and watched,
// is never caught half way.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};
// A worker process: a signal that ends this process is first sent on to it, and waited for.
void watch_worker(pid_t pid);
void forget_worker(pid_t pid);
// In a worker just forked: drops the parent's guards and workers (they are not its own), and
// has the worker end should its parent end first.
void become_worker();

// Writes all of data to fd, through interrupted and short writes. False, errno set, on failure.
bool write_all(int fd, const void* data, size_t bytes);

// True when both paths name one existing file, however they are spelt.
bool same_file(const std::string& a, const std::string& b);

// Writes all of text to path through an OutputFile. Throws ToolError.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace shelving_eq_tool
