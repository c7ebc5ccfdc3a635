#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/filter_stream.h"

namespace shelving_eq_tool {

namespace {

// WAV and its extended forms count as one container here.
int container_family(int major) {
  return major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ? SF_FORMAT_WAV : major;
}

}  // namespace

ProcessReport process_file(const Module& module, const ProcessOptions& options) {
  SoundReader reader(options.in);
  ProcessReport report;
  report.in_format = reader.format();
  report.frames = reader.frames();
  const int channels = reader.format().channels;
  if (channels < 1 || channels > 2)
    throw ToolError(options.in + " has " + std::to_string(channels) +
                    " channels; only mono and stereo files can be filtered");
  if (options.out == options.in || same_file(options.in, options.out))
    throw ToolError("OUT is the same file as IN (" + options.out + "); choose another name");

  report.out_format = report.in_format;
  if (!options.format.empty())
    report.out_format.format = resolve_format(options.format, report.in_format.format);

  // Input that fits 16 bits goes through one instance as it is; wider input is split in two.
  const Resolution resolution = reader.fits_16_bits() ? Resolution::k16Bit : Resolution::k24Bit;
  Equaliser equaliser(module, reader.format().rate_hz, channels, options.block_words, resolution);
  report.values = equaliser.configure(options.settings, &report.clamps);

  SoundWriter writer(options.out, report.out_format);
  const bool show_progress =
      options.progress &&
      static_cast<double>(report.frames) >= options.progress_min_seconds * reader.format().rate_hz;

  const auto progress = [&](int64_t done) {
    if (show_progress && report.frames > 0)
      options.progress(static_cast<double>(done) / static_cast<double>(report.frames));
  };
  const int64_t done = filter_stream(reader, equaliser, writer, progress);
  writer.commit();
  report.frames = done;
  report.clipped = writer.clipped();
  report.samples = writer.samples();
  report.clips_in_file = writer.clips_in_file();
  report.input_over_full_scale = reader.over_full_scale();
  return report;
}

void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err) {
  print_clamps(report.clamps, err);
  print_notes(design_notes(report.values, report.in_format.rate_hz), err);
  const int named = format_for_extension(options.out);
  const int written = report.out_format.format & SF_FORMAT_TYPEMASK;
  if (options.format.empty() && named != 0 && container_family(named) != container_family(written))
    err << "shelving-eq: " << options.out << " holds " << describe_format(report.out_format.format)
        << ", IN's format, whatever its name says; --format sets another\n";
  if (report.input_over_full_scale > 0)
    err << "shelving-eq: " << report.input_over_full_scale << " input samples beyond full scale "
        << "were limited to it\n";
  if (report.clipped > 0) {
    const double percent = 100.0 * static_cast<double>(report.clipped) /
                           static_cast<double>(std::max<uint64_t>(report.samples, 1));
    err << "shelving-eq: " << report.clipped << " of " << report.samples << " output samples "
        << (report.clips_in_file ? "clipped" : "exceed full scale (kept: floating-point output)")
        << " (" << format_number("%.3g", percent) << "%)\n";
  }
  const double seconds =
      static_cast<double>(report.frames) / static_cast<double>(report.in_format.rate_hz);
  out << "Wrote " << options.out << ": " << format_number("%.2f", seconds) << " s "
      << channels_name(report.out_format.channels) << " at " << report.out_format.rate_hz << " Hz, "
      << describe_format(report.out_format.format) << "; " << describe_values(report.values) << "; "
      << (report.clipped == 0 ? "no samples clipped" : std::to_string(report.clipped) + " clipped")
      << "\n";
}

}  // namespace shelving_eq_tool
