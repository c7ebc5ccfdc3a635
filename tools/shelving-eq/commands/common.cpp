/*
 * Turns values into text for messages and tables, looks a parameter up by name, and finds what a
 * group of settings comes to by applying it to a short-lived instance. The printers write one
 * prefixed line per warning.
 */
#include "tools/shelving-eq/commands/common.h"

#include <cstdio>

namespace shelving_eq_tool {

// Trailing newlines go first, or they would be left as trailing spaces: "a\nb\n" becomes "a b".
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string format_number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string channels_name(int channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

const Parameter* parameter_named(const std::string& name) {
  for (const Parameter& parameter : kParameterOptions)
    if (name == parameter.name) return &parameter;
  return nullptr;
}

ParameterValues settled_values(const Module& module, int32_t rate_hz, const Settings& settings,
                               std::vector<Clamp>* clamps) {
  // The instance is built on the driver and declared after it, so it is destroyed first.
  Driver driver(module, rate_hz);
  FilterInstance instance(driver);
  return apply_settings(instance, settings, clamps);
}

void print_notes(const std::vector<std::string>& notes, std::ostream& err) {
  for (const std::string& note : notes)
    if (!note.empty()) err << kWarningPrefix << note << "\n";
}

void print_clamps(const std::vector<Clamp>& clamps, std::ostream& err) {
  for (const Clamp& clamp : clamps) err << kWarningPrefix << describe_clamp(clamp) << "\n";
}

}  // namespace shelving_eq_tool
