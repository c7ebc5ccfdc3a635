// The command line: subcommands, their options and their help, parsed into the commands' options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/shelving-eq/commands/commands.h"

namespace shelving_eq_tool {

enum class Command { kProcess, kResponse, kInfo, kDemo };

struct CommandLine {
  Command command = Command::kInfo;
  std::string module;  // --module, or info's MODULE
  ProcessOptions process;
  ResponseOptions response;
  int32_t info_rate = 44100;
  DemoOptions demo;
};

// Fills line from argv. Returns the exit status when the run ends here (help: 0, a command line
// it cannot parse: 2, with one line on stderr), or nothing when the command is to run.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine* line);

// A message as one line: newlines inside become spaces.
std::string one_line(std::string text);

}  // namespace shelving_eq_tool
