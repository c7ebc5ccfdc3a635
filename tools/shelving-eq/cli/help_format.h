// Help that fits 80 columns: CLI11's layout with every description wrapped.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace shelving_eq_tool {

inline constexpr size_t kHelpWidth = 80;

// text wrapped at width columns, every line after the first indented by a further indent
// spaces; blank lines and lines that start with a space (examples) are kept as they are.
std::string wrap(const std::string& text, size_t width, size_t indent = 0);

// What every subcommand's help says about the parameters: their ranges and the module's defaults,
// read from its parameter table.
// rate_of: whose rate bounds the frequencies ("the file's", "the --rate").
std::string parameter_help(const char* rate_of);
// The help of the option that sets token's parameter, e.g. "Low-shelf gain, -20 to +20 dB
// (default -10)".
std::string parameter_option_help(uint32_t token);

class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter();
  std::string make_option(const CLI::Option* option, bool is_positional) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_footer(const CLI::App* app) const override;
};

}  // namespace shelving_eq_tool
