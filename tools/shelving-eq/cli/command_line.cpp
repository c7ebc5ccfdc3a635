#include "tools/shelving-eq/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace shelving_eq_tool {

namespace {

// The highest driver rate the commands take.
constexpr int32_t kMaxRateHz = 768000;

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

// A parameter's value: a finite number within what the module takes at any rate. Frequencies
// above half the file's rate are clamped by the module, and reported, as only the file tells.
CLI::Validator parameter_check(const Parameter& parameter) {
  const bool is_freq = std::string(parameter.unit) == "Hz";
  const double lower = is_freq ? kMinFreqHz : kMinGainDb;
  const double upper = is_freq ? kMaxRateHz / 2.0 : kMaxGainDb;
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < lower ||
            value > upper) {
          char range[96];
          if (is_freq)
            std::snprintf(range, sizeof range, "a frequency from %g Hz to half the rate", lower);
          else
            std::snprintf(range, sizeof range, "a gain from %g to %+g dB", lower, upper);
          return text + " is not " + range;
        }
        return "";
      },
      is_freq ? "HZ" : "DB");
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
                     ->check(parameter_check(kParameters[i]))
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
  // "help COMMAND" is "COMMAND --help"; "help" alone the tool's help.
  std::vector<char*> arguments(argv, argv + argc);
  char help_flag[] = "--help";
  if (argc >= 2 && std::string(argv[1]) == "help") {
    arguments.erase(arguments.begin() + 1);
    arguments.insert(arguments.begin() + (argc >= 3 ? 2 : 1), help_flag);
    argc = static_cast<int>(arguments.size());
    argv = arguments.data();
  }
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
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              check_format_option(text);
              return "";
            } catch (const UsageError& e) {
              return e.what();
            }
          },
          "FORMAT"))
      ->type_name("FORMAT");
  add_common(process_command, &common, true);

  ParameterOptions response_parameters;
  CLI::App* response_command =
      app.add_subcommand("response", "Measure the module's magnitude response from an impulse");
  response_command->add_option("--rate", response.rate_hz, "Driver output rate")
      ->type_name("HZ")
      ->check(CLI::Range(1000, kMaxRateHz))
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
      ->check(CLI::Range(1000, kMaxRateHz))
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
