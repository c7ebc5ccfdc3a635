#include "tools/shelving-eq/audio/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

// Where a Ctrl-C during writing must not leave the temporary file behind.
char g_temp_path[4096];

void remove_temp_and_reraise(int signal_number) {
  if (g_temp_path[0] != '\0') unlink(g_temp_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void guard_temp_file(const std::string& path) {
  std::snprintf(g_temp_path, sizeof g_temp_path, "%s", path.c_str());
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signal_number, remove_temp_and_reraise);
}

void release_temp_guard() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
  g_temp_path[0] = '\0';
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  namespace fs = std::filesystem;
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode))
    throw ToolError("cannot write " + path + ": it is a directory");

  const fs::path target(path);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
  fd_ = fd;
  temp_path_ = pattern;
  guard_temp_file(temp_path_);

  // mkstemp makes the file private; give it the mode OUT has, or a new file would get.
  mode_t mode = 0666;
  if (exists) {
    mode = status.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  fchmod(fd, mode);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  release_temp_guard();
}

void OutputFile::commit() {
  const int descriptor = fd_;
  fd_ = -1;
  if (close(descriptor) != 0)
    throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0)
    throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
  temp_path_.clear();
  release_temp_guard();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace shelving_eq_tool
