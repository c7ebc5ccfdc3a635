#include "tools/shelving-eq/commands/worker_pool.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// A report is one message of the socket: its warnings are cut well within what one may hold.
constexpr size_t kReportMax = 64 * 1024;

// The descriptors a message may carry: a file's folder, and the file when it is unnamed.
constexpr size_t kMessageFds = 2;

// One message, with the descriptors to hand over (none, or the folder and perhaps the file).
// Never raises SIGPIPE: a worker that died is noticed by its end of the socket.
bool send_message(int socket, const std::string& text, const std::vector<int>& fds = {}) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMessageFds * sizeof(int))] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  }
  for (;;) {
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(text.size());
  }
}

// One message and the descriptors that came with it. *cut when some could not be taken (this
// process at its limit). False at the other end's close or on an error.
bool receive_message(int socket, std::string* text, std::vector<int>* fds, bool* cut = nullptr) {
  std::vector<char> buffer(kReportMax + 4096);
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMessageFds * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  fds->clear();
  if (got >= 0)
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          fds->push_back(fd);
        }
      }
  if (cut != nullptr) *cut = got >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
  if (got <= 0) {
    for (const int fd : *fds) close(fd);
    fds->clear();
    return false;
  }
  text->assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

// One file as a single run makes it, its messages gathered for the parent: the warnings, or
// (false) the reason it failed.
bool process_one(const Module& module, const ProcessOptions& options, std::string* text) {
  try {
    std::ostringstream out, err;
    const ProcessReport result = process_file(module, options);
    print_process_report(options, result, out, err);
    // A dry run's one result is what it would write.
    *text = err.str() + (result.dry_run ? out.str() : std::string());
    return true;
  } catch (const std::exception& e) {
    *text = std::string(e.what()) + "\n";
    return false;
  }
}

// A report: "ok" or "failed", the temporary file's name, its target's name, the target's path
// (empty when there is no file to hand over) and the messages, each ended by a NUL, which no
// name holds.
constexpr size_t kReportFields = 5;

std::string report_of(const std::vector<std::string>& fields) {
  std::string report;
  for (const std::string& field : fields) report += field + '\0';
  return report;
}

std::vector<std::string> fields_of(const std::string& report) {
  std::vector<std::string> fields;
  for (size_t start = 0; start < report.size() && fields.size() < kReportFields;) {
    const size_t end = std::min(report.find('\0', start), report.size());
    fields.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  fields.resize(kReportFields);
  return fields;
}

// The files a worker reported, let go of: kept (the batch guards or holds them now) or removed.
void let_go(std::vector<PendingFile>* handed, bool taken) {
  for (PendingFile& file : *handed) {
    if (taken) {
      release_pending(&file);
      if (file.fd >= 0) close(file.fd);
    } else {
      discard_pending(&file);
    }
    close(file.directory);
  }
  handed->clear();
}

// One file as a single run makes it, and the report that says so. What is left to hand over
// goes to *handed, its descriptors (the folder, and an unnamed file) to *fds.
std::string filter_for_batch(const Module& module, const BatchOptions& options,
                             const std::vector<std::string>& outputs, size_t index,
                             std::vector<PendingFile>* handed, std::vector<int>* fds) {
  ProcessOptions file = options.process;
  file.defer_commit = true;
  file.in = options.inputs[index];
  file.out = outputs[index];
  std::string text;
  const bool ok = process_one(module, file, &text);
  std::vector<PendingFile> pending = take_pending();
  // The messages are cut to what a report may hold; the names never are.
  if (text.size() > kReportMax / 2) text.resize(kReportMax / 2);
  if (ok && pending.size() == 1) {
    const PendingFile& p = pending.front();
    *fds = {p.directory};
    if (p.fd >= 0) fds->push_back(p.fd);
    std::string report = report_of({"ok", p.temp_name, p.target_name, p.shown, text});
    *handed = std::move(pending);
    return report;
  }
  // Written into directly, or failed: nothing to hand over.
  let_go(&pending, false);
  fds->clear();
  return report_of({ok ? "ok" : "failed", "", "", "", text});
}

// Each report comes with the folder of the file it hands over. What it reported stays guarded
// here until the parent's next word, which says the parent guards it now.
[[noreturn]] void worker_main(const Module& module, const BatchOptions& options,
                              const std::vector<std::string>& outputs, int socket) {
  std::vector<PendingFile> handed;
  for (;;) {
    std::string command;
    std::vector<int> unused;
    if (!receive_message(socket, &command, &unused)) {
      let_go(&handed, false);  // the batch gave up without a word: nothing here is wanted
      _exit(1);
    }
    let_go(&handed, true);
    if (command == "done") _exit(0);
    std::vector<int> fds;
    const std::string report =
        filter_for_batch(module, options, outputs, std::stoul(command), &handed, &fds);
    if (!send_message(socket, report, fds)) {
      let_go(&handed, false);
      _exit(1);
    }
  }
}

}  // namespace

HandedFiles::HandedFiles(size_t total, size_t jobs) : pending_(total) {
  // Every unnamed file is held by its descriptor until the batch's end: as many as the hard
  // limit allows, less what the batch needs besides (a socket a worker, the folders, libraries).
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Infinity, or past what the kernel allows a process (fs.nr_open), is refused: then the
    // largest power of two from 2^20 down that it takes.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised.rlim_cur = rlim_t{1} << 20;
      for (; raised.rlim_cur > limit.rlim_cur; raised.rlim_cur /= 2)
        if (raised.rlim_cur <= limit.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
    }
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  const rlim_t reserve = 64 + 2 * static_cast<rlim_t>(jobs);
  budget_ = limit.rlim_cur > reserve ? static_cast<size_t>(limit.rlim_cur - reserve) : 0;
}

HandedFiles::~HandedFiles() {
  for (std::optional<PendingFile>& file : pending_)
    if (file) discard_pending(&*file);
  for (const auto& folder : folders_) close(folder.second);
}

std::string HandedFiles::take(size_t index, PendingFile file) {
  file.directory = hold_folder(file.directory);
  if (file.fd >= 0 && unnamed_held_ >= budget_ && !name_pending(&file)) {
    const std::string why = "cannot write " + file.shown + ": " + std::strerror(errno);
    discard_pending(&file);
    return why;
  }
  if (file.fd >= 0)
    ++unnamed_held_;
  else
    guard_pending(&file);
  pending_[index] = std::move(file);
  return {};
}

void HandedFiles::forget_in_worker() {
  for (std::optional<PendingFile>& file : pending_)
    if (file && file->fd >= 0) close(file->fd);
  for (const auto& folder : folders_) close(folder.second);
  pending_.clear();
  folders_.clear();
}

std::vector<std::string> HandedFiles::commit() {
  std::vector<PendingFile*> files(pending_.size(), nullptr);
  for (size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i]) files[i] = &*pending_[i];
  std::vector<std::string> unfinished = finish_deferred(files);
  for (std::optional<PendingFile>& file : pending_) file.reset();
  return unfinished;
}

int HandedFiles::hold_folder(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0)
    for (const auto& [id, held] : folders_)
      if (id == std::pair(status.st_dev, status.st_ino)) {
        close(fd);
        return held;
      }
  folders_.push_back({{status.st_dev, status.st_ino}, fd});
  return fd;
}

WorkerPool::WorkerPool(const Module& module, const BatchOptions& options,
                       const std::vector<std::string>& outputs, HandedFiles* handed)
    : module_(module), options_(options), outputs_(outputs), handed_(handed) {}

WorkerPool::~WorkerPool() {
  for (Worker& worker : workers_) {
    if (worker.socket >= 0) close(worker.socket);
    if (worker.pid <= 0) continue;
    kill(worker.pid, SIGTERM);
    waitpid(worker.pid, nullptr, 0);
    forget_worker(worker.pid);
  }
}

WorkerPool::Worker WorkerPool::start_worker() const {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
    throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
  pid_t pid;
  {
    // Forked and watched at once: a signal in between would miss the worker.
    const SignalsHeld held;
    pid = fork();
    if (pid > 0) watch_worker(pid);
    if (pid == 0) become_worker();
  }
  if (pid < 0) {
    const int error = errno;
    close(sockets[0]);
    close(sockets[1]);
    throw ToolError(std::string("cannot start a worker: ") + std::strerror(error));
  }
  if (pid == 0) {
    close(sockets[0]);
    for (const Worker& other : workers_)
      if (other.socket >= 0) close(other.socket);
    handed_->forget_in_worker();
    worker_main(module_, options_, outputs_, sockets[1]);
  }
  close(sockets[1]);
  Worker worker;
  worker.pid = pid;
  worker.socket = sockets[0];
  return worker;
}

void WorkerPool::assign(Worker& worker, long index) {
  worker.busy = index;
  if (!send_message(worker.socket, index < 0 ? std::string("done") : std::to_string(index)))
    throw ToolError(std::string("cannot reach a worker: ") + std::strerror(errno));
}

void WorkerPool::run(size_t jobs, const Files& files) {
  while (workers_.size() < std::min(jobs, outputs_.size())) {
    workers_.push_back(start_worker());
    assign(workers_.back(), files.next());
  }
  while (std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid > 0; })) {
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < workers_.size(); ++i)
      if (workers_[i].pid > 0) {
        polled.push_back({workers_[i].socket, POLLIN, 0});
        which.push_back(i);
      }
    const int ready = poll(polled.data(), polled.size(), files.idle ? 250 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ToolError(std::string("cannot wait for a file: ") + std::strerror(errno));
    }
    if (ready == 0) files.idle();
    for (size_t p = 0; p < polled.size(); ++p)
      if (polled[p].revents != 0) hear(which[p], files);
  }
}

void WorkerPool::hear(size_t slot, const Files& files) {
  Worker& worker = workers_[slot];
  std::string report;
  std::vector<int> fds;
  bool cut = false;
  if (!receive_message(worker.socket, &report, &fds, &cut)) {
    bury(slot, files);
    return;
  }
  if (worker.busy >= 0) {
    take_report(worker, report, fds, cut, files);
  } else {
    for (const int fd : fds) close(fd);
  }
  assign(worker, files.next());
}

void WorkerPool::take_report(const Worker& worker, const std::string& report,
                             const std::vector<int>& fds, bool cut, const Files& files) {
  const auto index = static_cast<size_t>(worker.busy);
  const std::vector<std::string> fields = fields_of(report);
  bool ok = fields[0] == "ok";
  std::string messages = fields[4];
  // A named file comes with its folder; an unnamed one with its folder and itself.
  const size_t wanted = fields[2].empty() ? 0 : fields[1].empty() ? 2 : 1;
  if (ok && wanted > 0 && (cut || fds.size() != wanted)) {
    for (const int fd : fds) close(fd);
    // A named one is guarded by nobody once its worker lets go: removed by its path.
    if (wanted == 1) unlink((fs::path(fields[3]).parent_path() / fields[1]).c_str());
    ok = false;
    messages = "cannot write " + fields[3] + ": " + std::strerror(EMFILE) + "\n";
  } else if (ok && wanted > 0) {
    PendingFile file;
    file.directory = fds[0];
    file.fd = wanted == 2 ? fds[1] : -1;
    file.temp_name = fields[1];
    file.target_name = fields[2];
    file.shown = fields[3];
    if (const std::string failed = handed_->take(index, std::move(file)); !failed.empty()) {
      ok = false;
      messages = failed + "\n";
    }
  } else {
    for (const int fd : fds) close(fd);
  }
  files.settle(index, ok, messages);
}

void WorkerPool::bury(size_t slot, const Files& files) {
  Worker& worker = workers_[slot];
  close(worker.socket);
  worker.socket = -1;
  int status = 0;
  waitpid(worker.pid, &status, 0);
  forget_worker(worker.pid);
  worker.pid = -1;
  if (worker.busy < 0) return;
  files.settle(static_cast<size_t>(worker.busy), false,
               WIFSIGNALED(status) ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                   : "ended without a report");
  // Another worker for the files left, in this one's place.
  const long index = files.next();
  if (index < 0) return;
  workers_[slot] = start_worker();
  assign(workers_[slot], index);
}

}  // namespace shelving_eq_tool
