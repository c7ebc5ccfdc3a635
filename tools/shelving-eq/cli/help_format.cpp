/*
 * Builds the text of the command line's help and lays it out in two columns. The parameter texts
 * are composed from kParameters and the range constants, so a changed default or limit shows up in
 * the help without editing strings here. The formatter's overrides take names and descriptions
 * from CLI11 and pass the descriptions through wrap, which does the line breaking and ends each
 * line it emits with a newline.
 */
#include "tools/shelving-eq/cli/help_format.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "host/contract.h"

namespace shelving_eq_tool {

namespace {
constexpr size_t kNameColumn = 30;

// A frequency as "500", a gain as "-10" or "+2".
std::string value_text(BoundRule bound, float value) {
  char text[32];
  // The plus flag makes a gain's sign explicit, so 2 prints as "+2", while a frequency of 500
  // stays "500".
  std::snprintf(text, sizeof text, bound == kBoundFrequency ? "%g" : "%+g",
                static_cast<double>(value));
  return text;
}

// "20 Hz to half the rate" or "-20 to +20 dB".
std::string range_text(BoundRule bound, const char* half_of) {
  // half_of is used only for frequencies; callers asking for a gain range may pass an empty
  // string.
  if (bound == kBoundFrequency)
    return value_text(bound, kMinFreqHz) + " " + kUnitHz + " to half " + half_of + " rate";
  return value_text(bound, kMinGainDb) + " to " + value_text(bound, kMaxGainDb) + " " + kUnitDb;
}
}  // namespace

std::string parameter_help(const char* rate_of) {
  std::string defaults;
  for (uint32_t token = 0; token < kParameterCount; ++token) {
    const ParameterRow& row = kParameters[token];
    // Separators for tokens 0 to 3 are none, space, comma, space, so the table must keep its rows
    // in pairs for the list to read properly.
    defaults += token == 0 ? "" : token % 2 == 0 ? ", " : " ";
    defaults += value_text(row.bound, row.default_value) + " " + row.unit;
  }
  std::string text =
      "The filter is a low shelf followed by a high shelf. A shelf's gain applies below (low) or "
      "above (high) its corner; the corner is the midpoint of the shelf in dB, where the gain is "
      "half of it. Frequencies go from ";
  text += range_text(kBoundFrequency, rate_of);
  text += " (higher ones are set to half the rate, and said so); gains from ";
  text += range_text(kBoundGain, "");
  text += ". Unset parameters keep the module's defaults: " + defaults + ".";
  return text;
}

std::string parameter_option_help(uint32_t token) {
  const ParameterRow& row = kParameters[token];
  // Relies on token order: those below kTokenHighFreq are the low shelf's.
  std::string text = token < kTokenHighFreq ? "Low-shelf " : "High-shelf ";
  text += row.bound == kBoundFrequency ? "corner, " : "gain, ";
  return text + range_text(row.bound, "the") + " (default " +
         value_text(row.bound, row.default_value) + ")";
}

std::string wrap(const std::string& text, size_t width, size_t indent) {
  std::string out;
  std::istringstream paragraphs(text);
  bool first_line = true;
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    if (paragraph.empty() || paragraph[0] == ' ') {
      out += (first_line ? "" : std::string(indent, ' ')) + paragraph + "\n";
      first_line = false;
      continue;
    }
    std::istringstream words(paragraph);
    std::string line;
    for (std::string word; words >> word;) {
      const size_t room = width;
      // The 1 is the joining space: at width 50, a line of 44 takes a 5-letter word but not a
      // 6-letter one. A word longer than width gets a line of its own, unbroken.
      if (!line.empty() && line.size() + 1 + word.size() > room) {
        out += (first_line ? "" : std::string(indent, ' ')) + line + "\n";
        first_line = false;
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    out += (first_line ? "" : std::string(indent, ' ')) + line + "\n";
    first_line = false;
  }
  return out;
}

WrappingFormatter::WrappingFormatter() { column_width(kNameColumn); }

std::string WrappingFormatter::make_option(const CLI::Option* option, bool is_positional) const {
  std::string name = "  " + make_option_name(option, is_positional) + make_option_opts(option);
  const std::string description = make_option_desc(option);
  // wrap returns nothing for empty text, not even a newline, so the line is ended here.
  if (description.empty()) return name + "\n";
  std::string out;
  // A name of 29 characters still leaves one space before the description; one of 30 gets its own
  // line, and the cleared name then becomes pure padding.
  if (name.size() + 1 > kNameColumn) {
    out = name + "\n";
    name.clear();
  }
  name.resize(kNameColumn, ' ');
  return out + name + wrap(description, kHelpWidth - kNameColumn, kNameColumn);
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  std::string name = "  " + sub->get_display_name();
  // Taking the larger size keeps resize from cutting a long name and leaves at least one space
  // after it.
  name.resize(std::max(name.size() + 1, kNameColumn), ' ');
  return name + wrap(sub->get_description(), kHelpWidth - kNameColumn, kNameColumn);
}

std::string WrappingFormatter::make_description(const CLI::App* app) const {
  const std::string description = app->get_description();
  return description.empty() ? "" : wrap(description, kHelpWidth) + "\n";
}

std::string WrappingFormatter::make_footer(const CLI::App* app) const {
  const std::string footer = app->get_footer();
  return footer.empty() ? "" : "\n" + wrap(footer, kHelpWidth);
}

}  // namespace shelving_eq_tool
