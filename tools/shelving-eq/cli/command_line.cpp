#include "tools/shelving-eq/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace shelving_eq_tool {

namespace {

struct CommonOptions {
  std::string module;
  size_t block_words = kDefaultBlockWords;
};

void add_common(CLI::App* command, CommonOptions* common, bool with_block) {
  command
      ->add_option("--module", common->module,
                   "The module to load (default: the installed one beside this program, "
                   "else the one it was built with; or $SHELVING_EQ_MODULE)")
      ->type_name("PATH");
  if (with_block)
    command
        ->add_option("--block-words", common->block_words,
                     "Mix words per processing call, as a host's build buffer holds")
        ->type_name("N")
        ->check(CLI::Range(size_t{2}, kMaxBlockWords))
        ->capture_default_str();
}

struct ParameterOptions {
  float values[kParameterCount] = {};
  CLI::Option* given[kParameterCount] = {};

  void add(CLI::App* command) {
    const char* help[kParameterCount] = {
        "Low-shelf corner frequency (module default 500)",
        "Low-shelf gain (module default -10)",
        "High-shelf corner frequency (module default 4000)",
        "High-shelf gain (module default +2)",
    };
    for (size_t i = 0; i < kParameterCount; ++i)
      given[i] = command->add_option(kParameters[i].option, values[i], help[i])
                     ->type_name(std::string(kParameters[i].unit) == "Hz" ? "HZ" : "DB");
  }

  Settings settings() const {
    Settings settings;
    for (size_t i = 0; i < kParameterCount; ++i)
      if (given[i]->count() > 0) settings.values[i] = values[i];
    return settings;
  }
};

}  // namespace

std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::optional<int> parse_command_line(int argc, char** argv, CommandLine* line) {
  CLI::App app{
      "Runs the ShelvingEQ Filter module, a two-band shelving equaliser, on audio "
      "files through the stand-in host.",
      "shelving-eq"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");

  CommonOptions common;
  ProcessOptions& process = line->process;
  ResponseOptions& response = line->response;
  DemoOptions& demo = line->demo;
  int32_t& info_rate = line->info_rate;

  ParameterOptions process_parameters;
  CLI::App* process_command =
      app.add_subcommand("process", "Filter a mono or stereo audio file into OUT");
  process_command->add_option("IN", process.in, "Input file, any format libsndfile reads")
      ->type_name("FILE")
      ->required();
  process_command->add_option("OUT", process.out, "Output file, written only when complete")
      ->type_name("FILE")
      ->required();
  process_parameters.add(process_command);
  process_command
      ->add_option("--format", process.format,
                   "Output format, CONTAINER[:ENCODING] or ENCODING, e.g. wav, flac, pcm24, "
                   "wav:float (default: IN's format)")
      ->type_name("FORMAT");
  add_common(process_command, &common, true);

  ParameterOptions response_parameters;
  CLI::App* response_command =
      app.add_subcommand("response", "Measure the module's magnitude response from an impulse");
  response_command->add_option("--rate", response.rate_hz, "Driver output rate")
      ->type_name("HZ")
      ->check(CLI::Range(1000, 768000))
      ->capture_default_str();
  response_parameters.add(response_command);
  response_command->add_option("--plot", response.plot, "Draw the response to FILE.png or FILE.svg")
      ->type_name("FILE");
  response_command->add_option("--csv", response.csv, "Write the response as CSV")
      ->type_name("FILE");
  add_common(response_command, &common, true);

  CLI::App* info_command = app.add_subcommand(
      "info", "Show the provider, its interfaces and entries, and the parameters");
  info_command->add_option("MODULE", common.module, "The module to load (default as --module)");
  info_command->add_option("--rate", info_rate, "Driver output rate for the parameter ranges")
      ->type_name("HZ")
      ->check(CLI::Range(1000, 768000))
      ->capture_default_str();
  add_common(info_command, &common, false);

  CLI::App* demo_command = app.add_subcommand(
      "demo", "Make a test signal, filter it with the defaults, and show what the filter did");
  demo_command->add_option("DIR", demo.directory,
                           "Where to write input.wav, output.wav and response.png (default: a "
                           "new ./shelving-eq-demo-<n>)");
  add_common(demo_command, &common, true);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty()) {
      std::cerr << "shelving-eq: unknown command \"" << argv[1]
                << "\" (commands: process, response, info, demo; see shelving-eq --help)\n";
      return 2;
    }
    std::cerr << "shelving-eq: " << one_line(e.what()) << " (see shelving-eq --help)\n";
    return 2;
  }

  line->module = common.module;
  if (*process_command) {
    line->command = Command::kProcess;
    process.settings = process_parameters.settings();
    process.block_words = common.block_words;
  } else if (*response_command) {
    line->command = Command::kResponse;
    response.settings = response_parameters.settings();
    response.block_words = common.block_words;
  } else if (*info_command) {
    line->command = Command::kInfo;
  } else {
    line->command = Command::kDemo;
    demo.block_words = common.block_words;
  }
  return std::nullopt;
}

}  // namespace shelving_eq_tool
