/*
 * Turns argv into a filled CommandLine, or into an exit status when the run ends at the command
 * line itself. parse_command_line first settles help topics, then declares the subcommands with
 * CLI11, parses, and hands over to the settle method of the command that was named. Plain options
 * are written straight into the caller's CommandLine while parsing; values that need translating
 * or checking against each other wait in the argument structs until settle reads them. CLI11 holds
 * references into those structs and into CommandLine, so both must stay where they are until the
 * parse is over. Messages about a command line that cannot work go to standard error with status
 * 2.
 */
#include "tools/shelving-eq/cli/command_line.h"

#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/shelving-eq/cli/help_format.h"
#include "tools/shelving-eq/commands/common.h"

namespace shelving_eq_tool {

namespace {

// The driver rates the commands take.
constexpr int32_t kMinRateHz = 1000;
// The frequency ceiling in parameter_check follows from this too, so raising it also lets higher
// frequencies through.
constexpr int32_t kMaxRateHz = 768000;
// The most files a batch filters at once.
constexpr long long kMaxJobs = 4096;
// The most channels a raw IN may interleave.
constexpr long long kMaxRawChannels = 1024;
// The fewest words a processing call may take: one stereo frame.
constexpr long long kMinBlockWords = 2;
// The gain before the filter: enough to make room for any boost, or to bring a quiet file up.
constexpr double kMaxPreGainDb = 60.0;

// "a gain from -60 to +60 dB", from the limits themselves.
std::string pre_gain_range() {
  // %g writes 60.0 as 60 and %+g puts the plus sign before it. snprintf cuts a text longer than 63
  // characters instead of running past the buffer.
  char what[64];
  std::snprintf(what, sizeof what, "a gain from %g to %+g dB", -kMaxPreGainDb, kMaxPreGainDb);
  return what;
}

// "(default 0)": a default as the help gives it.
std::string default_text(double value) {
  // %g keeps six significant digits, so 44100 prints whole, while a default of a million or more
  // would turn into 1e+06.
  char text[48];
  std::snprintf(text, sizeof text, "(default %g)", value);
  return text;
}

// One instance is shared by all four commands, since a run parses at most one of them. A command
// that offers no --block-words leaves block_words at its default.
struct CommonOptions {
  std::string module;
  size_t block_words = kDefaultBlockWords;
  int verbosity = 1;  // 0: -q, 2: -v; the last one given wins
};

// A whole number within [lower, upper]; what says what would work, for the message.
CLI::Validator whole_number_check(long long lower, long long upper, const std::string& what) {
  // For CLI11 an empty answer from a validator is a pass and any other text is the error message.
  // The bounds and the wording are captured by copy, because the validator is called long after
  // this function has returned.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // from earlier work would refuse a good number.
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // No digits at all, or anything left behind them, means the text is not a whole number:
        // this catches an empty text as well as "12k".
        if (end == text.c_str() || *end != '\0') {
          // The second reading only chooses the wording. "2.5" stops strtoll at the point but is
          // read whole by strtod, so it "is not a whole number"; "abc" fails both and "is not a
          // number".
          char* real_end = nullptr;
          std::strtod(text.c_str(), &real_end);
          const bool real = real_end != text.c_str() && *real_end == '\0';
          return "\"" + text + "\" is not " + (real ? "a whole number" : "a number") + "; give " +
                 what;
        }
        // An overflowing number comes back pinned to the limit of long long, so errno is checked
        // beside the bounds: the pinned value alone would pass if a caller's limit were that same
        // value.
        if (errno == ERANGE || value < lower || value > upper)
          return text + " is out of range; give " + what;
        return "";
      },
      "");
}

// The level is written only when a flag is met, so with neither flag it keeps the caller's
// starting value. "-q -v" ends at 2 and "-v -q" at 0.
void add_verbosity(CLI::App* command, int* verbosity) {
  // Callbacks as they are parsed: of -q and -v, the later one wins.
  command
      ->add_flag_callback(
          "-q,--quiet", [verbosity] { *verbosity = 0; },
          "Errors only: no warnings, no summary, no progress")
      ->trigger_on_parse();
  command
      ->add_flag_callback(
          "-v,-V,--verbose", [verbosity] { *verbosity = 2; },
          "Also say what was read, how it reaches the module, the design and "
          "where the time went")
      ->trigger_on_parse();
}

// A repeated option takes its last value, as in SoX and FFmpeg: a script may add to a command
// line it was given. Lists (the files) keep every value.
void last_one_wins(CLI::App* command) {
  // Only options already on the command are reached; one added later would keep CLI11's own
  // policy, which refuses a repeat. With it, "--gain 3 --gain 6" gives 6, while FILES, being a
  // vector, expects more than one item and is passed over.
  for (CLI::Option* option : command->get_options())
    if (option->get_items_expected_max() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Call this after the command's own options are added, as its last step sets the repeat policy on
// what is there by then. info passes false for with_block and so has no --block-words.
void add_common(CLI::App* command, CommonOptions* common, bool with_block) {
  add_verbosity(command, &common->verbosity);
  command
      ->add_option("--module", common->module,
                   "The module to load (default: $SHELVING_EQ_MODULE, else the one installed "
                   "beside this program, or for a tool in its build tree the one built with it)")
      ->type_name("PATH");
  if (with_block)
    command
        ->add_option("--block-words", common->block_words,
                     "Mix words per processing call, as a host's build buffer holds (default " +
                         std::to_string(kDefaultBlockWords) + ")")
        ->type_name("N")
        ->check(whole_number_check(kMinBlockWords, static_cast<long long>(kMaxBlockWords),
                                   "a whole number from " + std::to_string(kMinBlockWords) +
                                       " to " + std::to_string(kMaxBlockWords)));
  last_one_wins(command);
}

// A number within [lower, upper], finite; what says what it is for the message.
CLI::Validator number_check(double lower, double upper, const std::string& what) {
  // The same scheme as whole_number_check, but strtod also takes forms such as "1e3", "inf" and
  // "nan", so the range test below has more to catch.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0')
          return "\"" + text + "\" is not a number; give " + what;
        // NaN compares false with both bounds and would slip through them, so finiteness is tested
        // first. A number too large for a double, such as "1e999", becomes infinity and is refused
        // here as well.
        if (!std::isfinite(value) || value < lower || value > upper)
          return text + " is out of range; give " + what;
        return "";
      },
      "");
}

// A parameter's value: a finite number within what the module takes at any rate. Frequencies
// above half the file's rate are clamped by the module, and reported, as only the file tells.
CLI::Validator parameter_check(const Parameter& parameter) {
  // number_check takes its text as a std::string and so copies this buffer, which is gone once the
  // function returns.
  char what[96];
  // The limit enforced is 768000 / 2 = 384000 Hz, though the message speaks of half the rate,
  // which is not known yet. A frequency of 30000 Hz therefore passes here even when IN turns out
  // to run at 44100 Hz.
  if (parameter.bound == kBoundFrequency) {
    std::snprintf(what, sizeof what, "a frequency from %g %s to half the rate",
                  static_cast<double>(kMinFreqHz), parameter.unit);
    return number_check(kMinFreqHz, kMaxRateHz / 2.0, what);
  }
  // Whatever is not bounded as a frequency is taken for a gain. A parameter with a new kind of
  // bound needs a branch of its own above, or it gets the gain limits.
  std::snprintf(what, sizeof what, "a gain from %g to %+g %s", static_cast<double>(kMinGainDb),
                static_cast<double>(kMaxGainDb), parameter.unit);
  return number_check(kMinGainDb, kMaxGainDb, what);
}

// Index i means the same parameter in values, in given, in kParameterOptions and in
// Settings::values. The pointers in given belong to the CLI::App and are null until add() runs, so
// settings() may be called only for a command whose options were built.
struct ParameterOptions {
  float values[kParameterCount] = {};
  CLI::Option* given[kParameterCount] = {};

  // CLI11 keeps a reference to values[i], so the struct must not be moved or copied between this
  // call and the end of the parse.
  void add(CLI::App* command) {
    for (uint32_t i = 0; i < kParameterCount; ++i)
      given[i] =
          command->add_option(kParameterOptions[i].option, values[i], parameter_option_help(i))
              ->check(parameter_check(kParameterOptions[i]))
              ->type_name(kParameterOptions[i].bound == kBoundFrequency ? "HZ" : "DB");
  }

  // Whether an option was given is asked of CLI11, not read from its value: "--low-gain 0" is
  // passed on as a zero, while an option left out keeps what Settings starts with, not the zero
  // held in values.
  Settings settings() const {
    Settings settings;
    for (size_t i = 0; i < kParameterCount; ++i)
      if (given[i]->count() > 0) settings.values[i] = values[i];
    return settings;
  }
};

CLI::Validator format_check() {
  return CLI::Validator([](std::string& text) { return format_option_problem(text); }, "");
}

// settle_raw later converts the same text without a test of its own and relies on this check
// having ruled out the 0 that stands for an unknown encoding.
CLI::Validator raw_encoding_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (raw_encoding(text) != 0) return "";
        return "\"" + text + "\" is not a raw encoding; give one of " + raw_encoding_names();
      },
      "");
}

// rate_of: what bounds the frequencies, as the command knows it.
std::string footer(const char* rate_of, const char* examples) {
  return parameter_help(rate_of) + "\n\nExamples:\n" + examples;
}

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
// help_topic and WantedCommands both go by this list. A command left out of it would be refused as
// a help topic, and naming it would build the options of all commands. The texts that spell the
// commands out, such as kTopics, the tool's footer and the messages in parse, do not follow from
// it and must be changed along with it.
constexpr const CommandName* kCommands[] = {&kProcess, &kResponse, &kInfo, &kDemo};

// The topics "help TOPIC" knows besides the commands.
constexpr const char* kTopics = "process, response, info, demo, formats";

// "help formats", or an unknown topic: the run ends here, with its status.
std::optional<int> help_topic(int argc, char** argv) {
  // A result ends the run, and nullopt lets it go on. "help formats" gives 0, "help nosuch" gives
  // 2, and "help" alone or "help process" passes through to with_help_as_flag.
  if (argc < 3 || std::string(argv[1]) != "help") return std::nullopt;
  const std::string topic = argv[2];
  // Refused here because with_help_as_flag would otherwise leave the extra word on the line: "help
  // process demo" would become "process --help demo".
  if (argc > 3) {
    std::cerr << "shelving-eq: help takes one topic (" << kTopics << ")\n";
    return 2;
  }
  if (topic == "formats") {
    // Help that was asked for goes to standard output, where it can be piped, unlike the
    // complaints about a topic, which go to standard error.
    std::cout << format_table();
    return 0;
  }
  if (std::none_of(std::begin(kCommands), std::end(kCommands),
                   [&](const CommandName* command) { return topic == command->name; })) {
    std::cerr << "shelving-eq: no help on \"" << topic << "\"; topics: " << kTopics
              << " (shelving-eq help TOPIC)\n";
    return 2;
  }
  return std::nullopt;
}

// "help COMMAND" is "COMMAND --help"; "help" alone the tool's help.
std::vector<const char*> with_help_as_flag(int argc, char** argv) {
  // The vector borrows argv's strings and has no null at its end, so readers must go by its size.
  std::vector<const char*> arguments(argv, argv + argc);
  if (argc >= 2 && std::string(argv[1]) == "help") {
    arguments.erase(arguments.begin() + 1);
    // argc still counts the "help" just erased, so 3 or more means that a command follows it.
    // {shelving-eq, help, process} becomes {shelving-eq, process, --help}, with the flag at index
    // 2; {shelving-eq, help} becomes {shelving-eq, --help}, with the flag at index 1.
    arguments.insert(arguments.begin() + (argc >= 3 ? 2 : 1), "--help");
  }
  return arguments;
}

// Only the named command's options are built, which is a good part of a short run's start; the
// tool's own help, --help-all and a word that names no command get every command's.
class WantedCommands {
 public:
  // Expects the arguments as with_help_as_flag leaves them, so that "help process" already has
  // process in second place. Only that place is looked at: in "--version process" it holds an
  // option, so all commands are built.
  explicit WantedCommands(const std::vector<const char*>& arguments)
      : named_(arguments.size() >= 2 ? arguments[1] : "") {
    all_ = std::none_of(std::begin(kCommands), std::end(kCommands),
                        [&](const CommandName* command) { return named_ == command->name; });
  }
  bool operator()(std::string_view command) const { return all_ || named_ == command; }

 private:
  // A view into the argument's own characters, which come from argv or a literal and so outlast
  // this object.
  std::string_view named_;
  bool all_ = false;
};

// The option is returned for settle_raw, which must tell a rate that was given from the field's
// starting value. The other callers have no use for it.
CLI::Option* add_rate(CLI::App* command, int32_t* rate_hz, const std::string& help) {
  return command->add_option("--rate", *rate_hz, help)
      ->type_name("HZ")
      ->check(whole_number_check(kMinRateHz, kMaxRateHz,
                                 "a rate in Hz from " + std::to_string(kMinRateHz) + " to " +
                                     std::to_string(kMaxRateHz) + ", e.g. 44100"));
}

// A command as CLI11 knows it, once declared.
struct CommandArguments {
  // Owned by the CLI::App. declare() sets it even for a command whose options are not built,
  // because parse_command_line dereferences all four to find the one that was used.
  CLI::App* subcommand = nullptr;
};

// The options every command that runs the filter shares, parsed into one of them.
struct FilterArguments : CommandArguments {
  ParameterOptions parameters;

  // After the command's own options, as its help lists them.
  void finish(CLI::App* command, CommonOptions* common, const char* rate_of, const char* examples) {
    add_common(command, common, true);
    command->footer(footer(rate_of, examples));
  }

  // A template because the option structs of process, response and demo are separate types that
  // each have settings and block_words. It always returns nullopt, so that a settle method can end
  // with it.
  template <typename Options>
  std::optional<int> settle_as(Command command, const CommonOptions& common, CommandLine* line,
                               Options* options) const {
    line->command = command;
    options->settings = parameters.settings();
    options->block_words = common.block_words;
    return std::nullopt;
  }
};

// dither and encoding stay here as text until settle translates them, and rate and channels are
// kept as options because settle_raw asks whether they were given, which their values cannot show.
struct ProcessArguments : FilterArguments {
  std::vector<std::string> files;
  std::string dither = "none";
  std::string encoding;
  CLI::Option* rate = nullptr;
  CLI::Option* channels = nullptr;

  // FILES is one list because "IN OUT" and "IN... -o DIR" look alike until the whole line is read;
  // settle splits it. Being required, it holds at least one name by then.
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    command
        ->add_option("FILES", files,
                     "IN OUT, or IN... with -o DIR; any format libsndfile reads, any channel count")
        ->type_name("FILE")
        ->required();
    parameters.add(command);
    add_output_options(command, line);
    add_format_options(command, line);
    add_raw_options(command, line);
    finish(command, common, "the file's",
           "  shelving-eq process voice.wav voice-eq.flac --low-gain -6 --high-gain 4\n"
           "  shelving-eq process take.wav - --gain -3 --high-gain 6 | aplay\n"
           "  shelving-eq process *.wav -o filtered/ -j 8 --format flac\n"
           "  shelving-eq process in.raw o.wav --encoding u8 --rate 8000 --channels 1\n"
           "  shelving-eq process song.flac - --format s16le | aplay -f cd");
  }

  // Where OUT goes, and what may be replaced or passed over on the way.
  static void add_output_options(CLI::App* command, CommandLine* line) {
    // A directory that is not empty is what makes settle choose the batch command; there is no
    // separate switch for it.
    command
        ->add_option("-o,--output-dir", line->batch.output_dir,
                     "Filter every IN into DIR, under its own name, in parallel")
        ->type_name("DIR");
    command
        ->add_option("-j,--jobs", line->batch.jobs,
                     "Files filtered at once (default: one per core)")
        ->type_name("N")
        ->check(whole_number_check(
            1, kMaxJobs, "a whole number of files from 1 to " + std::to_string(kMaxJobs)));
    command->add_flag("--follow-symlinks", line->process.follow_symlinks,
                      "With -o: write through an OUT in DIR that is a symbolic link, to where it "
                      "points (by default it is refused, and nothing is written outside DIR)");
    // Both this flag and -y write the same field at the moment they are parsed, so their order on
    // the line decides: "-y -n" refuses an existing OUT, "-n -y" replaces it.
    command
        ->add_flag_callback(
            "-n,--no-clobber", [line] { line->process.no_clobber = true; },
            "Never replace an existing OUT: refuse it (exit 1) and write nothing")
        ->trigger_on_parse();
    // FFmpeg's -y, which its users type by habit: replacing OUT is the default here too.
    command
        ->add_flag_callback(
            "-y,--overwrite", [line] { line->process.no_clobber = false; },
            "Replace an existing OUT (the default), undoing an earlier -n")
        ->trigger_on_parse();
    command->add_flag("--dry-run", line->process.dry_run,
                      "Check everything and say what would be written, write nothing");
    command->add_flag("--keep-going-past-damage", line->process.keep_going_past_damage,
                      "Past a corrupt stretch inside IN, filter on: what decodes on both sides, "
                      "each gap a warning (default: exit 1 there)");
  }

  // What OUT is made of: its format, the gain before the filter, the dither.
  void add_format_options(CLI::App* command, CommandLine* line) {
    command
        ->add_option("--format", line->process.format,
                     "OUT's format: CONTAINER[:ENCODING] or ENCODING, e.g. flac, pcm24, wav:float "
                     "(default: the container OUT's extension names, IN's encoding; a lossy "
                     "one becomes PCM unless OUT is its own container and it is MP3, Vorbis or "
                     "Opus)")
        ->check(format_check())
        ->type_name("FORMAT");
    command
        ->add_option("--gain", line->process.gain_db,
                     "Gain before the filter, so that a boost need not clip " +
                         default_text(kDefaultPreGainDb))
        ->check(number_check(-kMaxPreGainDb, kMaxPreGainDb, pre_gain_range()))
        ->type_name("DB");
    command
        ->add_option("--dither", dither,
                     "tpdf: dither where OUT has fewer bits than the filtered signal; none "
                     "(default): 16-bit OUT is exactly the module's result")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // With these two words the only ones let through, settle needs to compare with
              // "tpdf" alone and can take anything else as none.
              return text == "none" || text == "tpdf"
                         ? ""
                         : "\"" + text + "\" is not a dither; give tpdf or none";
            },
            ""))
        ->type_name("TYPE");
  }

  // The facts of a raw IN, which no header gives.
  void add_raw_options(CLI::App* command, CommandLine* line) {
    command
        ->add_option("--encoding", encoding,
                     "IN is raw samples (header-less, as a .raw or .pcm IN always is) in this "
                     "encoding: " +
                         raw_encoding_examples() + ", ... (shelving-eq help formats)")
        ->check(raw_encoding_check())
        ->type_name("ENC");
    rate = add_rate(command, &line->process.raw.rate_hz, "Raw IN's rate");
    channels = command
                   ->add_option("--channels", line->process.raw.channels,
                                "Raw IN's channel count, interleaved")
                   ->type_name("N")
                   ->check(whole_number_check(
                       1, kMaxRawChannels,
                       "a channel count from 1 to " + std::to_string(kMaxRawChannels)));
  }

  // IN's layout when it is raw samples: --encoding says so, or IN's name (.raw, .pcm) does; a
  // raw IN needs all three of its facts, as they are nowhere in it.
  std::optional<int> settle_raw(const std::vector<std::string>& inputs, CommandLine* line) const {
    // Raw reading applies when --encoding is given or when at least one IN is named as raw.
    // Standard input has no extension to go by, so it needs --encoding. One layout serves all
    // inputs of a batch.
    RawLayout& raw = line->process.raw;
    const bool named_raw = std::any_of(inputs.begin(), inputs.end(), [](const std::string& in) {
      return format_for_extension(in) == SF_FORMAT_RAW;
    });
    const bool layout_given = !encoding.empty() || rate->count() > 0 || channels->count() > 0;
    // With nothing raw about IN, no layout option is the normal case. "in.wav --rate 8000" is
    // refused instead of ignored, since it looks like a request to resample.
    if (!named_raw && encoding.empty()) {
      if (!layout_given) return std::nullopt;
      return usage(std::string(rate->count() > 0 ? "--rate" : "--channels") +
                   " describes raw IN: give --encoding too (e.g. s16le), or leave it out (IN's "
                   "header says its own, and the tool does not resample)");
    }
    // Once raw reading applies, it applies to the whole list, so "a.raw b.wav" is refused because
    // of b.wav. A name whose extension is unknown gives 0 and is let through as raw.
    for (const std::string& in : inputs)
      if (const int major = format_for_extension(in); major != 0 && major != SF_FORMAT_RAW)
        return usage("IN " + in +
                     " has a header of its own; --encoding, --rate and --channels are for raw "
                     "IN (.raw, .pcm, or standard input)");
    // Names the first fact that is missing, in the order encoding, rate, channels: "in.raw --rate
    // 8000" asks for --encoding, and for --channels only once that is there.
    const char* missing = encoding.empty()         ? "--encoding ENC (e.g. s16le)"
                          : rate->count() == 0     ? "--rate HZ"
                          : channels->count() == 0 ? "--channels N"
                                                   : nullptr;
    if (missing != nullptr)
      return usage(
          std::string("raw IN (no header) needs --encoding, --rate and --channels: give ") +
          missing);
    raw.encoding = raw_encoding(encoding);
    return std::nullopt;
  }

  static int usage(const std::string& message) {
    std::cerr << "shelving-eq: " << message << " (see shelving-eq help process)\n";
    return 2;
  }

  // One file, or with -o many into a folder.
  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    // A reference into the caller's line, so the settings below serve the single-file command
    // directly, and the batch through a copy.
    ProcessOptions& process = line->process;
    settle_as(Command::kProcess, common, line, &process);
    process.dither = dither == "tpdf";
    process.verbosity = common.verbosity;
    // Without -o only the first name is an IN. The second is OUT, whose extension must not count
    // here: "in.wav out.raw" does not make the input raw. Taking begin() + 1 is valid because
    // FILES is required.
    if (const std::optional<int> ended =
            settle_raw(line->batch.output_dir.empty()
                           ? std::vector<std::string>(files.begin(), files.begin() + 1)
                           : files,
                       line))
      return ended;
    if (!line->batch.output_dir.empty()) {
      if (std::find(files.begin(), files.end(), "-") != files.end())
        return usage("standard input (-) has no name to write under " + line->batch.output_dir +
                     "; give it an OUT of its own: shelving-eq process - OUT");
      // Replaces the kProcess that settle_as has set.
      line->command = Command::kBatch;
      line->batch.verbosity = common.verbosity;
      line->batch.inputs = files;
      // A copy, so it has to come after the filter settings, the dither and the raw layout are in
      // place; a later change to process would not reach the batch. The names in and out are set
      // only on the single-file path below.
      line->batch.process = process;
      return std::nullopt;
    }
    // One name means that OUT is missing; three or more mean a list without a folder, as when a
    // shell expands *.wav and -o was forgotten.
    if (files.size() != 2)
      return usage(files.size() < 2 ? "process takes IN and OUT; only IN was given (or -o DIR "
                                      "for many)"
                                    : "process takes one IN and one OUT, or IN... -o DIR: " +
                                          std::to_string(files.size()) + " files were given");
    process.in = files[0];
    process.out = files[1];
    return std::nullopt;
  }
};

struct ResponseArguments : FilterArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    ResponseOptions& response = line->response;
    add_rate(command, &response.rate_hz,
             "Driver output rate, which the frequencies go up to half of " +
                 default_text(kDefaultDriverRateHz));
    parameters.add(command);
    command->add_option("--plot", response.plot, "Draw the response to FILE.png or FILE.svg")
        ->type_name("FILE");
    command->add_option("--csv", response.csv, "Write the curves as CSV (\"-\": stdout)")
        ->type_name("FILE");
    command->add_flag("--json", response.json, "Print the table as JSON");
    finish(command, common, "the driver's",
           "  shelving-eq response --rate 48000 --plot response.svg\n"
           "  shelving-eq response --low-freq 120 --low-gain 6 --csv - | column "
           "-ts,\n"
           "  shelving-eq response --json");
  }

  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    // Only this pair is refused, since the two outputs would mix in one stream. --json with --csv
    // FILE passes, and so does --csv - by itself.
    if (line->response.json && line->response.csv == "-") {
      std::cerr << "shelving-eq: --json and --csv - both write to standard output; write the CSV "
                   "to a file (--csv FILE), or leave --json out (see shelving-eq help response)\n";
      return 2;
    }
    line->response.verbosity = common.verbosity;
    return settle_as(Command::kResponse, common, line, &line->response);
  }
};

struct InfoArguments : CommandArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    // MODULE and --module write the same field, so settle checks a path in the same way whichever
    // form it came in.
    command->add_option("MODULE", common->module, "The module to load (default as --module)")
        ->type_name("");
    add_rate(command, &line->info_rate,
             "Driver rate for the ranges " + default_text(kDefaultDriverRateHz));
    command->add_flag("--json", line->info_json, "Print it all as JSON");
    add_common(command, common, false);
    command->footer(footer("the driver's",
                           "  shelving-eq info\n  shelving-eq info --rate 8000 --json\n"
                           "  shelving-eq info ./build/shelving_eq.so"));
  }

  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    line->command = Command::kInfo;
    line->verbosity = common.verbosity;
    // A module is a shared library: anything else (an audio file, say) is a slip of the hand.
    if (!common.module.empty()) {
      char magic[4] = {};
      std::FILE* file = std::fopen(common.module.c_str(), "rb");
      // A path that cannot be opened counts as a module here, which leaves it to be reported when
      // the module is loaded. A file shorter than four bytes does not pass. The literal is in two
      // pieces because a hex escape takes all hex digits that follow: in one piece, the E of ELF
      // would become part of \x7f.
      const bool elf =
          file == nullptr || (std::fread(magic, 1, 4, file) == 4 && std::memcmp(magic,
                                                                                "\x7f"
                                                                                "ELF",
                                                                                4) == 0);
      if (file != nullptr) std::fclose(file);
      if (!elf) {
        std::cerr << "shelving-eq: info takes a module (a shared library such as "
                     "shelving_eq.so), and "
                  << common.module
                  << " is not one; for what a file holds, try soxi or ffprobe (see shelving-eq "
                     "help info)\n";
        return 2;
      }
    }
    return std::nullopt;
  }
};

// The demo's files sit together in one DIR, which may be left out, so unlike process it takes no
// OUT and no format or raw options.
struct DemoArguments : FilterArguments {
  void add(CLI::App* command, CommonOptions* common, CommandLine* line) {
    command
        ->add_option("DIR", line->demo.directory,
                     "Where to write input.wav, output.wav and response.png (default: a "
                     "new ./shelving-eq-demo-<n>)")
        ->type_name("");
    command->add_flag("--force", line->demo.force, "Replace the files of an earlier demo in DIR");
    parameters.add(command);
    finish(command, common, "the demo signal's",
           "  shelving-eq demo\n  shelving-eq demo here --high-gain 8 --force");
  }

  std::optional<int> settle(const CommonOptions& common, CommandLine* line) const {
    line->verbosity = common.verbosity;
    return settle_as(Command::kDemo, common, line, &line->demo);
  }
};

// Every command is listed in the tool's help; only the wanted ones get their options.
template <typename Arguments>
void declare(CLI::App* app, const WantedCommands& wanted, const CommandName& command,
             Arguments* arguments, CommonOptions* common, CommandLine* line) {
  // The subcommand is added whether or not it is wanted, which keeps it in the tool's help and its
  // pointer valid; its options are the part that is skipped.
  arguments->subcommand = app->add_subcommand(command.name, command.about);
  if (wanted(command.name)) arguments->add(arguments->subcommand, common, line);
}

// Must run before declare(): CLI11 hands the formatter and the --help-all flag down to a
// subcommand at the moment it is created, so one created earlier would go without them.
void describe_tool(CLI::App* app, bool* version) {
  app->formatter(std::make_shared<WrappingFormatter>());
  // No command at all is allowed, so that "--version" parses by itself; parse_command_line reports
  // a missing command later. The upper limit of one is what lets it stop at the first subcommand
  // it finds in use.
  app->require_subcommand(0, 1);
  app->set_help_all_flag("--help-all", "Show the help of every subcommand");
  app->add_flag("--version", *version, "The tool's version and the module's name and version");
  app->footer(
      "Commands: process, response, info, demo; shelving-eq help COMMAND shows one, shelving-eq "
      "help formats every container, extension and encoding. Exit status: 0 done, 1 the work "
      "failed, 2 the command line cannot work.");
}

// The exit status when parsing ends the run: help, or one line on what it could not parse.
std::optional<int> parse(CLI::App& app, const std::vector<const char*>& arguments) {
  const auto argc = static_cast<int>(arguments.size());
  // CLI11 reports a request for help as an exception that derives from ParseError, so the two help
  // handlers must stay above the general one, or --help would be printed as an error with status
  // 2. app.exit prints the help and gives the status.
  try {
    app.parse(argc, arguments.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A first word that is no option and led to no subcommand is a mistyped command: "proces
    // a.wav" is answered with the commands there are, not with CLI11's complaint about an extra
    // argument.
    if (argc > 1 && arguments[1][0] != '-' && app.get_subcommands().empty()) {
      std::cerr << "shelving-eq: unknown command \"" << arguments[1]
                << "\" (commands: process, response, info, demo; see shelving-eq --help)\n";
      return 2;
    }
    // Points to the most specific help there is: that of the subcommand if parsing got as far as
    // one, else the tool's own.
    const std::string help = app.get_subcommands().empty()
                                 ? std::string("shelving-eq --help")
                                 : "shelving-eq help " + app.get_subcommands()[0]->get_name();
    std::string message = one_line(e.what());
    // CLI11's words for an unknown word on the line, in the words of the tools users know.
    constexpr std::string_view kExtras = "The following argument was not expected: ";
    constexpr std::string_view kExtrasMany = "The following arguments were not expected: ";
    // The match depends on CLI11's exact wording; if that differs, the message is passed on as it
    // is. The first colon ends the prefix, and + 2 skips it and the space, so "The following
    // argument was not expected: --gian" becomes "unknown option --gian". Of several words, the
    // first decides between option and argument.
    if (message.rfind(kExtras, 0) == 0 || message.rfind(kExtrasMany, 0) == 0) {
      const std::string what = message.substr(message.find(':') + 2);
      message = (what[0] == '-' ? "unknown option " : "unexpected argument ") + what;
    }
    // The pointer to the help is added only where the message does not already carry one, so it is
    // not printed twice.
    std::cerr << "shelving-eq: " << message
              << (message.find("(see shelving-eq help") == std::string::npos ? " (see " + help + ")"
                                                                             : std::string())
              << "\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace

// nullopt means that line is ready for the command to run; a number is the status to exit with,
// and line may then be filled only in part, as CLI11 writes into it while parsing.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine* line) {
  if (const std::optional<int> ended = help_topic(argc, argv)) return ended;
  const std::vector<const char*> arguments = with_help_as_flag(argc, argv);
  const WantedCommands wanted(arguments);
  CLI::App app{
      "Runs the ShelvingEQ Filter module, a two-band shelving equaliser, on audio files through "
      "the stand-in host.",
      "shelving-eq"};
  bool version = false;
  describe_tool(&app, &version);
  CommonOptions common;
  // These structs hold the storage behind the options, so they stay in this scope until settle has
  // read them and cannot be made inside declare().
  ProcessArguments process;
  declare(&app, wanted, kProcess, &process, &common, line);
  ResponseArguments response;
  declare(&app, wanted, kResponse, &response, &common, line);
  InfoArguments info;
  declare(&app, wanted, kInfo, &info, &common, line);
  DemoArguments demo;
  declare(&app, wanted, kDemo, &demo, &common, line);

  if (const std::optional<int> ended = parse(app, arguments)) return ended;
  // Copied for whichever command follows, before the settle methods run, because not all of them
  // pass the module or the verbosity on themselves.
  line->module = common.module;
  line->verbosity = common.verbosity;
  // Tested before the commands, so --version wins over a command on the same line. The line must
  // still parse first: "--version process" without files ends in an error above.
  if (version) {
    line->command = Command::kVersion;
    return std::nullopt;
  }
  // An App converts to true when it was met on the command line. At most one can be, so the order
  // of these four tests does not matter.
  if (*process.subcommand) return process.settle(common, line);
  if (*response.subcommand) return response.settle(common, line);
  if (*info.subcommand) return info.settle(common, line);
  if (*demo.subcommand) return demo.settle(common, line);
  // Reached when the line parsed but named no command, as with no arguments at all.
  std::cerr << "shelving-eq: a command is needed: process, response, info or demo (see "
               "shelving-eq --help)\n";
  return 2;
}

}  // namespace shelving_eq_tool
