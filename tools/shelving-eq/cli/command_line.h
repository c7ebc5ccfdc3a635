// The command line: subcommands, their options and their help, parsed into the commands' options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/shelving-eq/commands/commands.h"

namespace shelving_eq_tool {

enum class Command { kProcess, kBatch, kResponse, kInfo, kDemo, kVersion };

struct CommandLine {
  Command command = Command::kInfo;
  std::string module;  // --module, or info's MODULE
  ProcessOptions process;
  BatchOptions batch;
  ResponseOptions response;
  int32_t info_rate = kDefaultDriverRateHz;
  bool info_json = false;
  DemoOptions demo;
  int verbosity = 1;  // 0: errors only (-q), 2: -v
};

// Fills line from argv. Returns the exit status when the run ends here (help: 0, a command line
// it cannot parse: 2, with one line on stderr), or nothing when the command is to run.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine* line);

}  // namespace shelving_eq_tool
