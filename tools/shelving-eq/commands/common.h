// What the commands share: number formatting, the notes they print, the values an instance
// settles on.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/shelving-eq/runner/equaliser.h"

namespace shelving_eq_tool {

// What begins a warning's line (an error's is "shelving-eq: " alone): a reader or a script
// tells them apart without the exit status.
inline constexpr const char* kWarningPrefix = "shelving-eq: warning: ";

// A message as one line: newlines inside become spaces.
std::string one_line(std::string text);
std::string format_number(const char* pattern, double value);
std::string channels_name(int channels);
const Parameter* parameter_named(const std::string& name);
// What an instance at rate_hz holds once settings are applied, and what was clamped.
ParameterValues settled_values(const Module& module, int32_t rate_hz, const Settings& settings,
                               std::vector<Clamp>* clamps);
void print_notes(const std::vector<std::string>& notes, std::ostream& err);
void print_clamps(const std::vector<Clamp>& clamps, std::ostream& err);

}  // namespace shelving_eq_tool
