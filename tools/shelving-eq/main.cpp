// shelving-eq: runs the ShelvingEQ Filter module on audio files through the stand-in host.
#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>

#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/cli/command_line.h"
#include "tools/shelving-eq/cli/progress_bar.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/host/module_host.h"

namespace {

using namespace shelving_eq_tool;

// Files shorter than this finish before a progress bar would tell anyone anything.
constexpr double kProgressMinSeconds = 20.0;

int run(CommandLine& line) {
  const Module module(resolve_module_path(line.module));
  switch (line.command) {
    case Command::kProcess: {
      ProgressBar bar;
      if (isatty(STDERR_FILENO)) {
        line.process.progress = std::ref(bar);
        line.process.progress_min_seconds = kProgressMinSeconds;
      }
      const ProcessReport report = process_file(module, line.process);
      bar.finish();
      print_process_report(line.process, report, std::cout, std::cerr);
      break;
    }
    case Command::kBatch:
      line.batch.progress = isatty(STDERR_FILENO) != 0;
      return run_batch(module, line.batch, std::cout, std::cerr);
    case Command::kResponse: run_response(module, line.response, std::cout, std::cerr); break;
    case Command::kInfo: run_info(module, line.info_rate, line.info_json, std::cout); break;
    case Command::kDemo: run_demo(module, line.demo, std::cout, std::cerr); break;
    case Command::kVersion: run_version(module, std::cout); break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is written: a signal then removes what the tool had not finished.
  install_signal_handlers();
  CommandLine line;
  if (const std::optional<int> status = parse_command_line(argc, argv, &line)) return *status;
  try {
    return run(line);
  } catch (const UsageError& e) {
    std::cerr << "shelving-eq: " << one_line(e.what()) << " (see shelving-eq --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "shelving-eq: " << one_line(e.what()) << "\n";
    return 1;
  }
}
