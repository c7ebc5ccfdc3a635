#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/audio/metadata.h"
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
      words[i] = scaled >= 2147483647.0    ? INT32_MAX
                 : scaled <= -2147483648.0 ? INT32_MIN
                                           : static_cast<int32_t>(scaled);
    }
  };
}

// TPDF dither of one LSB of OUT's depth (the sum of two uniform values of half an LSB each
// way), added before the words are rounded to that depth. A fixed seed: the same run gives the
// same file.
WordStep dither_step(int out_bits) {
  if (out_bits <= 0 || out_bits >= 24) return {};
  const int shift = 24 - out_bits;
  auto state = std::make_shared<uint64_t>(0x5DEECE66Dull);
  return [shift, state](int32_t* words, size_t count) {
    const uint32_t mask = (uint32_t{1} << shift) - 1;
    const int32_t half = int32_t{1} << (shift - 1);
    for (size_t i = 0; i < count; ++i) {
      uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      const auto a = static_cast<int32_t>(static_cast<uint32_t>(z) & mask) - half;
      const auto b = static_cast<int32_t>(static_cast<uint32_t>(z >> 32) & mask) - half;
      const int64_t dithered = int64_t{words[i]} + a + b;
      words[i] = static_cast<int32_t>(std::clamp<int64_t>(dithered, INT32_MIN, INT32_MAX));
    }
  };
}

}  // namespace

ProcessReport process_file(const Module& module, const ProcessOptions& options) {
  SoundReader reader(options.in);
  ProcessReport report;
  report.in_format = reader.format();
  report.frames = reader.frames().value_or(0);
  if (options.in != "-" && options.out != "-" &&
      (options.out == options.in || same_file(options.in, options.out)))
    throw ToolError("OUT is the same file as IN (" + options.out + "); choose another name");

  report.out_format = report.in_format;
  report.out_format.format = output_format(options.out, options.format, report.in_format.format);

  Equaliser equaliser(module, reader.format().rate_hz, reader.format().channels,
                      options.block_words);
  report.values = equaliser.configure(options.settings, &report.clamps);
  // One impulse through an instance of its own: what the module does at these values and rate.
  const int32_t rate_hz = reader.format().rate_hz;
  report.departure = largest_departure(
      measure_impulse_response(module, rate_hz, report.values, options.block_words), report.values,
      rate_hz);

  const Metadata metadata = read_metadata(reader.handle(), reader.format().channels);
  SoundWriter writer(options.out, report.out_format, reader.frames(), &metadata);
  report.out_format.format = writer.format();
  report.strings_kept = writer.metadata_kept().strings;
  if (const std::string lost = writer.metadata_kept().lost(); !lost.empty())
    report.metadata_note = (options.out == "-" ? std::string("standard output") : options.out) +
                           " cannot hold " + lost + "; not kept";
  const bool show_progress = options.progress && reader.frames() &&
                             static_cast<double>(*reader.frames()) >=
                                 options.progress_min_seconds * reader.format().rate_hz;
  const auto progress = [&](int64_t done) {
    if (show_progress && report.frames > 0)
      options.progress(static_cast<double>(done) / static_cast<double>(report.frames));
  };
  const int64_t done = filter_stream(
      reader, equaliser, writer, progress, gain_step(options.gain_db),
      options.dither ? dither_step(integer_bits(report.out_format.format)) : WordStep{});
  if (options.defer_commit)
    writer.commit_deferred(&report.pending_temp, &report.pending_target);
  else
    writer.commit();
  report.out_format.format = writer.format();
  report.frames = done;
  report.input_warnings = reader.warnings();  // a shortfall shows once the input has ended
  report.clipped = writer.clipped();
  report.beyond_full_scale = writer.beyond_full_scale();
  report.samples = writer.samples();
  report.integer_output = writer.integer_output();
  report.input_over_range = reader.over_range();
  return report;
}

void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err) {
  for (const std::string& warning : report.input_warnings)
    err << "shelving-eq: " << warning << "\n";
  if (!report.metadata_note.empty()) err << "shelving-eq: " << report.metadata_note << "\n";
  print_clamps(report.clamps, err);
  print_notes(design_notes(report.values, report.in_format.rate_hz), err);
  print_notes({departure_warning(report.departure, report.values, report.in_format.rate_hz)}, err);
  if (report.input_over_range > 0)
    err << "shelving-eq: " << report.input_over_range << " input samples beyond +48 dBFS "
        << "were limited to it\n";
  const auto share = [&](uint64_t count) {
    return format_number("%.3g", 100.0 * static_cast<double>(count) /
                                     static_cast<double>(std::max<uint64_t>(report.samples, 1)));
  };
  if (report.clipped > 0)
    err << "shelving-eq: " << report.clipped << " of " << report.samples
        << " output samples clipped (" << share(report.clipped) << "%)\n";
  if (report.beyond_full_scale > 0)
    err << "shelving-eq: " << report.beyond_full_scale << " of " << report.samples
        << " output samples exceed full scale (kept: floating-point output) ("
        << share(report.beyond_full_scale) << "%)\n";
  const double seconds =
      static_cast<double>(report.frames) / static_cast<double>(report.in_format.rate_hz);
  std::ostream& summary = options.out == "-" ? err : out;
  summary << "Wrote " << (options.out == "-" ? "standard output" : options.out) << ": "
          << format_number("%.2f", seconds) << " s " << channels_name(report.out_format.channels)
          << " at " << report.out_format.rate_hz << " Hz, "
          << describe_format(report.out_format.format) << "; "
          << describe_design(report.values, report.in_format.rate_hz) << "; "
          << (report.clipped == 0 ? "no samples clipped"
                                  : std::to_string(report.clipped) + " clipped")
          << "\n";
}

}  // namespace shelving_eq_tool
