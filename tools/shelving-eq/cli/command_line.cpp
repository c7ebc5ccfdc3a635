#include "tools/shelving-eq/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/shelving-eq/cli/help_format.h"
#include "tools/shelving-eq/commands/common.h"

namespace shelving_eq_tool {

namespace {

// The highest driver rate the commands take.
constexpr int32_t kMaxRateHz = 768000;
// The gain before the filter: enough to make room for any boost, or to bring a quiet file up.
constexpr double kMaxPreGainDb = 60.0;

struct CommonOptions {
  std::string module;
  size_t block_words = kDefaultBlockWords;
};

void add_common(CLI::App* command, CommonOptions* common, bool with_block) {
  command
      ->add_option("--module", common->module,
                   "The module to load (default: $SHELVING_EQ_MODULE, else the one installed "
                   "beside this program, or for a tool in its build tree the one built with it)")
      ->type_name("PATH");
  if (with_block)
    command
        ->add_option("--block-words", common->block_words,
                     "Mix words per processing call, as a host's build buffer holds (default "
                     "2048)")
        ->type_name("N")
        ->check(CLI::Range(size_t{2}, kMaxBlockWords).description(""));
}

// A number within [lower, upper], finite; what says what it is for the message.
CLI::Validator number_check(double lower, double upper, const std::string& what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < lower ||
            value > upper)
          return text + " is not " + what;
        return "";
      },
      "");
}

// A parameter's value: a finite number within what the module takes at any rate. Frequencies
// above half the file's rate are clamped by the module, and reported, as only the file tells.
CLI::Validator parameter_check(const Parameter& parameter) {
  char what[96];
  if (std::string(parameter.unit) == "Hz") {
    std::snprintf(what, sizeof what, "a frequency from %g Hz to half the rate",
                  static_cast<double>(kMinFreqHz));
    return number_check(kMinFreqHz, kMaxRateHz / 2.0, what);
  }
  std::snprintf(what, sizeof what, "a gain from %g to %+g dB", static_cast<double>(kMinGainDb),
                static_cast<double>(kMaxGainDb));
  return number_check(kMinGainDb, kMaxGainDb, what);
}

struct ParameterOptions {
  float values[kParameterCount] = {};
  CLI::Option* given[kParameterCount] = {};

  void add(CLI::App* command) {
    for (uint32_t i = 0; i < kParameterCount; ++i)
      given[i] =
          command->add_option(kParameterOptions[i].option, values[i], parameter_option_help(i))
              ->check(parameter_check(kParameterOptions[i]))
              ->type_name(std::string(kParameterOptions[i].unit) == "Hz" ? "HZ" : "DB");
  }

  Settings settings() const {
    Settings settings;
    for (size_t i = 0; i < kParameterCount; ++i)
      if (given[i]->count() > 0) settings.values[i] = values[i];
    return settings;
  }
};

CLI::Validator format_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          check_format_option(text);
          return "";
        } catch (const UsageError& e) {
          return e.what();
        }
      },
      "");
}

std::string footer(const char* examples) { return parameter_help() + "\n\nExamples:\n" + examples; }

// The commands, as the tool's help lists them.
struct CommandName {
  const char* name;
  const char* about;
};
constexpr CommandName kProcess{
    "process",
    "Filter IN into OUT, or many files into a folder (-o DIR). IN and OUT may be \"-\": "
    "standard input (any format libsndfile reads from a stream) and output (WAV unless "
    "--format says otherwise)."};
constexpr CommandName kResponse{
    "response", "Measure the module's magnitude response from an impulse, beside the design"};
constexpr CommandName kInfo{"info",
                            "Show the provider, its interfaces and entries, and the parameters"};
constexpr CommandName kDemo{"demo", "Make a test signal, filter it, and show what the filter did"};
constexpr const CommandName* kCommands[] = {&kProcess, &kResponse, &kInfo, &kDemo};

// "help COMMAND" is "COMMAND --help"; "help" alone the tool's help.
std::vector<const char*> with_help_as_flag(int argc, char** argv) {
  std::vector<const char*> arguments(argv, argv + argc);
  if (argc >= 2 && std::string(argv[1]) == "help") {
    arguments.erase(arguments.begin() + 1);
    arguments.insert(arguments.begin() + (argc >= 3 ? 2 : 1), "--help");
  }
  return arguments;
}

// Only the named command's options are built, which is a good part of a short run's start; the
// tool's own help, --help-all and a word that names no command get every command's.
class WantedCommands {
 public:
  explicit WantedCommands(const std::vector<const char*>& arguments)
      : named_(arguments.size() >= 2 ? arguments[1] : "") {
    all_ = std::none_of(std::begin(kCommands), std::end(kCommands),
                        [&](const CommandName* command) { return named_ == command->name; });
  }
  bool operator()(std::string_view command) const { return all_ || named_ == command; }

 private:
  std::string_view named_;
  bool all_ = false;
};

void add_rate(CLI::App* command, int32_t* rate_hz, const char* help) {
  command->add_option("--rate", *rate_hz, help)
      ->type_name("HZ")
      ->check(CLI::Range(1000, kMaxRateHz).description(""));
}

// A command as CLI11 knows it, once declared.
struct CommandArguments {
  CLI::App* subcommand = nullptr;
};

// The options every command that runs the filter shares, parsed into one of them.
struct FilterArguments : CommandArguments {
  ParameterOptions parameters;

  // After the command's own options, as its help lists them.
  void finish(CLI::App* command, CommonOptions* common, const char* examples) {
    add_common(command, common, true);
    command->footer(footer(examples));
  }

  template <typename Options>
  std::optional<int> settle_as(Command command, const CommonOptions& common, CommandLine* line,
                               Options* options) const {
    line->command = command;
    options->settings = parameters.settings();
    options->block_words = common.block_words;
    return std::nullopt;
  }
};

struct ProcessArguments : FilterArguments {
  std::vector<std::string> files;
  std::string dither = "none";

  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    command
        ->add_option("FILES", files,
                     "IN OUT, or IN... with -o DIR; any format libsndfile reads, any channel count")
        ->type_name("FILE")
        ->required();
    parameters.add(command);
    command
        ->add_option("-o,--output-dir", line->batch.output_dir,
                     "Filter every IN into DIR, under its own name, in parallel")
        ->type_name("DIR");
    command
        ->add_option("-j,--jobs", line->batch.jobs,
                     "Files filtered at once (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u).description(""));
    command
        ->add_option("--format", line->process.format,
                     "OUT's format: CONTAINER[:ENCODING] or ENCODING, e.g. flac, pcm24, wav:float "
                     "(default: the container OUT's extension names, IN's encoding)")
        ->check(format_check())
        ->type_name("FORMAT");
    command
        ->add_option("--gain", line->process.gain_db,
                     "Gain before the filter, so that a boost need not clip (default 0)")
        ->check(number_check(-kMaxPreGainDb, kMaxPreGainDb, "a gain from -60 to +60 dB"))
        ->type_name("DB");
    command
        ->add_option("--dither", dither,
                     "tpdf: dither where OUT has fewer bits than the filtered signal; none "
                     "(default): 16-bit OUT is exactly the module's result")
        ->check(CLI::IsMember({"none", "tpdf"}))
        ->type_name("TYPE");
    finish(command, common,
           "  shelving-eq process voice.wav voice-eq.flac --low-gain -6 --high-gain 4\n"
           "  shelving-eq process take.wav - --gain -3 --high-gain 6 | aplay\n"
           "  shelving-eq process *.wav -o filtered/ -j 8 --format flac");
  }

  // One file, or with -o many into a folder.
  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    ProcessOptions& process = line->process;
    settle_as(Command::kProcess, common, line, &process);
    process.dither = dither == "tpdf";
    if (!line->batch.output_dir.empty()) {
      line->command = Command::kBatch;
      line->batch.inputs = files;
      line->batch.process = process;
      return std::nullopt;
    }
    if (files.size() != 2) {
      std::cerr << "shelving-eq: process takes IN OUT, or IN... -o DIR (see shelving-eq help "
                   "process)\n";
      return 2;
    }
    process.in = files[0];
    process.out = files[1];
    return std::nullopt;
  }
};

struct ResponseArguments : FilterArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    ResponseOptions& response = line->response;
    add_rate(command, &response.rate_hz, "Driver output rate (default 44100)");
    parameters.add(command);
    command->add_option("--plot", response.plot, "Draw the response to FILE.png or FILE.svg")
        ->type_name("FILE");
    command->add_option("--csv", response.csv, "Write the curves as CSV (\"-\": stdout)")
        ->type_name("FILE");
    command->add_flag("--json", response.json, "Print the table as JSON");
    finish(command, common,
           "  shelving-eq response --rate 48000 --plot response.svg\n"
           "  shelving-eq response --low-freq 120 --low-gain 6 --csv - | column "
           "-ts,\n"
           "  shelving-eq response --json");
  }

  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    return settle_as(Command::kResponse, common, line, &line->response);
  }
};

struct InfoArguments : CommandArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    command->add_option("MODULE", common->module, "The module to load (default as --module)");
    add_rate(command, &line->info_rate, "Driver rate for the ranges (default 44100)");
    command->add_flag("--json", line->info_json, "Print it all as JSON");
    add_common(command, common, false);
    command->footer(
        footer("  shelving-eq info\n  shelving-eq info --rate 8000 --json\n"
               "  shelving-eq info ./build/shelving_eq.so"));
  }

  std::optional<int> settle(const CommonOptions&, CommandLine* line) const {
    line->command = Command::kInfo;
    return std::nullopt;
  }
};

struct DemoArguments : FilterArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    command->add_option("DIR", line->demo.directory,
                        "Where to write input.wav, output.wav and response.png (default: a "
                        "new ./shelving-eq-demo-<n>)");
    command->add_flag("--force", line->demo.force, "Replace the files of an earlier demo in DIR");
    parameters.add(command);
    finish(command, common, "  shelving-eq demo\n  shelving-eq demo here --high-gain 8 --force");
  }

  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    return settle_as(Command::kDemo, common, line, &line->demo);
  }
};

// Every command is listed in the tool's help; only the wanted ones get their options.
template <typename Arguments>
void declare(CLI::App* app, const WantedCommands& wanted, const CommandName& command,
             Arguments* arguments, CommonOptions* common, CommandLine* line) {
  arguments->subcommand = app->add_subcommand(command.name, command.about);
  if (wanted(command.name)) arguments->add(arguments->subcommand, common, line);
}

void describe_tool(CLI::App* app, bool* version) {
  app->formatter(std::make_shared<WrappingFormatter>());
  app->require_subcommand(0, 1);
  app->set_help_all_flag("--help-all", "Show the help of every subcommand");
  app->add_flag("--version", *version, "The tool's version and the module's name and version");
  app->footer("Commands: process, response, info, demo; shelving-eq help COMMAND shows one.");
}

// The exit status when parsing ends the run: help, or one line on what it could not parse.
std::optional<int> parse(CLI::App& app, const std::vector<const char*>& arguments) {
  const auto argc = static_cast<int>(arguments.size());
  try {
    app.parse(argc, arguments.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (argc > 1 && arguments[1][0] != '-' && app.get_subcommands().empty()) {
      std::cerr << "shelving-eq: unknown command \"" << arguments[1]
                << "\" (commands: process, response, info, demo; see shelving-eq --help)\n";
      return 2;
    }
    std::cerr << "shelving-eq: " << one_line(e.what()) << " (see shelving-eq --help)\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> parse_command_line(int argc, char** argv, CommandLine* line) {
  const std::vector<const char*> arguments = with_help_as_flag(argc, argv);
  const WantedCommands wanted(arguments);
  CLI::App app{
      "Runs the ShelvingEQ Filter module, a two-band shelving equaliser, on audio files through "
      "the stand-in host.",
      "shelving-eq"};
  bool version = false;
  describe_tool(&app, &version);
  CommonOptions common;
  ProcessArguments process;
  declare(&app, wanted, kProcess, &process, &common, line);
  ResponseArguments response;
  declare(&app, wanted, kResponse, &response, &common, line);
  InfoArguments info;
  declare(&app, wanted, kInfo, &info, &common, line);
  DemoArguments demo;
  declare(&app, wanted, kDemo, &demo, &common, line);

  if (const std::optional<int> ended = parse(app, arguments)) return ended;
  line->module = common.module;
  if (version) {
    line->command = Command::kVersion;
    return std::nullopt;
  }
  if (*process.subcommand) return process.settle(common, line);
  if (*response.subcommand) return response.settle(common, line);
  if (*info.subcommand) return info.settle(common, line);
  if (*demo.subcommand) return demo.settle(common, line);
  std::cerr << "shelving-eq: a command is needed: process, response, info or demo (see "
               "shelving-eq --help)\n";
  return 2;
}

}  // namespace shelving_eq_tool
