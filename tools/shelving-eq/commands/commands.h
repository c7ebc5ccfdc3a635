// The tool's commands, apart from parsing the command line. Each writes its results to out,
// its warnings to err, and throws ToolError on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/audio/formats.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/runner/equaliser.h"
#include "tools/shelving-eq/runner/module_path.h"
#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

// The gain before the filter when --gain is not given.
inline constexpr double kDefaultPreGainDb = 0.0;
// The driver rate of response and info when --rate is not given.
inline constexpr int32_t kDefaultDriverRateHz = 44100;

struct ProcessOptions {
  std::string in;   // "-": standard input
  std::string out;  // "-": standard output
  Settings settings;
  std::string format;  // empty: as OUT's extension says, else IN's format
  size_t block_words = kDefaultBlockWords;
  double gain_db = kDefaultPreGainDb;  // applied before the filter
  bool dither = false;        // TPDF dither where OUT has fewer bits than the filtered words
  bool defer_commit = false;  // a batch's: leave OUT's temporary file for the batch to finish
  RawLayout raw;              // IN's layout when it is header-less samples
  bool no_clobber = false;    // an existing OUT is never replaced
  bool dry_run = false;       // everything checked, nothing written
  bool keep_going_past_damage = false;  // decode on after a corrupt stretch, saying each gap
  int verbosity = 1;  // 0: errors only; 2: what was read, the design, the mapping, timings
  std::function<void(double, double)> progress;  // fraction and seconds of audio done, if wanted
  double progress_min_seconds = 0.0;             // for files at least this long
  // A batch's DIR, held open (-1: none): OUT is a name in it, and a symbolic link there is
  // refused unless follow_symlinks, so that nothing is written outside DIR.
  int out_folder = -1;
  bool follow_symlinks = false;
};

struct ProcessReport {
  AudioFormat in_format;
  AudioFormat out_format;
  int64_t frames = 0;
  ParameterValues values{};
  std::vector<Clamp> clamps;
  uint64_t clipped = 0;            // in OUT's format
  uint64_t beyond_full_scale = 0;  // floating-point OUT: kept
  uint64_t samples = 0;
  bool integer_output = true;
  uint64_t input_over_range = 0;            // floating-point IN beyond the words' range, limited
  std::vector<std::string> input_warnings;  // IN's header mended, or IN shorter than it says
  std::vector<std::string> input_notes;     // -v: how IN was read
  size_t strings_kept = 0;                  // metadata strings copied to OUT
  std::string metadata_note;                // what of IN's metadata OUT could not hold
  std::string length_note;                  // OUT reads back longer than IN (a block codec)
  Departure departure;       // of the module's response from the textbook shelf, at IN's rate
  std::string pending_temp;  // defer_commit: the temporary file, and what it is to become
  std::string pending_target;
  bool dry_run = false;         // nothing was written: out_format is what would have been
  double peak = 0.0;            // OUT's largest magnitude (full scale 1)
  double open_seconds = 0.0;    // IN opened, OUT's format settled, the design measured
  double filter_seconds = 0.0;  // read, filtered and written
  double commit_seconds = 0.0;  // OUT synced and put in place
};

ProcessReport process_file(const Module& module, const ProcessOptions& options);

// Many files into one folder, each in a process of its own (the module serves one call at a
// time), jobs at once. Returns the exit status: 1 when any file failed.
struct BatchOptions {
  std::vector<std::string> inputs;
  std::string output_dir;
  unsigned jobs = 0;       // 0: one per core
  int verbosity = 1;       // 0: errors only
  ProcessOptions process;  // in and out unused
  bool progress = false;   // one line for the whole batch, on stderr
};
int run_batch(const Module& module, const BatchOptions& options, std::ostream& out,
              std::ostream& err);
// Where a batch writes IN: the folder, IN's name, and the extension --format's container
// names, if it names one.
std::string batch_output_path(const std::string& in, const std::string& output_dir,
                              const std::string& format);
// The warnings to err, the summary to out (to err too when OUT is standard output).
void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err);

struct ResponseOptions {
  int32_t rate_hz = kDefaultDriverRateHz;
  Settings settings;
  std::string plot;
  std::string csv;
  bool json = false;  // the table as JSON
  size_t block_words = kDefaultBlockWords;
  int verbosity = 1;  // 0: errors only
};
void run_response(const Module& module, const ResponseOptions& options, std::ostream& out,
                  std::ostream& err);

void run_info(const Module& module, int32_t rate_hz, bool json, std::ostream& out);

// "shelving-eq 1.0.0; module ShelvingEQ Filter, version 0x100 (PATH)"
void run_version(const Module& module, std::ostream& out);

struct DemoOptions {
  std::string directory;  // empty: a new ./shelving-eq-demo-<n>
  bool force = false;     // replace the files of an earlier demo
  Settings settings;
  size_t block_words = kDefaultBlockWords;
};
void run_demo(const Module& module, const DemoOptions& options, std::ostream& out,
              std::ostream& err);

}  // namespace shelving_eq_tool
