// Preloaded into the tool by a test: logs fsync, syncfs, rename and link, in order, to the file
// $SYNC_LOG names, so that the test can see that OUT reaches the disk before it gets its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void log_line(const char* what, const char* a, const char* b) {
  const char* path = std::getenv("SYNC_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[3 * PATH_MAX];
  const int n = std::snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

const char* name_of(int fd, char* buffer, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buffer, size - 1);
  buffer[n > 0 ? n : 0] = '\0';
  return buffer;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  char name[PATH_MAX];
  log_line("fsync", name_of(fd, name, sizeof name), nullptr);
  return next<int (*)(int)>("fsync")(fd);
}

extern "C" int syncfs(int fd) {
  char name[PATH_MAX];
  log_line("syncfs", name_of(fd, name, sizeof name), nullptr);
  return next<int (*)(int)>("syncfs")(fd);
}

extern "C" int rename(const char* from, const char* to) {
  log_line("rename", from, to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

// The tool renames within a folder it holds open: logged with the folder's path, as rename's.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  char from_folder[PATH_MAX];
  char to_folder[PATH_MAX];
  char from_path[2 * PATH_MAX];
  char to_path[2 * PATH_MAX];
  std::snprintf(from_path, sizeof from_path, "%s/%s",
                from_dir == AT_FDCWD ? "." : name_of(from_dir, from_folder, sizeof from_folder),
                from);
  std::snprintf(to_path, sizeof to_path, "%s/%s",
                to_dir == AT_FDCWD ? "." : name_of(to_dir, to_folder, sizeof to_folder), to);
  log_line("rename", from_path, to_path);
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

// An unnamed file is linked in through /proc/self/fd/N (or AT_EMPTY_PATH): logged by the path
// its descriptor shows ("FOLDER/#INODE (deleted)").
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  char from_name[PATH_MAX];
  char to_folder[PATH_MAX];
  char to_path[2 * PATH_MAX];
  constexpr const char* kFdPrefix = "/proc/self/fd/";
  const char* shown = from;
  if (std::strncmp(from, kFdPrefix, std::strlen(kFdPrefix)) == 0)
    shown = name_of(std::atoi(from + std::strlen(kFdPrefix)), from_name, sizeof from_name);
  else if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0')
    shown = name_of(from_dir, from_name, sizeof from_name);
  std::snprintf(to_path, sizeof to_path, "%s/%s",
                to_dir == AT_FDCWD ? "." : name_of(to_dir, to_folder, sizeof to_folder), to);
  // Only the links made: one refused as the name exists is no step of OUT's way.
  const int result = next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      from_dir, from, to_dir, to, flags);
  const int error = errno;
  if (result == 0) log_line("link", shown, to_path);
  errno = error;
  return result;
}
