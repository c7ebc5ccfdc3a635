// shelving-eq: runs the ShelvingEQ Filter module on audio files through the stand-in host.
#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>
#include <streambuf>

#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/cli/command_line.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/progress_bar.h"
#include "tools/shelving-eq/runner/module_host.h"

namespace {

using namespace shelving_eq_tool;

// Files shorter than this finish before a progress bar would tell anyone anything.
constexpr double kProgressMinSeconds = 20.0;

// Where -q sends what is not an error.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character tells the stream it was written, so the stream stays good and later
  // output is dropped the same way.
  int overflow(int c) override { return c; }
};

// The name put into the help hint that main adds to a usage error. Commands without a case here,
// batch among them, are pointed to process.
std::string command_name(Command command) {
  switch (command) {
    case Command::kResponse: return "response";
    case Command::kInfo: return "info";
    case Command::kDemo: return "demo";
    default: return "process";
  }
}

int run(CommandLine& line) {
  // The module is loaded before the command is looked at, so even version fails if it cannot be
  // loaded.
  const Module module(resolve_module_path(line.module));
  NullBuffer nothing;
  std::ostream quiet(&nothing);
  std::ostream& err = line.verbosity == 0 ? quiet : std::cerr;
  // The bar is for a terminal only; with stderr redirected to a file, none is drawn there.
  const bool progress = line.verbosity > 0 && isatty(STDERR_FILENO) != 0;
  switch (line.command) {
    case Command::kProcess: {
      ProgressBar bar;
      if (progress && !line.process.dry_run) {
        // By reference, so that finish() below acts on the bar that was drawn. The bar ends with
        // this case, and the callback must not be called after that.
        line.process.progress = std::ref(bar);
        line.process.progress_min_seconds = kProgressMinSeconds;
      }
      const ProcessReport report = process_file(module, line.process);
      bar.finish();
      print_process_report(line.process, report, std::cout, std::cerr);
      break;
    }
    case Command::kBatch:
      line.batch.progress = progress;
      // A batch returns its own exit status; the other commands return 0 unless they throw.
      return run_batch(module, line.batch, line.verbosity == 0 ? quiet : std::cout, std::cerr);
    case Command::kResponse: run_response(module, line.response, std::cout, err); break;
    case Command::kInfo: run_info(module, line.info_rate, line.info_json, std::cout); break;
    case Command::kDemo:
      run_demo(module, line.demo, line.verbosity == 0 ? quiet : std::cout, err);
      break;
    case Command::kVersion: run_version(module, std::cout); break;
  }
  return 0;
}

}  // namespace

// Exit status 2 means the command was used wrongly and 1 that it failed while running. When
// parsing alone settles the outcome, its status is returned and no module is loaded.
int main(int argc, char** argv) {
  // Before any file is written: a signal then removes what the tool had not finished.
  install_signal_handlers();
  CommandLine line;
  if (const std::optional<int> status = parse_command_line(argc, argv, &line)) return *status;
  try {
    return run(line);
  } catch (const UsageError& e) {
    const std::string message = one_line(e.what());
    // A message that already names a help page is left as it is, so the hint does not appear
    // twice.
    std::cerr << "shelving-eq: " << message
              << (message.find("(see shelving-eq help") == std::string::npos
                      ? " (see shelving-eq help " + command_name(line.command) + ")"
                      : std::string())
              << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "shelving-eq: " << one_line(e.what()) << "\n";
    return 1;
  }
}
