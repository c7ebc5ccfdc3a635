#include "tools/shelving-eq/cli/help_format.h"

#include <algorithm>
#include <sstream>

namespace shelving_eq_tool {

namespace {
constexpr size_t kNameColumn = 30;
}  // namespace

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
  if (description.empty()) return name + "\n";
  std::string out;
  if (name.size() + 1 > kNameColumn) {
    out = name + "\n";
    name.clear();
  }
  name.resize(kNameColumn, ' ');
  return out + name + wrap(description, kHelpWidth - kNameColumn, kNameColumn);
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  std::string name = "  " + sub->get_display_name();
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
