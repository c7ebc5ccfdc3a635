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

// What every subcommand's help says about the parameters.
constexpr char kParameterHelp[] =
    "The filter is a low shelf followed by a high shelf. A shelf's gain applies below (low) or "
    "above (high) its corner; the corner is the midpoint of the shelf in dB, where the gain is "
    "half of it. Frequencies go from 20 Hz to half the file's rate (higher ones are set to half "
    "the rate, and said so); gains from -20 to +20 dB. Unset parameters keep the module's "
    "defaults: 500 Hz -10 dB, 4000 Hz +2 dB.";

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
    const char* help[kParameterCount] = {
        "Low-shelf corner, 20 Hz to half the rate (default 500)",
        "Low-shelf gain, -20 to +20 dB (default -10)",
        "High-shelf corner, 20 Hz to half the rate (default 4000)",
        "High-shelf gain, -20 to +20 dB (default +2)",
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

std::string footer(const char* examples) {
  return std::string(kParameterHelp) + "\n\nExamples:\n" + examples;
}

}  // namespace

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

  // Only the named command's options are built, which is a good part of a short run's start; the
  // tool's own help, --help-all and a word that names no command get every command's.
  static constexpr std::string_view kCommands[] = {"process", "response", "info", "demo"};
  const std::string_view named = argc >= 2 ? argv[1] : "";
  const bool all =
      std::find(std::begin(kCommands), std::end(kCommands), named) == std::end(kCommands);
  auto wanted = [&](std::string_view command) { return all || named == command; };

  CLI::App app{
      "Runs the ShelvingEQ Filter module, a two-band shelving equaliser, on audio files through "
      "the stand-in host.",
      "shelving-eq"};
  app.formatter(std::make_shared<WrappingFormatter>());
  app.require_subcommand(0, 1);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");
  bool version = false;
  app.add_flag("--version", version, "The tool's version and the module's name and version");
  app.footer("Commands: process, response, info, demo; shelving-eq help COMMAND shows one.");

  CommonOptions common;
  ProcessOptions& process = line->process;
  ResponseOptions& response = line->response;
  DemoOptions& demo = line->demo;

  ParameterOptions process_parameters;
  std::vector<std::string> files;
  std::string dither = "none";
  CLI::App* process_command = app.add_subcommand(
      "process",
      "Filter IN into OUT, or many files into a folder (-o DIR). IN and OUT may be \"-\": "
      "standard input (any format libsndfile reads from a stream) and output (WAV unless "
      "--format says otherwise).");
  if (wanted("process")) {
    process_command
        ->add_option("FILES", files,
                     "IN OUT, or IN... with -o DIR; any format libsndfile reads, any channel count")
        ->type_name("FILE")
        ->required();
    process_parameters.add(process_command);
    process_command
        ->add_option("-o,--output-dir", line->batch.output_dir,
                     "Filter every IN into DIR, under its own name, in parallel")
        ->type_name("DIR");
    process_command
        ->add_option("-j,--jobs", line->batch.jobs,
                     "Files filtered at once (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u).description(""));
    process_command
        ->add_option("--format", process.format,
                     "OUT's format: CONTAINER[:ENCODING] or ENCODING, e.g. flac, pcm24, wav:float "
                     "(default: the container OUT's extension names, IN's encoding)")
        ->check(format_check())
        ->type_name("FORMAT");
    process_command
        ->add_option("--gain", process.gain_db,
                     "Gain before the filter, so that a boost need not clip (default 0)")
        ->check(number_check(-kMaxPreGainDb, kMaxPreGainDb, "a gain from -60 to +60 dB"))
        ->type_name("DB");
    process_command
        ->add_option("--dither", dither,
                     "tpdf: dither where OUT has fewer bits than the filtered signal; none "
                     "(default): 16-bit OUT is exactly the module's result")
        ->check(CLI::IsMember({"none", "tpdf"}))
        ->type_name("TYPE");
    add_common(process_command, &common, true);
    process_command->footer(
        footer("  shelving-eq process voice.wav voice-eq.flac --low-gain -6 --high-gain 4\n"
               "  shelving-eq process take.wav - --gain -3 --high-gain 6 | aplay\n"
               "  shelving-eq process *.wav -o filtered/ -j 8 --format flac"));
  }

  ParameterOptions response_parameters;
  CLI::App* response_command = app.add_subcommand(
      "response", "Measure the module's magnitude response from an impulse, beside the design");
  if (wanted("response")) {
    response_command->add_option("--rate", response.rate_hz, "Driver output rate (default 44100)")
        ->type_name("HZ")
        ->check(CLI::Range(1000, kMaxRateHz).description(""));
    response_parameters.add(response_command);
    response_command
        ->add_option("--plot", response.plot, "Draw the response to FILE.png or FILE.svg")
        ->type_name("FILE");
    response_command->add_option("--csv", response.csv, "Write the curves as CSV (\"-\": stdout)")
        ->type_name("FILE");
    response_command->add_flag("--json", response.json, "Print the table as JSON");
    add_common(response_command, &common, true);
    response_command->footer(
        footer("  shelving-eq response --rate 48000 --plot response.svg\n"
               "  shelving-eq response --low-freq 120 --low-gain 6 --csv - | column -ts,\n"
               "  shelving-eq response --json"));
  }

  CLI::App* info_command = app.add_subcommand(
      "info", "Show the provider, its interfaces and entries, and the parameters");
  if (wanted("info")) {
    info_command->add_option("MODULE", common.module, "The module to load (default as --module)");
    info_command
        ->add_option("--rate", line->info_rate, "Driver rate for the ranges (default 44100)")
        ->type_name("HZ")
        ->check(CLI::Range(1000, kMaxRateHz).description(""));
    info_command->add_flag("--json", line->info_json, "Print it all as JSON");
    add_common(info_command, &common, false);
    info_command->footer(
        footer("  shelving-eq info\n  shelving-eq info --rate 8000 --json\n"
               "  shelving-eq info ./build/shelving_eq.so"));
  }

  ParameterOptions demo_parameters;
  CLI::App* demo_command =
      app.add_subcommand("demo", "Make a test signal, filter it, and show what the filter did");
  if (wanted("demo")) {
    demo_command->add_option("DIR", demo.directory,
                             "Where to write input.wav, output.wav and response.png (default: a "
                             "new ./shelving-eq-demo-<n>)");
    demo_command->add_flag("--force", demo.force, "Replace the files of an earlier demo in DIR");
    demo_parameters.add(demo_command);
    add_common(demo_command, &common, true);
    demo_command->footer(
        footer("  shelving-eq demo\n  shelving-eq demo here --high-gain 8 --force"));
  }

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
  if (version) {
    line->command = Command::kVersion;
  } else if (*process_command) {
    process.settings = process_parameters.settings();
    process.block_words = common.block_words;
    process.dither = dither == "tpdf";
    if (!line->batch.output_dir.empty()) {
      line->command = Command::kBatch;
      line->batch.inputs = files;
      line->batch.process = process;
    } else if (files.size() != 2) {
      std::cerr << "shelving-eq: process takes IN OUT, or IN... -o DIR (see shelving-eq help "
                   "process)\n";
      return 2;
    } else {
      line->command = Command::kProcess;
      process.in = files[0];
      process.out = files[1];
    }
  } else if (*response_command) {
    line->command = Command::kResponse;
    response.settings = response_parameters.settings();
    response.block_words = common.block_words;
  } else if (*info_command) {
    line->command = Command::kInfo;
  } else if (*demo_command) {
    line->command = Command::kDemo;
    demo.settings = demo_parameters.settings();
    demo.block_words = common.block_words;
  } else {
    std::cerr << "shelving-eq: a command is needed: process, response, info or demo (see "
                 "shelving-eq --help)\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace shelving_eq_tool
