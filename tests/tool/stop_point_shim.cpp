// Preloaded into the tool by the SIGKILL tests, so that a kill falls at a known point of a run
// rather than at a moment a timer happened to hit:
//   STOP_AT=CALL:N  the process that loaded the shim (a batch's parent, not the workers it
//                   forks) stops itself with SIGSTOP right after its Nth call of CALL that did
//                   what it was asked: fork, recvmsg, syncfs, linkat, renameat, or pwrite (of
//                   at least 16 KiB: a piece of OUT going out). The test, waiting for the stop,
//                   then sends SIGKILL.
//   NO_TMPFILE=1    open and openat refuse O_TMPFILE (EOPNOTSUPP), as a file system without
//                   unnamed files does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const pid_t g_owner = getpid();
std::atomic<long> g_calls{0};

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// After a call of `call` that succeeded: stops here if it is the one STOP_AT names.
void passed(const char* call) {
  if (getpid() != g_owner) return;
  const char* stop_at = std::getenv("STOP_AT");
  if (stop_at == nullptr) return;
  const char* colon = std::strchr(stop_at, ':');
  if (colon == nullptr || std::strncmp(stop_at, call, static_cast<size_t>(colon - stop_at)) != 0 ||
      call[colon - stop_at] != '\0')
    return;
  if (g_calls.fetch_add(1) + 1 == std::atol(colon + 1)) {
    const int error = errno;
    raise(SIGSTOP);
    errno = error;
  }
}

bool refuses_tmpfile(int flags) {
  const char* no = std::getenv("NO_TMPFILE");
  return (flags & O_TMPFILE) == O_TMPFILE && no != nullptr && no[0] == '1';
}

mode_t mode_of(int flags, va_list modes) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(modes, mode_t) : 0;
}

}  // namespace

extern "C" pid_t fork() {
  const pid_t pid = next<pid_t (*)()>("fork")();
  if (pid > 0) passed("fork");
  return pid;
}

extern "C" ssize_t recvmsg(int socket, msghdr* message, int flags) {
  const ssize_t got = next<ssize_t (*)(int, msghdr*, int)>("recvmsg")(socket, message, flags);
  if (got > 0) passed("recvmsg");
  return got;
}

extern "C" int syncfs(int fd) {
  const int result = next<int (*)(int)>("syncfs")(fd);
  if (result == 0) passed("syncfs");
  return result;
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const int result = next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      from_dir, from, to_dir, to, flags);
  if (result == 0) passed("linkat");
  return result;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int result =
      next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
  if (result == 0) passed("renameat");
  return result;
}

// OUT's audio goes out through pwrite, in pieces of about 64 KiB.
extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  const ssize_t done =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, bytes, offset);
  if (done >= 16384) passed("pwrite");
  return done;
}
extern "C" int open(const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (refuses_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (refuses_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next<int (*)(int, const char*, int, ...)>("openat")(directory, path, flags, mode);
}
