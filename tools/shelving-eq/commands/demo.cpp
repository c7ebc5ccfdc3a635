/*
 * Makes a demonstration from nothing but the module: writes a test signal as a WAV file, filters
 * it with the same process_file that other callers use, plots the response and prints a table of
 * gains. The order of steps matters: the input must be committed before it is processed, and the
 * table needs both sound files finished. Its measured gains come from those files read back from
 * disk, not from samples kept in memory.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/analysis/signals.h"
#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/plot/plot.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {
// The message in run_demo spells this rate out as text, so the two must change together.
constexpr int32_t kDemoRateHz = 44100;

// The folder named, or the first shelving-eq-demo-<n> that does not exist yet; made.
fs::path demo_directory(const DemoOptions& options) {
  fs::path directory = options.directory;
  std::error_code error;
  if (directory.empty()) {
    // Takes the lowest free number: with shelving-eq-demo-1 present and 2 absent, it stops at 2. A
    // failed check also counts as absent and ends the loop, leaving create_directories to report
    // the trouble.
    for (int n = 1;; ++n) {
      directory = "shelving-eq-demo-" + std::to_string(n);
      if (!fs::exists(directory, error)) break;
    }
  }
  // False without an error means that the folder was already there, which is fine, so both are
  // tested.
  if (!fs::create_directories(directory, error) && error)
    throw ToolError("cannot create " + directory.string() + ": " + error.message());
  if (!fs::is_directory(directory, error))
    throw ToolError("cannot write into " + directory.string() + ": not a directory");
  return directory;
}

void write_demo_input(const std::string& path, const DemoSignal& signal) {
  const AudioFormat format{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kDemoRateHz};
  SoundWriter writer(path, format);
  std::vector<int32_t> words(signal.samples.size());
  for (size_t i = 0; i < words.size(); ++i) words[i] = to_24_bit(signal.samples[i]);
  writer.write(words.data(), words.size());
  writer.commit();
}

// A file read back whole, as anyone checking it would, at full scale 1.
std::vector<double> read_back(const std::string& path) {
  SoundReader reader(path);
  // An unknown length counts as zero frames and gives an empty result. The demo's files are mono,
  // so frames and samples are the same number; the resize trims to what was really read.
  std::vector<int16_t> samples(static_cast<size_t>(reader.frames().value_or(0)));
  samples.resize(reader.read_pcm16(samples.data(), samples.size()));
  std::vector<double> normalised(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    normalised[i] = static_cast<double>(samples[i]) / 32768.0;
  return normalised;
}

void print_tone_gains(const DemoSignal& signal, const ParameterValues& values,
                      const std::vector<double>& input, const std::vector<double>& output,
                      std::ostream& out) {
  out << "Gain of output.wav against input.wav at the test tones, beside the design:\n";
  out << "   tone Hz   measured   designed   difference\n";
  for (double hz : signal.tone_hz) {
    const double in = tone_amplitude(input, signal.tones_begin, signal.tones_end, hz, kDemoRateHz);
    const double outp =
        tone_amplitude(output, signal.tones_begin, signal.tones_end, hz, kDemoRateHz);
    // The amplitude ratio in decibels: an output tone at half the input's amplitude gives about
    // -6.02 dB.
    const double measured = 20.0 * std::log10(outp / in);
    const double designed = designed_db(values, Stage::kBoth, hz, kDemoRateHz);
    // Shown to two decimals: keep a difference that rounds to zero from printing as -0.00.
    const double difference = std::fabs(measured - designed) < 0.005 ? 0.0 : measured - designed;
    char line[96];
    std::snprintf(line, sizeof line, "  %8g   %+6.2f dB  %+6.2f dB   %+6.2f dB\n", hz, measured,
                  designed, difference);
    out << line;
  }
}

}  // namespace

void run_demo(const Module& module, const DemoOptions& options, std::ostream& out,
              std::ostream& err) {
  const fs::path directory = demo_directory(options);
  const std::string input_path = (directory / "input.wav").string();
  const std::string output_path = (directory / "output.wav").string();
  const std::string plot_path = (directory / "response.png").string();
  std::error_code error;
  // All three are checked before any is written, so a refusal leaves an earlier demo whole.
  // symlink_status looks at a link itself, so a dangling link counts as existing too.
  if (!options.force)
    for (const std::string& path : {input_path, output_path, plot_path})
      if (fs::exists(fs::symlink_status(path, error)))
        throw ToolError(path + " exists (from an earlier demo?); --force replaces it");
  const DemoSignal signal = make_demo_signal(kDemoRateHz);
  write_demo_input(input_path, signal);
  const double seconds = static_cast<double>(signal.samples.size()) / kDemoRateHz;
  out << "Wrote " << input_path << ": " << format_number("%.2f", seconds)
      << " s mono at 44100 Hz, a log sweep from 20 Hz to 20 kHz, then tones over pink noise\n";

  ProcessOptions process;
  process.in = input_path;
  process.out = output_path;
  process.block_words = options.block_words;
  process.settings = options.settings;
  const ProcessReport report = process_file(module, process);
  print_process_report(process, report, out, err);

  // Measured with the values the run reported, not the settings asked for, so that the plot
  // matches output.wav even where a setting was clamped.
  const ResponseCurves curves =
      measure_response(module, kDemoRateHz, report.values, options.block_words);
  write_response_plot(plot_path, curves);
  out << "Wrote " << plot_path << "\n\n";

  print_tone_gains(signal, report.values, read_back(input_path), read_back(output_path), out);
}

}  // namespace shelving_eq_tool
