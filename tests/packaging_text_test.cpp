// The two texts an integrator reads, the Windows download's shelving_eq.txt and docs/interface.md,
// state what the loaded module registers and does: interface and entry names, tokens, the
// provider's name and version, the parameter table, the NaN rule, the error texts and result
// codes, the scratch buffer's size. The facts come from the module, not from either text, so a
// change to the module that one text misses fails here.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "provider/registration.h"
#include "shelving/parameters.h"
#include "support/loaded_module.h"

namespace {

// Runs of blanks as one space, none at the ends; the minus sign as '-' and the ellipsis as
// "...", so that both texts' typography reads alike.
std::string collapsed(const std::string& line) {
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 3, "\u2212") == 0) {
      plain += '-';
      i += 2;
    } else if (line.compare(i, 3, "\u2026") == 0) {
      plain += "...";
      i += 2;
    } else {
      plain += line[i];
    }
  }
  std::istringstream words(plain);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// A text both line by line (for table rows) and as one run of words (for phrases that wrap).
struct Text {
  std::string path;
  std::string lines;  // "\n" + every collapsed line + "\n"
  std::string flat;   // " " + every word + " "
  bool read = false;

  explicit Text(const char* file) : path(file) {
    std::ifstream in(file);
    read = static_cast<bool>(in);
    std::string line;
    lines = "\n";
    while (std::getline(in, line)) {
      const std::string c = collapsed(line);
      lines += c + "\n";
      if (!c.empty()) flat += " " + c;
    }
    flat += " ";
  }
  bool has_line(const std::string& l) const { return lines.find("\n" + l + "\n") != npos; }
  bool has_line_starting(const std::string& l) const { return lines.find("\n" + l) != npos; }
  bool has_phrase(const std::string& p) const { return flat.find(p) != npos; }
  static constexpr size_t npos = std::string::npos;
};

std::string format(const char* pattern, auto... values) {
  char out[256];
  std::snprintf(out, sizeof out, pattern, values...);
  return out;
}

const char* type_word(uint32_t type) {
  switch (type) {
    case kEntryFunction: return "function";
    case kEntryAttribute: return "attribute";
    default: return "preference";
  }
}

// Both texts, with the module loaded through the stand-in host as a host loads it.
class PackagingText : public LoadedModule {
 protected:
  void SetUp() override {
    LoadedModule::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(packaged_.read) << packaged_.path;
    ASSERT_TRUE(interface_doc_.read) << interface_doc_.path;
  }

  // Every phrase in its text, each missing one named with its text's path.
  static void expect_in(const Text& text, bool found, const std::string& what) {
    EXPECT_TRUE(found) << text.path << " does not state " << what;
  }

  // The registered interfaces, each with its entries, in registration order.
  struct Interface {
    std::string name;
    std::vector<InterfaceEntry> entries;
  };
  std::vector<Interface> interfaces() const {
    std::vector<Interface> all;
    for (int32_t i = 0; const char* name = zax_interface_name(provider_, i); ++i) {
      int32_t count = 0;
      const InterfaceEntry* entries = zax_find_interface(provider_, name, &count);
      all.push_back({name, std::vector<InterfaceEntry>(entries, entries + count)});
    }
    return all;
  }

  // The text that FLT_error reports right after the call.
  std::string error_text() const {
    const char* text = entries_.error();
    return text != nullptr ? text : "(none)";
  }

  const Text packaged_{SHELVING_EQ_PACKAGING_TEXT};
  const Text interface_doc_{SHELVING_EQ_INTERFACE_DOC};
};

TEST_F(PackagingText, StatesEveryInterfaceAndEntry) {
  const std::vector<Interface> all = interfaces();
  ASSERT_EQ(all.size(), 2u);
  for (const Interface& interface : all) {
    SCOPED_TRACE(interface.name);
    const std::string heading =
        format("\"%s\" (%zu entries)", interface.name.c_str(), interface.entries.size());
    expect_in(packaged_, packaged_.has_line("Interface " + heading), heading);
    expect_in(interface_doc_, interface_doc_.has_line("## " + heading), heading);

    for (size_t i = 0; i < interface.entries.size(); ++i) {
      const InterfaceEntry& entry = interface.entries[i];
      SCOPED_TRACE(entry.name);
      if (entry.type != kEntryFunction && entry.subtype == kValueFloat) {
        // The parameter rows: named as in the parameter table, which the next test holds.
        expect_in(packaged_, packaged_.has_phrase(entry.name), entry.name);
        expect_in(interface_doc_, interface_doc_.has_phrase(format("\"%s\"", entry.name)),
                  entry.name);
        continue;
      }
      // The row in the integrators' table: position, type, quoted name.
      const std::string row = format("| %zu | %s | \"%s\" |", i, type_word(entry.type), entry.name);
      expect_in(interface_doc_, interface_doc_.has_line_starting(row), row);
      if (entry.type == kEntryFunction) {
        expect_in(packaged_, packaged_.has_line_starting(std::string(entry.name) + " ("),
                  std::string(entry.name) + " (...)");
      } else {
        // An attribute's number travels sign-extended; both texts give it as a signed token.
        const auto token = static_cast<intptr_t>(entry.token);
        const std::string packaged_row =
            format("%s attribute, token %" PRIdPTR ",", entry.name, token);
        expect_in(packaged_, packaged_.has_line_starting(packaged_row), packaged_row);
        expect_in(interface_doc_,
                  interface_doc_.has_line_starting(row + format(" %" PRIdPTR " |", token)),
                  row + " token");
      }
    }
  }
}

TEST_F(PackagingText, StatesTheProvidersNameAndVersion) {
  const auto* name = reinterpret_cast<const char*>(entries_.query_attribute(kTokenName));
  ASSERT_NE(name, nullptr);
  const std::string text = format("text: \"%s\"", name);
  const std::string version = format(
      "integer: 0x%" PRIXPTR, static_cast<uintptr_t>(entries_.query_attribute(kTokenVersion)));
  for (const Text* t : {&packaged_, &interface_doc_}) {
    expect_in(*t, t->has_phrase(text), text);
    expect_in(*t, t->has_phrase(version), version);
  }
}

// A parameter row as each text's table writes it, with what the module stores for a NaN.
std::string packaged_row(const ParameterRow& row) {
  if (row.bound == kBoundFrequency) {
    return format("%u %s %g Hz %g Hz ... half the output rate", unsigned{row.token}, row.name,
                  double{row.default_value}, double{kMinFreqHz});
  }
  return format("%u %s %+g dB %+g dB ... %+g dB", unsigned{row.token}, row.name,
                double{row.default_value}, double{kMinGainDb}, double{kMaxGainDb});
}

std::string interface_row(const ParameterRow& row, float nan_becomes) {
  if (row.bound == kBoundFrequency) {
    return format("| %u | \"%s\" | %g Hz (0x%08" PRIX32
                  ") | %g Hz ... half the driver's rate | %g |",
                  unsigned{row.token}, row.name, double{row.default_value},
                  bits_of(row.default_value), double{kMinFreqHz}, double{nan_becomes});
  }
  return format("| %u | \"%s\" | %+g dB (0x%08" PRIX32 ") | %+g ... %+g dB | %g |",
                unsigned{row.token}, row.name, double{row.default_value},
                bits_of(row.default_value), double{kMinGainDb}, double{kMaxGainDb},
                double{nan_becomes});
}

TEST_F(PackagingText, StatesEveryParameterRow) {
  DriverState* driver = open_driver(0x51, 44100);
  ASSERT_NE(driver, nullptr);
  SampleState* instance = entries_.open_sample(driver, 0x52);
  ASSERT_NE(instance, nullptr);
  for (const ParameterRow& row : kParameters) {
    SCOPED_TRACE(row.name);
    // The default as a fresh instance holds it, then what a NaN is stored as.
    EXPECT_EQ(entries_.sample_attribute(instance, row.token), bits_of(row.default_value));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    entries_.set_sample_preference(instance, row.token, &nan);
    const float nan_becomes = float_of(entries_.sample_attribute(instance, row.token));

    expect_in(packaged_, packaged_.has_line(packaged_row(row)), packaged_row(row));
    expect_in(interface_doc_, interface_doc_.has_line(interface_row(row, nan_becomes)),
              interface_row(row, nan_becomes));
  }
  EXPECT_TRUE(packaged_.has_phrase("a NaN becomes the lower bound"));
  entries_.close_sample(instance);
  entries_.close_driver(driver);
}

TEST_F(PackagingText, StatesEveryErrorTextWithItsResult) {
  struct Case {
    std::string what;
    std::string text;  // FLT_error right after the call
    int32_t result;    // the call's result code, or -1 for a call that returns a null record
  };
  std::vector<Case> cases;

  int32_t result = entries_.shutdown();
  cases.push_back({"a shutdown with no start", error_text(), result});
  ASSERT_EQ(entries_.startup(), kResultOk);
  result = entries_.startup();
  cases.push_back({"a second start", error_text(), result});

  zax_set_driver_rate(0x61, 0);
  EXPECT_EQ(entries_.open_driver(0x61, 0, 0), nullptr);
  cases.push_back({"a driver without a rate", error_text(), -1});

  // The scratch buffer is made by now: the next request is the driver's record.
  zax_set_driver_rate(0x62, 48000);
  zax_alloc_fail_nth(1);
  EXPECT_EQ(entries_.open_driver(0x62, 0, 0), nullptr);
  zax_alloc_fail_nth(0);
  cases.push_back({"a refused allocation", error_text(), -1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = c.result < 0 ? format("\"%s\"", c.text.c_str())
                                            : format("%d \"%s\"", c.result, c.text.c_str());
    for (const Text* t : {&packaged_, &interface_doc_})
      expect_in(*t, t->has_phrase(quoted), quoted);
  }
}

TEST_F(PackagingText, StatesTheScratchBuffersSize) {
  DriverState* driver = open_driver(0x71, 44100);
  ASSERT_NE(driver, nullptr);
  ASSERT_GE(zax_alloc_request_count(), 1u);
  const uint32_t scratch_bytes = zax_alloc_request_bytes(0);
  EXPECT_EQ(scratch_bytes, kScratchBytes);
  const std::string phrase = format("%" PRIu32 "-byte scratch buffer", scratch_bytes);
  for (const Text* t : {&packaged_, &interface_doc_}) expect_in(*t, t->has_phrase(phrase), phrase);

  // Kept past the last close and the unload, as both texts say.
  entries_.close_driver(driver);
  ASSERT_TRUE(zax_unload_provider(provider_));
  provider_ = 0;
  EXPECT_EQ(live_blocks_since_start(), 1);
  const std::string kept = "The scratch buffer is never given back, not even";
  for (const Text* t : {&packaged_, &interface_doc_}) expect_in(*t, t->has_phrase(kept), kept);
}

// The width of this build's entries as the text for its download states it.
TEST_F(PackagingText, StatesThisBuildsEntrySize) {
  const std::string phrase = format("the %zu-bit DLL's interface entries are %zu bytes",
                                    8 * sizeof(void*), sizeof(InterfaceEntry));
  expect_in(packaged_, packaged_.has_phrase(phrase), phrase);
}

}  // namespace
