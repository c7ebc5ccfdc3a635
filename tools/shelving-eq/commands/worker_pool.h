// A batch's workers: processes forked from this one with the module loaded and started, each
// filtering the files it is handed, one at a time, with a driver and instances of its own (the
// module serves one call at a time, and shares one scratch buffer between all its instances).
// They report back through a socket, which also hands over each file they leave unsynced (an
// unnamed file itself, with its folder; a named one's folder). An unnamed file needs no guard:
// the kernel frees it when its last holder ends, however it ends. A named one is guarded against
// signals by its worker until the batch has taken it over, and by the batch after: a signal that
// ends the batch is sent on to the workers, which remove their own files before the batch
// removes the rest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/commands/commands.h"

namespace shelving_eq_tool {

// The files workers have handed over, by index, held here until they are committed: an unnamed
// one by its descriptor (the kernel frees it should the batch end before), a named one by its
// name, guarded. Past the descriptors the process may have, unnamed files are given hidden
// names. What is still held at the end (the batch given up on an error) is removed.
class HandedFiles {
 public:
  // Raises this process's descriptor limit to its hard limit: jobs workers' sockets aside, the
  // rest may hold files.
  HandedFiles(size_t total, size_t jobs);
  ~HandedFiles();
  HandedFiles(const HandedFiles&) = delete;
  HandedFiles& operator=(const HandedFiles&) = delete;

  // file.directory (and file.fd) are the descriptors as handed over; they are held here from
  // now on. Returns the failure, if the file could not be held.
  std::string take(size_t index, PendingFile file);
  // In a worker just forked: the descriptors held here are closed, nothing is removed.
  void forget_in_worker();
  // Every file held synced at once and renamed over its target; the failures by index.
  std::vector<std::string> commit();

 private:
  // The folder a worker handed over, as one descriptor for all the files in it.
  int hold_folder(int fd);

  std::vector<std::optional<PendingFile>> pending_;
  size_t budget_ = 0;  // unnamed files that may be held by their descriptors
  size_t unnamed_held_ = 0;
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders_;  // held open, one each
};

class WorkerPool {
 public:
  // What the pool asks of the batch: the next file to hand out (none left: -1), and what
  // became of each file handed out, its messages the warnings or (not ok) the reason it failed.
  struct Files {
    std::function<long()> next;
    std::function<void(size_t index, bool ok, const std::string& messages)> settle;
    std::function<void()> idle;  // if set, called every quarter second nothing is heard
  };

  // outputs[i] is where options.inputs[i] goes.
  WorkerPool(const Module& module, const BatchOptions& options,
             const std::vector<std::string>& outputs, HandedFiles* handed);
  // Stops the workers still running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Up to jobs workers until every file is settled. Throws ToolError when a worker cannot be
  // started, reached or waited for.
  void run(size_t jobs, const Files& files);

 private:
  struct Worker {
    pid_t pid = -1;
    int socket = -1;  // file numbers to it ("done" at the end); reports from it
    long busy = -1;   // the file it is on
  };

  Worker start_worker() const;
  // Also the worker's word that the batch guards what it reported last.
  static void assign(Worker& worker, long index);
  // A report or the worker's end, whichever came.
  void hear(size_t slot, const Files& files);
  // The descriptors that came with it: the file's folder, and the file when it is unnamed; cut
  // when this process could not take them all.
  void take_report(const Worker& worker, const std::string& report, const std::vector<int>& fds,
                   bool cut, const Files& files);
  // A worker that ended: done, or killed on a file, which then failed.
  void bury(size_t slot, const Files& files);

  const Module& module_;
  const BatchOptions& options_;
  const std::vector<std::string>& outputs_;
  HandedFiles* handed_;
  std::vector<Worker> workers_;
};

}  // namespace shelving_eq_tool
