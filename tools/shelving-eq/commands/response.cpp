/*
 * Reports the frequency response of the module at one set of parameters and one sample rate.
 * run_response first turns the requested settings into the values the module settles on, then
 * measures the curves and their departure from the textbook shelf with those values. One set of
 * curves feeds every output: a table or JSON, then a CSV and a plot when asked for. Warnings go to
 * the error stream before any figures are written.
 */
#include "tools/shelving-eq/analysis/response.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/contract.h"
#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/commands/commands.h"
#include "tools/shelving-eq/commands/common.h"
#include "tools/shelving-eq/commands/json.h"
#include "tools/shelving-eq/plot/plot.h"

namespace shelving_eq_tool {

namespace {

// A point of the table: what it is, and where.
struct Row {
  // Shown as the table's first column and as "at" in the JSON.
  std::string what;
  double hz;
};

// The table and the JSON both take their rows from here, so they report the same four points. At a
// rate of 48000 the last row is "24000 Hz (half rate)". The label is rounded by %g to six
// significant digits, while hz keeps the value used for the calculation.
std::vector<Row> table_rows(const ParameterValues& values, double rate) {
  return {{"0 Hz", 0.0},
          {format_number("%g Hz", values.low_freq()) + " (low corner)", values.low_freq()},
          {format_number("%g Hz", values.high_freq()) + " (high corner)", values.high_freq()},
          {format_number("%g Hz", rate / 2) + " (half rate)", rate / 2}};
}

// The largest departure from the textbook shelf over the band checked, or null without one.
void print_departure_json(const Departure& departure, std::ostream& out) {
  // Without a check the other fields mean nothing, yet the caller has already written the key, so
  // a value must follow.
  if (!departure.checked) {
    out << "null";
    return;
  }
  out << "{\"frequency_hz\": " << json_number(departure.freq_hz)
      << ", \"measured_db\": " << json_number(departure.measured_db)
      << ", \"textbook_db\": " << json_number(departure.textbook_db)
      << ", \"departure_db\": " << json_number(departure.db())
      << ", \"warning\": " << (departure.warns() ? "true" : "false") << "}";
}

// The text is built in order, and each piece begins by closing the bracket the piece before left
// open; a new key has to keep that chain intact.
void print_json(const ResponseOptions& options, const ParameterValues& values,
                const ResponseCurves& curves, const Departure& departure, std::ostream& out) {
  const double rate = options.rate_hz;
  const std::vector<Row> rows = table_rows(values, rate);
  out << "{\n  \"rate_hz\": " << options.rate_hz << ",\n  \"parameters\": {";
  // Names and values are paired by index alone, so kParameterOptions and values.values must keep
  // the same order.
  for (size_t i = 0; i < kParameterCount; ++i)
    out << (i ? ", " : "") << json_string(kParameterOptions[i].name) << ": "
        << json_number(values.values[i]);
  out << "},\n  \"settled\": " << (curves.settled ? "true" : "false");
  out << ",\n  \"departure\": ";
  print_departure_json(departure, out);
  out << ",\n  \"points\": [";
  // Both figures are worked out at the row's exact frequency, not looked up in the curve, whose
  // frequencies need not include it.
  for (size_t i = 0; i < rows.size(); ++i)
    out << (i ? "," : "") << "\n    {\"at\": " << json_string(rows[i].what)
        << ", \"frequency_hz\": " << json_number(rows[i].hz)
        << ", \"measured_db\": " << json_number(response_db(curves.impulse, rows[i].hz, rate))
        << ", \"designed_db\": " << json_number(designed_db(values, Stage::kBoth, rows[i].hz, rate))
        << "}";
  // The whole curve, at the CSV's frequencies.
  out << "\n  ],\n  \"curve\": [";
  // freq_hz sets the count for all five vectors, so the other four must be at least as long.
  for (size_t i = 0; i < curves.freq_hz.size(); ++i)
    out << (i ? "," : "") << "\n    {\"frequency_hz\": " << json_number(curves.freq_hz[i])
        << ", \"both_db\": " << json_number(curves.both_db[i])
        << ", \"low_stage_db\": " << json_number(curves.low_db[i])
        << ", \"high_stage_db\": " << json_number(curves.high_db[i])
        << ", \"designed_db\": " << json_number(curves.designed_db[i]) << "}";
  out << "\n  ]\n}\n";
}

void print_table(const ResponseOptions& options, const ParameterValues& values,
                 const ResponseCurves& curves, std::ostream& out) {
  const double rate = options.rate_hz;
  out << kProviderName << " at " << options.rate_hz
      << " Hz: " << describe_design(values, options.rate_hz) << "\n";
  out << "  frequency                   measured   designed\n";
  for (const Row& row : table_rows(values, rate)) {
    char line[128];
    // %-26s pads a short label but does not cut a long one, which would push the figures right of
    // their headings. A gain of 6.0206 prints as "+6.02", padded to seven characters.
    std::snprintf(line, sizeof line, "  %-26s %+7.2f dB %+7.2f dB\n", row.what.c_str(),
                  response_db(curves.impulse, row.hz, rate),
                  designed_db(values, Stage::kBoth, row.hz, rate));
    out << line;
  }
}

std::string curves_csv(const ResponseCurves& curves) {
  // The column names must stay in the order the loop appends the values. Figures are rounded here,
  // unlike in the JSON: 1000.12345 Hz becomes 1000.123.
  std::string csv = "frequency_hz,both_db,low_stage_db,high_stage_db,designed_db\n";
  for (size_t i = 0; i < curves.freq_hz.size(); ++i)
    csv += format_number("%.3f", curves.freq_hz[i]) + ',' +
           format_number("%.4f", curves.both_db[i]) + ',' +
           format_number("%.4f", curves.low_db[i]) + ',' +
           format_number("%.4f", curves.high_db[i]) + ',' +
           format_number("%.4f", curves.designed_db[i]) + '\n';
  return csv;
}

}  // namespace

void run_response(const Module& module, const ResponseOptions& options, std::ostream& stdout_stream,
                  std::ostream& err) {
  // Checked first, so that a bad plot name stops the run before anything is measured or a CSV is
  // written.
  if (!options.plot.empty() && !plot_extension_supported(options.plot))
    throw UsageError("--plot " + options.plot + ": the name must end in .png or .svg");
  // With the CSV on standard output, everything else goes to stderr; with JSON there, what was
  // written is said on stderr, so that standard output is the JSON alone.
  std::ostream& out = options.csv == "-" ? err : stdout_stream;
  // With both --json and a CSV on standard output, the CSV wins that stream and the JSON itself
  // goes to stderr.
  std::ostream& said = options.json ? err : out;
  std::vector<Clamp> clamps;
  // Everything below uses these values, not options.settings, so the figures describe what the
  // module really runs with.
  const ParameterValues values = settled_values(module, options.rate_hz, options.settings, &clamps);
  print_clamps(clamps, err);
  print_notes(design_notes(values, options.rate_hz), err);
  const ResponseCurves curves =
      measure_response(module, options.rate_hz, values, options.block_words);
  // Uses the impulse already measured for the curves. The table has no departure column, so there
  // only the warning shows it.
  const Departure departure = largest_departure(curves.impulse, values, options.rate_hz);
  print_notes({departure_warning(departure, values, options.rate_hz)}, err);
  // Not an error: the figures are still written. The JSON repeats this as "settled": false, but
  // the table, CSV and plot calls below add no such mark.
  if (!curves.settled)
    err << kWarningPrefix
        << "the filter does not settle at these settings (its impulse response did "
           "not decay): the figures are not a frequency response\n";

  if (options.json)
    print_json(options, values, curves, departure, out);
  else
    print_table(options, values, curves, out);
  if (!options.csv.empty()) {
    write_text_file(options.csv, curves_csv(curves));
    if (options.csv != "-") said << "Wrote " << options.csv << "\n";
  }
  if (!options.plot.empty()) {
    write_response_plot(options.plot, curves);
    said << "Wrote " << options.plot << "\n";
  }
}

}  // namespace shelving_eq_tool
