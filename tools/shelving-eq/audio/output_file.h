// Where every file the tool writes goes. A regular file (or a new path) is written to a
// temporary file beside it that replaces it only when complete, synced to disk, and is removed on
// a failure or on a signal that ends the tool (all but SIGKILL). A symbolic link is followed: its
// target is what gets replaced. A character device, a FIFO or "-" (standard output) is written
// into directly, as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace shelving_eq_tool {

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);  // throws ToolError
  ~OutputFile();                                 // discards what was not committed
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
  // Puts the file in place (a temporary file: synced and renamed over the target, the folder
  // synced) or closes what was written into directly. Throws ToolError.
  void commit();
  // For a batch, which syncs once for all its files: closes the temporary file unsynced and
  // leaves it, unguarded, for finish_deferred. Returns false (and commits) where the output is
  // written into directly.
  bool commit_deferred(std::string* temp_path, std::string* target_path);
  void discard();
  // "cannot write PATH: REASON"
  std::string failure(const std::string& reason) const;

 private:
  std::string path_;
  std::string target_;     // path with its links followed
  std::string temp_path_;  // empty when written into directly
  int fd_ = -1;
  bool owns_fd_ = true;
  bool seekable_ = true;
  int guard_slot_ = -1;
};

// A batch's end: every deferred temporary file synced at once (one syncfs of their file
// system), each renamed over its target, the folders synced. Returns the failures, one line
// each, by index into the lists; empty names are skipped.
std::vector<std::string> finish_deferred(const std::vector<std::string>& temp_paths,
                                         const std::vector<std::string>& target_paths);
// A temporary file this process must remove should a signal end it; forget_guarded when done.
int guard_temporary(const std::string& path);
void forget_guarded(int slot);

// Writes all of data to fd, through interrupted and short writes. False, errno set, on failure.
bool write_all(int fd, const void* data, size_t bytes);

// True when both paths name one existing file, however they are spelt.
bool same_file(const std::string& a, const std::string& b);

// Writes all of text to path through an OutputFile. Throws ToolError.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace shelving_eq_tool
