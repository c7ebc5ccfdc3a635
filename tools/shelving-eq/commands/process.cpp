#include <algorithm>

#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/filter_stream.h"

namespace shelving_eq_tool {

ProcessReport process_file(const Module& module, const ProcessOptions& options) {
  SoundReader reader(options.in);
  ProcessReport report;
  report.in_format = reader.format();
  report.frames = reader.frames().value_or(0);
  report.input_warning = reader.warning();
  if (options.in != "-" && options.out != "-" &&
      (options.out == options.in || same_file(options.in, options.out)))
    throw ToolError("OUT is the same file as IN (" + options.out + "); choose another name");

  report.out_format = report.in_format;
  report.out_format.format = output_format(options.out, options.format, report.in_format.format);

  Equaliser equaliser(module, reader.format().rate_hz, reader.format().channels,
                      options.block_words);
  report.values = equaliser.configure(options.settings, &report.clamps);

  SoundWriter writer(options.out, report.out_format, reader.frames());
  report.strings_kept = writer.set_strings(reader.strings());
  const bool show_progress = options.progress && reader.frames() &&
                             static_cast<double>(*reader.frames()) >=
                                 options.progress_min_seconds * reader.format().rate_hz;
  const auto progress = [&](int64_t done) {
    if (show_progress && report.frames > 0)
      options.progress(static_cast<double>(done) / static_cast<double>(report.frames));
  };
  const int64_t done = filter_stream(reader, equaliser, writer, progress);
  writer.commit();
  report.frames = done;
  report.clipped = writer.clipped();
  report.beyond_full_scale = writer.beyond_full_scale();
  report.samples = writer.samples();
  report.integer_output = writer.integer_output();
  report.input_over_range = reader.over_range();
  return report;
}

void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err) {
  if (!report.input_warning.empty()) err << "shelving-eq: " << report.input_warning << "\n";
  print_clamps(report.clamps, err);
  print_notes(design_notes(report.values, report.in_format.rate_hz), err);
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
          << describe_format(report.out_format.format) << "; " << describe_values(report.values)
          << "; "
          << (report.clipped == 0 ? "no samples clipped"
                                  : std::to_string(report.clipped) + " clipped")
          << "\n";
}

}  // namespace shelving_eq_tool
