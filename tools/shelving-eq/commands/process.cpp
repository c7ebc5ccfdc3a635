#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/audio/metadata.h"
#include "tools/shelving-eq/audio/stream_sink.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/filter_stream.h"

namespace shelving_eq_tool {

namespace {

// The --gain: every word scaled, rounded to nearest and saturated at the word range.
WordStep gain_step(double gain_db) {
  if (gain_db == 0.0) return {};
  const double factor = std::pow(10.0, gain_db / 20.0);
  return [factor](int32_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const double scaled = std::nearbyint(words[i] * factor);
      words[i] = scaled >= INT32_MAX   ? INT32_MAX
                 : scaled <= INT32_MIN ? INT32_MIN
                                       : static_cast<int32_t>(scaled);
    }
  };
}

// TPDF dither of one LSB of OUT's depth (the sum of two uniform values of half an LSB each
// way), added before the words are rounded to that depth. A fixed seed: the same run gives the
// same file.
WordStep dither_step(int out_bits) {
  // At 24 bits or more there are no low bits to lose, and a depth of 0 or less has no LSB to
  // dither. What passes keeps the shift between 1 and 23.
  if (out_bits <= 0 || out_bits >= 24) return {};
  const int shift = 24 - out_bits;
  // Held by pointer so that copies of the step share one state and the noise runs on from chunk to
  // chunk instead of starting again.
  auto state = std::make_shared<uint64_t>(0x5DEECE66Dull);
  return [shift, state](int32_t* words, size_t count) {
    // For 16-bit output the shift is 8, the mask 255 and half 128. Each uniform value then runs
    // from -128 to 127 and their sum from -256 to 254, where one output LSB is 256.
    const uint32_t mask = (uint32_t{1} << shift) - 1;
    const int32_t half = int32_t{1} << (shift - 1);
    for (size_t i = 0; i < count; ++i) {
      // The state advances by a fixed amount per word, and a mixed copy of it gives 64 bits. The
      // low and high halves supply the two uniform values.
      uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      const auto a = static_cast<int32_t>(static_cast<uint32_t>(z) & mask) - half;
      const auto b = static_cast<int32_t>(static_cast<uint32_t>(z >> 32) & mask) - half;
      // Summed in 64 bits, since a word near either end of the range would overflow 32, then
      // clamped back.
      const int64_t dithered = int64_t{words[i]} + a + b;
      words[i] = static_cast<int32_t>(std::clamp<int64_t>(dithered, INT32_MIN, INT32_MAX));
    }
  };
}

}  // namespace

namespace {

// The steady clock, so that a change of the system time cannot distort a duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string shown_name(const std::string& path, const char* standard) {
  return path == "-" ? std::string(standard) : path;
}

// libsndfile fills a block codec's last block with silence and reads it back whole: OUT is
// longer than IN, which is said (nothing in the file can say the true length).
std::string padding_note(const std::string& out, const AudioFormat& format, int64_t frames) {
  const int64_t block = block_frames(format.format, format.channels, format.rate_hz);
  const int64_t padded = frames == 0 ? 0 : (frames + block - 1) / block * block;
  if (padded == frames) return "";
  const double rate = format.rate_hz;
  return shown_name(out, "standard output") + " holds " + std::to_string(padded) + " frames (" +
         format_number("%.2f s", static_cast<double>(padded) / rate) + "), " +
         std::to_string(padded - frames) + " more than IN: " +
         describe_format(format.format).substr(describe_format(format.format).find(", ") + 2) +
         " comes in blocks of " + std::to_string(block) +
         " frames, and the last is filled with silence (an encoding of samples, such as pcm16, "
         "keeps the length)";
}

// What IN and OUT must be before anything is made: two files, a format OUT's container takes,
// and with -n no OUT there already.
void check_in_and_out(const ProcessOptions& options, ProcessReport* report) {
  if (options.in != "-" && options.out != "-" &&
      (options.out == options.in || same_file(options.in, options.out)))
    throw UsageError("OUT is the same file as IN (" + options.out +
                     "); write to another name, then rename it over IN if that is what you want");

  report->out_format = report->in_format;
  report->out_format.format = output_format(options.out, options.format, report->in_format.format);
  // What OUT's container cannot take is said before anything is made.
  check_output_fits(options.out == "-" ? "standard output" : "OUT " + options.out,
                    report->out_format.format, report->out_format.channels,
                    report->out_format.rate_hz);
  if (options.no_clobber && options.out != "-") {
    struct stat status {};
    if (stat(options.out.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      throw ToolError("cannot write " + options.out + ": it exists, and -n/--no-clobber keeps it");
  }
}

// --dry-run: what the real run would meet first is said before anything is written, and what
// reading IN said so far.
void finish_dry_run(const ProcessOptions& options, const SoundReader& reader,
                    ProcessReport* report) {
  const AudioFormat& out_format = report->out_format;
  // A folder OUT cannot be made in (a batch makes its own).
  if (options.out != "-" && !options.defer_commit) {
    const std::filesystem::path folder = std::filesystem::path(options.out).parent_path();
    const std::string shown = folder.empty() ? "." : folder.string();
    struct stat status {};
    const int error = stat(shown.c_str(), &status) != 0  ? errno
                      : !S_ISDIR(status.st_mode)         ? ENOTDIR
                      : access(shown.c_str(), W_OK) != 0 ? errno
                                                         : 0;
    if (error != 0)
      throw ToolError("cannot write into " + shown + " (OUT's folder): " + std::strerror(error));
  }
  // A length known in advance (a file's header, a raw IN's size) is checked against OUT's
  // container as the real run checks it. A WAV stream has no such limit.
  const int out_major = out_format.format & SF_FORMAT_TYPEMASK;
  const int sample_bytes = riff_bytes_per_sample(out_format.format);
  if (reader.frames() && sample_bytes > 0 &&
      (options.out != "-" || (out_major != SF_FORMAT_WAV && out_major != SF_FORMAT_WAVEX))) {
    const uint64_t data_bytes = static_cast<uint64_t>(*reader.frames()) *
                                static_cast<uint64_t>(out_format.channels) *
                                static_cast<uint64_t>(sample_bytes);
    if (const std::string problem = size_limit_problem(out_format.format, data_bytes);
        !problem.empty())
      throw ToolError("cannot write " + shown_name(options.out, "to standard output") + ": " +
                      problem);
  }
  report->dry_run = true;
  report->input_warnings = reader.warnings();
  report->input_notes = reader.notes();
}

// Whether OUT is a stream (a pipe, a device, standard output that is no file).
bool streams_to(const std::string& out) {
  struct stat status {};
  return out == "-" ? fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)
                    : stat(out.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// What the run read and wrote, once OUT is committed.
void take_results(const SoundReader& reader, const SoundWriter& writer, int64_t done,
                  const std::string& out, ProcessReport* report) {
  report->out_format.format = writer.format();
  report->frames = done;
  report->length_note = padding_note(out, report->out_format, done);
  report->input_warnings = reader.warnings();  // a shortfall shows once the input has ended
  report->input_notes = reader.notes();
  report->clipped = writer.clipped();
  report->beyond_full_scale = writer.beyond_full_scale();
  report->samples = writer.samples();
  report->integer_output = writer.integer_output();
  report->input_over_range = reader.over_range();
  report->peak = writer.peak();
}

}  // namespace

ProcessReport process_file(const Module& module, const ProcessOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  SoundReader reader(options.in, options.raw);
  reader.keep_going_past_damage(options.keep_going_past_damage);
  ProcessReport report;
  report.in_format = reader.format();
  report.frames = reader.frames().value_or(0);
  check_in_and_out(options, &report);

  Equaliser equaliser(module, reader.format().rate_hz, reader.format().channels,
                      options.block_words);
  report.values = equaliser.configure(options.settings, &report.clamps);
  // One impulse through an instance of its own: what the module does at these values and rate.
  const int32_t rate_hz = reader.format().rate_hz;
  report.departure = largest_departure(
      measure_impulse_response(module, rate_hz, report.values, options.block_words), report.values,
      rate_hz);
  if (options.dry_run) {
    finish_dry_run(options, reader, &report);
    report.open_seconds = seconds_since(started);
    return report;
  }

  const Metadata metadata = read_metadata(reader.handle(), reader.format().channels);
  // A header sent ahead of the audio into a stream cannot be mended later: it is sized only by
  // a count that cannot grow.
  const bool out_streams = streams_to(options.out);
  SoundWriter writer(options.out, report.out_format,
                     out_streams && reader.frames_may_grow() ? std::nullopt : reader.frames(),
                     &metadata, options.no_clobber, {options.out_folder, options.follow_symlinks});
  report.out_format.format = writer.format();
  report.strings_kept = writer.metadata_kept().strings;
  if (const std::string lost = writer.metadata_kept().lost(); !lost.empty())
    report.metadata_note =
        shown_name(options.out, "standard output") + " cannot hold " + lost + "; not kept";
  report.open_seconds = seconds_since(started);
  const auto filtering = std::chrono::steady_clock::now();
  const bool show_progress = options.progress && reader.frames() &&
                             static_cast<double>(*reader.frames()) >=
                                 options.progress_min_seconds * reader.format().rate_hz;
  const auto progress = [&](int64_t done) {
    if (show_progress && report.frames > 0)
      options.progress(static_cast<double>(done) / static_cast<double>(report.frames),
                       static_cast<double>(done) / rate_hz);
  };
  const int64_t done = filter_stream(
      reader, equaliser, writer, progress, gain_step(options.gain_db),
      options.dither ? dither_step(integer_bits(report.out_format.format)) : WordStep{});
  report.filter_seconds = seconds_since(filtering);
  const auto committing = std::chrono::steady_clock::now();
  if (options.defer_commit)
    writer.commit_deferred(&report.pending_temp, &report.pending_target);
  else
    writer.commit();
  report.commit_seconds = seconds_since(committing);
  take_results(reader, writer, done, options.out, &report);
  return report;
}

namespace {

// Written as a negated test so that NaN is caught along with zero, whose logarithm would be minus
// infinity. A peak of 0.5 gives -6.0 dBFS, and one above 1 a positive figure.
std::string dbfs(double peak) {
  if (!(peak > 0.0)) return "silent";
  return format_number("%+.1f dBFS", 20.0 * std::log10(peak));
}

// -v: what was read, how it reaches the module, the design, and where the time went.
void print_details(const ProcessOptions& options, const ProcessReport& report, std::ostream& err) {
  const AudioFormat& in = report.in_format;
  const double rate = static_cast<double>(in.rate_hz);
  for (const std::string& note : report.input_notes) err << "shelving-eq: " << note << "\n";
  err << "shelving-eq: read " << shown_name(options.in, "standard input") << ": "
      << describe_format(in.format) << ", " << channels_name(in.channels) << " at " << in.rate_hz
      << " Hz, "
      << (report.frames > 0 || !report.dry_run
              ? std::to_string(report.frames) + " frames (" +
                    format_number("%.2f s", static_cast<double>(report.frames) / rate) + ")"
              : std::string("length unknown until its end"))
      << "\n";
  const int bits = integer_bits(in.format);
  const int pairs = in.channels / 2;
  const bool lone = in.channels % 2 != 0;
  err << "shelving-eq: mapping: "
      << (bits != 0 && bits <= 16
              ? "samples of at most 16 bits through the host's PCM16 merge at volume 256"
              : "samples as mix words of the tool's own merge")
      << " (full scale = 2^23); " << (pairs > 0 ? std::to_string(pairs) + " stereo" : "")
      << (pairs > 0 && lone ? " and " : "") << (lone ? "1 mono" : "")
      << (pairs + (lone ? 1 : 0) == 1 ? " instance" : " instances") << "; " << options.block_words
      << " mix words per call";
  if (options.gain_db != 0.0) err << "; " << format_number("%+g dB", options.gain_db) << " before";
  if (options.dither) err << "; TPDF dither";
  err << "\n";
  err << "shelving-eq: design at " << in.rate_hz
      << " Hz: " << describe_design(report.values, in.rate_hz);
  if (report.departure.checked)
    err << "; the module is within " << format_number("%.2g dB", std::fabs(report.departure.db()))
        << " of the textbook shelf"
        << format_number(" (largest at %.0f Hz)", report.departure.freq_hz);
  err << "\n";
  err << "shelving-eq: time: " << format_number("%.3f s", report.open_seconds) << " to open"
      << (report.dry_run ? std::string()
                         : ", " + format_number("%.3f s", report.filter_seconds) + " to filter, " +
                               format_number("%.3f s", report.commit_seconds) + " to finish")
      << "\n";
}

}  // namespace

void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err) {
  if (options.verbosity <= 0) return;
  for (const std::string& warning : report.input_warnings) err << kWarningPrefix << warning << "\n";
  if (!report.metadata_note.empty()) err << kWarningPrefix << report.metadata_note << "\n";
  if (!report.length_note.empty()) err << kWarningPrefix << report.length_note << "\n";
  print_clamps(report.clamps, err);
  print_notes(design_notes(report.values, report.in_format.rate_hz), err);
  print_notes({departure_warning(report.departure, report.values, report.in_format.rate_hz)}, err);
  if (report.input_over_range > 0)
    err << kWarningPrefix << report.input_over_range << " input samples beyond +48 dBFS "
        << "were limited to it\n";
  if (options.verbosity >= 2) print_details(options, report, err);
  const auto share = [&](uint64_t count) {
    return format_number("%.3g", 100.0 * static_cast<double>(count) /
                                     static_cast<double>(std::max<uint64_t>(report.samples, 1)));
  };
  const double seconds =
      static_cast<double>(report.frames) / static_cast<double>(report.in_format.rate_hz);
  // A dry run writes no audio: its line goes to standard output even where OUT would be.
  std::ostream& summary = options.out == "-" && !report.dry_run ? err : out;
  const std::string where = shown_name(options.out, "standard output");
  if (report.dry_run) {
    summary << "Would write " << where << ": "
            << (report.frames > 0 ? format_number("%.2f s ", seconds) : std::string())
            << channels_name(report.out_format.channels) << " at " << report.out_format.rate_hz
            << " Hz, " << describe_format(report.out_format.format) << "; "
            << describe_design(report.values, report.in_format.rate_hz)
            << "; nothing written (--dry-run)\n";
    return;
  }
  // Clipping, or levels kept beyond full scale, said once: in the summary, with the peak.
  std::string level;
  if (report.clipped > 0)
    level = std::to_string(report.clipped) + " of " + std::to_string(report.samples) +
            " samples clipped (" + share(report.clipped) + "%; peak " + dbfs(report.peak) +
            " before clipping)";
  else if (report.beyond_full_scale > 0)
    level = std::to_string(report.beyond_full_scale) + " of " + std::to_string(report.samples) +
            " samples beyond full scale, kept as floating point (" +
            share(report.beyond_full_scale) + "%; peak " + dbfs(report.peak) + ")";
  else
    level = report.peak > 0.0 ? "no samples clipped (peak " + dbfs(report.peak) + ")"
                              : std::string("no samples clipped (silent)");
  summary << "Wrote " << where << ": " << format_number("%.2f", seconds) << " s "
          << channels_name(report.out_format.channels) << " at " << report.out_format.rate_hz
          << " Hz, " << describe_format(report.out_format.format) << "; "
          << describe_design(report.values, report.in_format.rate_hz) << "; " << level << "\n";
}

}  // namespace shelving_eq_tool
