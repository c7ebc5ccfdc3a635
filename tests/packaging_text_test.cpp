// The integrator's text states the parameter table as the module holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shelving/parameters.h"

namespace {

// Runs of blanks as one space, none at the ends.
std::string collapsed(const std::string& line) {
  std::istringstream words(line);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The row as the text's parameter table writes it: token, name, default, range.
std::string table_line(const ParameterRow& row) {
  char line[160];
  if (row.bound == kBoundFrequency) {
    std::snprintf(line, sizeof line, "%u %s %g Hz %g Hz ... half the output rate",
                  unsigned{row.token}, row.name, double{row.default_value}, double{kMinFreqHz});
  } else {
    std::snprintf(line, sizeof line, "%u %s %+g dB %+g dB ... %+g dB", unsigned{row.token},
                  row.name, double{row.default_value}, double{kMinGainDb}, double{kMaxGainDb});
  }
  return line;
}

TEST(PackagingText, StatesEveryParameterRow) {
  std::ifstream text(SHELVING_EQ_PACKAGING_TEXT);
  ASSERT_TRUE(text) << SHELVING_EQ_PACKAGING_TEXT;
  std::string all, line;
  while (std::getline(text, line)) all += collapsed(line) + "\n";
  for (const ParameterRow& row : kParameters) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(all.find("\n" + table_line(row) + "\n"), std::string::npos)
        << "no line \"" << table_line(row) << "\"";
  }
}

}  // namespace
