// The plug-ins in hosts that others wrote: lilv's tools, FFmpeg, SoX, GStreamer and the LADSPA
// SDK's analyser, each skipped with a message when it is not installed. Every filtered file must
// equal, bit for bit, the module's own design and filter_span run on the same words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_tools.h"
#include "module_reference.h"
#include "plugin_loader.h"
#include "plugins/common/plugin_instance.h"
#include "test_signal.h"
#include "wav_file.h"

namespace {

namespace fs = std::filesystem;

// These must equal the URIs that the bundle declares. Hosts get them as they stand, while the
// triple tests put them in angle brackets to find the plug-in's node.
const char kMonoUri[] = "http://shelving-eq.localhost/lv2/mono";
const char kStereoUri[] = "http://shelving-eq.localhost/lv2/stereo";

class PluginHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "plugin_hosts.XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string. dir_ takes the name only once
    // the folder exists.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The hosts see our bundle and the LV2 vocabularies they need, nothing installed of ours.
    fs::create_directories(dir_ / "lv2");
    fs::create_directory_symlink(SHELVING_EQ_LV2_BUNDLE, dir_ / "lv2" / "shelving-eq.lv2");
    // LV2_PATH will name only this folder, so the vocabularies have to be linked in beside the
    // bundle. One that the system lacks is passed over here.
    for (const char* vocabulary : {"core.lv2", "units.lv2", "port-props.lv2", "port-groups.lv2"}) {
      const fs::path system = fs::path("/usr/lib/lv2") / vocabulary;
      if (fs::exists(system)) fs::create_directory_symlink(system, dir_ / "lv2" / vocabulary);
    }
  }
  // remove_all deletes symbolic links without following them, so the built bundle and the system's
  // vocabularies stay in place.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command in the test's folder with the plug-in paths set; output in log_.
  int run(const std::string& command) {
    const fs::path log = dir_ / "log.txt";
    // The variables are assignments in front of the command and hold for that command alone. A
    // caller may therefore begin its command with further assignments, as the GStreamer tests do
    // with gst_. Relative file names work because of the cd.
    const std::string line = "cd " + quoted(dir_.string()) +
                             " && LV2_PATH=" + quoted((dir_ / "lv2").string()) +
                             " LADSPA_PATH=" + quoted(SHELVING_EQ_LADSPA_DIR) + " " + command +
                             " >" + quoted(log.string()) + " 2>&1";
    const int status = std::system(line.c_str());
    std::ifstream in(log);
    // Each run replaces log_, so a caller that needs the output later has to copy it before the
    // next run.
    log_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The host's own exit code, or -1 if the shell did not end by a normal exit. A caller that
    // expects 0 thus fails in both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_input(const std::string& name, const WavData& wav) {
    ASSERT_TRUE(write_float_wav(path(name), wav));
  }

  // The host's output against the module on the input's words.
  void expect_module_output(const std::string& name, const WavData& input, const Controls& c,
                            const std::string& what) {
    // A fatal failure in here leaves only this function, and the calling test goes on with its
    // next case.
    WavData output;
    std::string error;
    ASSERT_TRUE(read_float_wav(path(name), &output, &error)) << what << ": " << error << "\n"
                                                             << log_;
    EXPECT_EQ(output.channels, input.channels) << what;
    // The reference run takes channels and rate from the input and not from the host's file, so a
    // host that changes either cannot shift the expectation along with it.
    const std::vector<float> want =
        module_output(input.samples, input.channels, static_cast<float>(input.rate), c);
    // Lengths must agree before the samples are compared, because the message below uses one index
    // for both vectors.
    ASSERT_EQ(output.samples.size(), want.size()) << what;
    const long at = first_difference(output.samples, want);
    EXPECT_EQ(at, -1) << what << ": sample " << at << " is "
                      << output.samples[static_cast<size_t>(at < 0 ? 0 : at)]
                      << ", the module gives " << want[static_cast<size_t>(at < 0 ? 0 : at)];
  }

  fs::path dir_;
  std::string log_;
};

struct ParameterSet {
  const char* name;
  bool given;  // false: the host starts from the plug-in's defaults
  // Used even when given is false: the module's reference run still takes these values, so what an
  // empty initialiser leaves in Controls has to match the plug-in's defaults.
  Controls controls;
};
// Besides ordinary values, the sets cover the ends of the frequency and gain ranges, and two
// shelves that meet at 1000 Hz with opposite gains.
const ParameterSet kParameterSets[] = {
    {"defaults", false, {}},
    {"bass cut, treble lift", true, {100.0f, 12.0f, 8000.0f, -6.0f}},
    {"the bounds", true, {20.0f, -20.0f, 20000.0f, 20.0f}},
    {"one corner for both", true, {1000.0f, 20.0f, 1000.0f, -20.0f}},
};

// The result begins with a space or is empty, so callers append it straight after the output
// file's name. Controls are named by port symbol, which makes their order here irrelevant.
std::string lv2apply_controls(const ParameterSet& set) {
  if (!set.given) return "";
  const Controls& c = set.controls;
  return " -c LowFreq " + number(c.low_freq) + " -c LowGain " + number(c.low_gain) +
         " -c HighFreq " + number(c.high_freq) + " -c HighGain " + number(c.high_gain);
}

TEST_F(PluginHosts, Lv2applyGivesTheModulesOutputForEachParameterSet) {
  REQUIRE_TOOL("lv2apply", "lilv-utils");
  const struct {
    const char* uri;
    WavData input;
  } files[] = {{kMonoUri, signal(1, 44100, 6000, 0.9f)},
               {kStereoUri, signal(2, 96000, 6000, 0.9f)}};
  for (const auto& file : files) {
    write_input("in.wav", file.input);
    for (const auto& set : kParameterSets) {
      const std::string what = std::string(file.uri) + ", " + set.name;
      // A failed run has to stop the test: out.wav from the previous set is still in the folder
      // and would otherwise be compared.
      ASSERT_EQ(run("lv2apply -i in.wav -o out.wav" + lv2apply_controls(set) + " " + file.uri), 0)
          << what << "\n"
          << log_;
      expect_module_output("out.wav", file.input, set.controls, what);
    }
  }
}

TEST_F(PluginHosts, Lv2applySaturatesFloatsBeyondTheWordRange) {
  REQUIRE_TOOL("lv2apply", "lilv-utils");
  const float inf = std::numeric_limits<float>::infinity();
  WavData input = signal(2, 48000, 4000, 1.0f);
  // Left: beyond full scale up to far past the word range; right: non-finite values and the
  // edges of the range, between ordinary audio.
  const float extremes[] = {255.99998f, 256.0f, -256.0f, 1000.0f,
                            -3.0e38f,   inf,    -inf,    std::numeric_limits<float>::quiet_NaN(),
                            2.5f,       -7.0f};
  // Every seventh frame is replaced, 572 of the 4000. The left channel steps from -300 upwards in
  // sevens and so passes 256 on both sides; the right one goes through the ten extremes in turn,
  // each at least 57 times. The six frames in between show whether the filter recovers as the
  // module does.
  for (size_t i = 0; i < 4000; i += 7) {
    input.samples[2 * i] = static_cast<float>(i % 600) - 300.0f;
    input.samples[2 * i + 1] = extremes[(i / 7) % std::size(extremes)];
  }
  write_input("in.wav", input);
  // Both shelves lift by 20 dB, a factor of ten, so that the filter's output is driven to the
  // limits as well as its input.
  const ParameterSet set{"lift", true, {300.0f, 20.0f, 6000.0f, 20.0f}};
  ASSERT_EQ(run("lv2apply -i in.wav -o out.wav" + lv2apply_controls(set) + " " + kStereoUri), 0)
      << log_;
  expect_module_output("out.wav", input, set.controls, "saturation");
}

// lv2info "Port N:" blocks as field -> value, for the first value of each field.
std::vector<std::map<std::string, std::string>> lv2info_ports(const std::string& text) {
  std::vector<std::map<std::string, std::string>> ports;
  std::istringstream in(text);
  // A port line opens a new map, and the field lines after it go into that map. Fields above the
  // first port describe the plug-in as a whole and are dropped, because ports is still empty
  // there.
  const std::regex port(R"(^\s*Port \d+:\s*$)");
  const std::regex field(R"(^\s*([A-Za-z ]+):\s+(.*\S)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, port)) {
      ports.emplace_back();
    } else if (!ports.empty() && std::regex_match(line, m, field)) {
      // emplace keeps the value already stored, so a field that appears twice in a block retains
      // its first value.
      ports.back().emplace(m[1].str(), m[2].str());
    }
  }
  return ports;
}

TEST_F(PluginHosts, Lv2infoListsThePortsWithTheirRanges) {
  REQUIRE_TOOL("lv2info", "lilv-utils");
  const struct {
    const char* uri;
    std::vector<std::string> audio;
  } plugins[] = {{kMonoUri, {"in", "out"}}, {kStereoUri, {"in_l", "in_r", "out_l", "out_r"}}};
  // The bundle's data is written out by hand: its ranges and defaults must be the module's.
  const char* symbols[kParameterCount] = {"LowFreq", "LowGain", "HighFreq", "HighGain"};
  // lv2info prints numbers with six decimals, so the expected value is put into the same form and
  // compared as text: 20 becomes "20.000000".
  auto lv2info_number = [](float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return std::string(text);
  };
  for (const auto& plugin : plugins) {
    ASSERT_EQ(run(std::string("lv2info ") + plugin.uri), 0) << log_;
    EXPECT_NE(log_.find("Class:             Equaliser Plugin"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Author:            ShelvingEQ developers"), std::string::npos) << log_;
    const auto ports = lv2info_ports(log_);
    // An exact count has to hold before ports is indexed below. With four controls, the mono
    // plug-in needs 6 ports and the stereo one 8.
    ASSERT_EQ(ports.size(), kParameterCount + plugin.audio.size()) << log_;
    for (uint32_t i = 0; i < kParameterCount; ++i) {
      // A missing field becomes "(none)", so it fails its comparison with a readable message
      // instead of throwing from the map.
      auto field = [&](const char* name) {
        const auto it = ports[i].find(name);
        return it == ports[i].end() ? std::string("(none)") : it->second;
      };
      const ParameterRow& row = kParameters[i];
      EXPECT_EQ(field("Symbol"), symbols[i]);
      EXPECT_EQ(field("Name"), symbols[i]);
      // Ties the bundle's symbol to the module's own table, where the same parameter is called,
      // for instance, "ShelvingEQ LowFreq".
      EXPECT_EQ(std::string("ShelvingEQ ") + symbols[i], row.name);
      EXPECT_EQ(field("Minimum"), lv2info_number(shelving_plugin::control_lower(i))) << symbols[i];
      EXPECT_EQ(field("Maximum"), lv2info_number(shelving_plugin::control_upper(i))) << symbols[i];
      EXPECT_EQ(field("Default"), lv2info_number(row.default_value)) << symbols[i];
      // Tested in both directions: a frequency port must carry the logarithmic property and a gain
      // port must not.
      EXPECT_EQ(field("Properties").find("port-props#logarithmic") != std::string::npos,
                row.bound == kBoundFrequency)
          << symbols[i];
    }
    // Audio ports come after all the controls, so the first of them has the index kParameterCount.
    for (size_t i = 0; i < plugin.audio.size(); ++i) {
      EXPECT_EQ(ports[kParameterCount + i].at("Symbol"), plugin.audio[i]);
    }
  }
}

// lv2info prints no units: they are read from the bundle's triples as serdi gives them.
TEST_F(PluginHosts, EveryControlPortNamesItsUnit) {
  REQUIRE_TOOL("serdi", "serdi");
  ASSERT_EQ(run("serdi -q -i turtle -o ntriples " +
                quoted(std::string(SHELVING_EQ_LV2_BUNDLE) + "/shelving-eq.ttl")),
            0)
      << log_;
  // A port's symbol and unit arrive as separate triples in no assumed order. Both are gathered by
  // node first and joined once the whole output is read.
  std::map<std::string, std::string> symbol_of, unit_of;
  // The groups are subject, predicate without its angle brackets, and object as written. A literal
  // keeps its quotes, which is why the keys of want contain them.
  const std::regex triple(R"(^(\S+) <([^>]*)> (.*) \.$)");
  std::istringstream in(log_);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, m, triple)) continue;
    if (m[2] == "http://lv2plug.in/ns/lv2core#symbol") symbol_of[m[1]] = m[3];
    if (m[2] == "http://lv2plug.in/ns/extensions/units#unit") unit_of[m[1]] = m[3];
  }
  std::map<std::string, int> seen;
  const std::map<std::string, std::string> want = {
      {"\"LowFreq\"", "<http://lv2plug.in/ns/extensions/units#hz>"},
      {"\"HighFreq\"", "<http://lv2plug.in/ns/extensions/units#hz>"},
      {"\"LowGain\"", "<http://lv2plug.in/ns/extensions/units#db>"},
      {"\"HighGain\"", "<http://lv2plug.in/ns/extensions/units#db>"}};
  for (const auto& [node, symbol] : symbol_of) {
    // Audio ports and port groups have symbols too, but they are not controls and need no unit
    // here.
    if (!want.count(symbol)) continue;
    ++seen[symbol];
    // Indexing unit_of gives an empty string for a port without a unit, which then fails the
    // comparison by name.
    EXPECT_EQ(unit_of[node], want.at(symbol)) << symbol;
  }
  // The loop above sees only the symbols it found. Counting two of each, one per plug-in, catches
  // a control that is absent from either.
  for (const auto& [symbol, unit] : want)
    EXPECT_EQ(seen[symbol], 2) << symbol << " in both plug-ins";
}

TEST_F(PluginHosts, TheBundleValidatesAgainstTheLv2Vocabularies) {
  REQUIRE_TOOL("lv2_validate", "lv2-dev");
  // lv2_validate is a script that calls sord_validate, so the test needs both programs.
  REQUIRE_TOOL("sord_validate", "sordi");
  const std::string bundle = SHELVING_EQ_LV2_BUNDLE;
  EXPECT_EQ(run("lv2_validate " + quoted(bundle + "/manifest.ttl") + " " +
                quoted(bundle + "/shelving-eq.ttl")),
            0)
      << log_;
  EXPECT_NE(log_.find("Found 0 errors"), std::string::npos) << log_;
}

// The bundle's triples as serdi gives them: subject -> predicate -> objects, in N-Triples form.
using Triples = std::map<std::string, std::multimap<std::string, std::string>>;

// Both prefixes are bare because object() and has() put the angle brackets round a predicate
// themselves. Where a prefix is part of a value, the caller has to add them.
const char kPg[] = "http://lv2plug.in/ns/ext/port-groups#";
const char kLv2[] = "http://lv2plug.in/ns/lv2core#";

// The one object of subject/predicate, "(none)" or "(several)" otherwise.
std::string object(const Triples& triples, const std::string& subject,
                   const std::string& predicate) {
  // The subject is expected in N-Triples form, the predicate without brackets. The object comes
  // back as written, so a node returned by one call can be the subject of the next, as the
  // maintainer and the port groups are below.
  const auto node = triples.find(subject);
  if (node == triples.end()) return "(none)";
  // Duplicates are reported and not resolved by taking the first, so a property that must be
  // unique fails when the bundle states it twice.
  const auto count = node->second.count("<" + predicate + ">");
  if (count != 1) return count == 0 ? "(none)" : "(several)";
  return node->second.find("<" + predicate + ">")->second;
}

bool has(const Triples& triples, const std::string& subject, const std::string& predicate,
         const std::string& value) {
  const auto node = triples.find(subject);
  if (node == triples.end()) return false;
  // A predicate may have several objects, as the type of a port group does, so all of them are
  // searched for the wanted one.
  const auto [first, last] = node->second.equal_range("<" + predicate + ">");
  for (auto it = first; it != last; ++it) {
    if (it->second == value) return true;
  }
  return false;
}

// What hosts show and use beyond the ports: the licence, the maintainer, the LADSPA twin a session
// migrates from (its ID as the built LADSPA library reports it), and the port groups that hosts
// joining ports into one stream need.
TEST_F(PluginHosts, TheBundleDeclaresItsLicenceMaintainerTwinAndPortGroups) {
  REQUIRE_TOOL("serdi", "serdi");
  ASSERT_EQ(run("serdi -q -i turtle -o ntriples " +
                quoted(std::string(SHELVING_EQ_LV2_BUNDLE) + "/shelving-eq.ttl")),
            0)
      << log_;
  Triples triples;
  // Here the predicate keeps its angle brackets, unlike in the unit test, since object() and has()
  // look it up with them.
  const std::regex triple(R"(^(\S+) (<[^>]*>) (.*) \.$)");
  std::istringstream in(log_);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, triple)) triples[m[1]].emplace(m[2], m[3]);
  }

  // Has to stay in scope as long as twin is used, because the descriptors belong to the loaded
  // library.
  LoadedLibrary ladspa(SHELVING_EQ_LADSPA_SO);
  ASSERT_TRUE(ladspa.loaded()) << dlerror();
  auto ladspa_entry = ladspa.symbol<LADSPA_Descriptor_Function>("ladspa_descriptor");
  ASSERT_NE(ladspa_entry, nullptr);
  const struct {
    const char* uri;
    const char* ladspa_label;
  } plugins[] = {{kMonoUri, "shelving_eq_mono"}, {kStereoUri, "shelving_eq_stereo"}};
  for (const auto& plugin : plugins) {
    const std::string node = std::string("<") + plugin.uri + ">";
    EXPECT_EQ(object(triples, node, "http://usefulinc.com/ns/doap#license"),
              "<http://opensource.org/licenses/MIT>")
        << plugin.uri;
    const std::string maintainer = object(triples, node, "http://usefulinc.com/ns/doap#maintainer");
    EXPECT_TRUE(has(triples, maintainer, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type",
                    "<http://xmlns.com/foaf/0.1/Person>"))
        << plugin.uri;
    EXPECT_EQ(object(triples, maintainer, "http://xmlns.com/foaf/0.1/name"),
              "\"ShelvingEQ developers\"")
        << plugin.uri;
    const LADSPA_Descriptor* twin = nullptr;
    // A LADSPA library numbers its descriptors from 0 and returns null past the last one, which
    // ends the search.
    for (unsigned long i = 0; ladspa_entry(i) != nullptr; ++i) {
      if (std::string(ladspa_entry(i)->Label) == plugin.ladspa_label) twin = ladspa_entry(i);
    }
    ASSERT_NE(twin, nullptr) << plugin.ladspa_label;
    // The number comes from the library and not from a constant here, so changing the ID on one
    // side only fails: 15317001 must appear as urn:ladspa:15317001.
    EXPECT_EQ(object(triples, node, "http://purl.org/dc/terms/replaces"),
              "<urn:ladspa:" + std::to_string(twin->UniqueID) + ">")
        << plugin.uri;
  }

  // The audio ports in one input and one output group per plug-in, each port on its side; group
  // symbols share the namespace of port symbols.
  struct AudioPort {
    const char* symbol;
    bool input;
    const char* side;
  };
  const struct {
    const char* uri;
    const char* group_type;
    std::vector<AudioPort> ports;
  } grouped[] = {
      {kMonoUri, "MonoGroup", {{"\"in\"", true, "center"}, {"\"out\"", false, "center"}}},
      {kStereoUri,
       "StereoGroup",
       {{"\"in_l\"", true, "left"},
        {"\"in_r\"", true, "right"},
        {"\"out_l\"", false, "left"},
        {"\"out_r\"", false, "right"}}},
  };
  const std::string type = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
  for (const auto& plugin : grouped) {
    const std::string node = std::string("<") + plugin.uri + ">";
    const std::string input = object(triples, node, std::string(kPg) + "mainInput");
    const std::string output = object(triples, node, std::string(kPg) + "mainOutput");
    // This also catches a plug-in that declares neither group, since both lookups would then
    // return the same "(none)".
    EXPECT_NE(input, output) << plugin.uri;
    std::map<std::string, std::string> port_of;  // symbol -> port node
    const auto plugin_node = triples.find(node);
    ASSERT_NE(plugin_node, triples.end()) << plugin.uri;
    const auto [first, last] = plugin_node->second.equal_range(std::string("<") + kLv2 + "port>");
    for (auto it = first; it != last; ++it) {
      // Keyed by the symbol with its quotes, the form in which the table above and the groups'
      // symbols are written.
      port_of[object(triples, it->second, std::string(kLv2) + "symbol")] = it->second;
    }
    const struct {
      const std::string& group;
      const char* role;
    } groups[] = {{input, "InputGroup"}, {output, "OutputGroup"}};
    for (const auto& g : groups) {
      const std::string what = std::string(plugin.uri) + " " + g.role;
      EXPECT_TRUE(has(triples, g.group, type, std::string("<") + kPg + plugin.group_type + ">"))
          << what;
      EXPECT_TRUE(has(triples, g.group, type, std::string("<") + kPg + g.role + ">")) << what;
      const std::string symbol = object(triples, g.group, std::string(kLv2) + "symbol");
      // A real symbol starts with a quote, while "(none)" and "(several)" start with a bracket.
      // Without this check a group that has no symbol would pass the next line, as no port goes by
      // that name.
      EXPECT_EQ(symbol.front(), '"') << what << ": " << symbol;
      EXPECT_EQ(port_of.count(symbol), 0u) << what << ": " << symbol << " is a port's symbol too";
    }
    // The output group names the input group as its source, which tells a host that the one is the
    // processed form of the other.
    EXPECT_EQ(object(triples, output, std::string(kPg) + "source"), input) << plugin.uri;
    for (const auto& p : plugin.ports) {
      // Checked before the lookup below, because indexing the map would quietly insert an empty
      // node for a missing port.
      ASSERT_TRUE(port_of.count(p.symbol)) << plugin.uri << " " << p.symbol;
      const std::string& port = port_of[p.symbol];
      EXPECT_EQ(object(triples, port, std::string(kPg) + "group"), p.input ? input : output)
          << plugin.uri << " " << p.symbol;
      EXPECT_EQ(object(triples, port, std::string(kLv2) + "designation"),
                std::string("<") + kPg + p.side + ">")
          << plugin.uri << " " << p.symbol;
    }
  }
}

// GStreamer's elements of our plug-ins: lv2 makes one of a plug-in only when its audio ports form
// one sink and one source pad (the port groups join the stereo plug-in's pairs), ladspa one of each
// label. Its registry, cache and scan stay in the test's folder, the scan in-process.
struct GstElement {
  const char* name;
  bool lv2;
  int channels;
};
// The lv2 names are the URI without its scheme, with dots and slashes turned into hyphens. The
// ladspa names join the library's file name and the label, with underscores and the dot turned
// into hyphens. Renaming any of these changes the element's name.
const GstElement kGstElements[] = {
    {"shelving-eq-localhost-lv2-mono", true, 1},
    {"shelving-eq-localhost-lv2-stereo", true, 2},
    {"ladspa-shelving-eq-ladspa-so-shelving-eq-mono", false, 1},
    {"ladspa-shelving-eq-ladspa-so-shelving-eq-stereo", false, 2},
};

// What gst-inspect-1.0 shows of a float property.
struct GstProperty {
  std::string name;
  float lower = 0, upper = 0, default_value = 0;
};

// gst-inspect-1.0's float properties by their nick (for ours, the port's symbol or name).
std::map<std::string, GstProperty> gst_float_properties(const std::string& text) {
  std::map<std::string, GstProperty> properties;
  // A property's first line has exactly two spaces before its name; its details are indented
  // further and cannot match. A range line therefore belongs to the last name read, and properties
  // of other types leave no entry because their range line does not fit.
  const std::regex head(R"(^  (\S+)\s+: (.*\S)\s*$)");
  const std::regex range(R"(^\s+Float\. Range:\s+(\S+)\s+-\s+(\S+)\s+Default:\s+(\S+)\s*$)");
  std::istringstream in(text);
  std::smatch m;
  std::string name, nick;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, head)) {
      name = m[1];
      nick = m[2];
    } else if (!name.empty() && std::regex_match(line, m, range)) {
      properties[nick] = GstProperty{name, std::strtof(m[1].str().c_str(), nullptr),
                                     std::strtof(m[2].str().c_str(), nullptr),
                                     std::strtof(m[3].str().c_str(), nullptr)};
    }
  }
  return properties;
}

class GstreamerHosts : public PluginHosts {
 protected:
  void SetUp() override {
    PluginHosts::SetUp();
    // A fatal failure in the base class returns only from its own SetUp, so it has to be asked for
    // here before any command runs in the folder.
    if (HasFatalFailure()) return;
    REQUIRE_TOOL("gst-inspect-1.0", "gstreamer1.0-tools");
    REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools");
    const struct {
      const char* plugin;
      const char* package;
    } needed[] = {{"lv2", "gstreamer1.0-plugins-bad"},
                  {"ladspa", "gstreamer1.0-plugins-bad"},
                  {"wavparse", "gstreamer1.0-plugins-good"},
                  {"wavenc", "gstreamer1.0-plugins-good"},
                  {"audioconvert", "gstreamer1.0-plugins-base"}};
    for (const auto& n : needed) {
      // A plug-in that GStreamer does not have makes gst-inspect-1.0 exit with a nonzero code. The
      // test is then skipped with the package to install, as for a missing tool.
      if (run(gst_ + "gst-inspect-1.0 " + n.plugin) != 0) {
        GTEST_SKIP() << "GStreamer has no " << n.plugin << " (Debian: " << n.package << ")";
      }
    }
  }

  // Each element's float properties, as gst-inspect-1.0 shows them.
  std::map<std::string, GstProperty> inspect(const GstElement& element) {
    // An ASSERT cannot be used in a function that returns a value. A failure is recorded here, and
    // callers check the number of properties before they rely on them.
    EXPECT_EQ(run(gst_ + "gst-inspect-1.0 " + element.name), 0) << element.name << "\n" << log_;
    return gst_float_properties(log_);
  }

  // Initialised when the fixture is constructed, before SetUp fills dir_, so path() yields
  // relative names here. They lead to the test's folder because run() changes into it first. The
  // closing space lets a command follow directly.
  const std::string gst_ = "GST_REGISTRY=" + quoted(path("registry.bin")) +
                           " GST_REGISTRY_FORK=no XDG_CACHE_HOME=" + quoted(path("cache")) + " ";
};

const char* const kControlSymbols[kParameterCount] = {"LowFreq", "LowGain", "HighFreq", "HighGain"};

// The LADSPA hints' defaults as GStreamer reads them: 440 Hz (DEFAULT_440), the low quarter of the
// gain range (DEFAULT_LOW, the module's -10 dB), the upper quarter of the logarithmic frequency
// range (DEFAULT_HIGH), 1 dB (DEFAULT_1).
float ladspa_hint_default(uint32_t i) {
  const double lower = shelving_plugin::control_lower(i), upper = shelving_plugin::control_upper(i);
  // All four values are worked out from the bounds of control i, but only entry i is meaningful;
  // for a gain the logarithm of -20 is a NaN that nobody reads. LowGain gives -20 * 0.75 + 20 *
  // 0.25 = -10, and HighFreq gives 20 * 1000^0.75, about 3556.56.
  const double defaults[kParameterCount] = {
      440.0, lower * 0.75 + upper * 0.25, std::exp(std::log(lower) * 0.25 + std::log(upper) * 0.75),
      1.0};
  return static_cast<float>(defaults[i]);
}

TEST_F(GstreamerHosts, EveryElementIsListedWithTheParameterTablesRangesAndDefaults) {
  ASSERT_EQ(run(gst_ + "gst-inspect-1.0 lv2"), 0) << log_;
  // Copied because the next run, and each inspect() in the loop, overwrites log_.
  const std::string lv2 = log_;
  ASSERT_EQ(run(gst_ + "gst-inspect-1.0 ladspa"), 0) << log_;
  const std::string ladspa = log_;
  for (const auto& element : kGstElements) {
    const std::string listing = element.lv2 ? lv2 : ladspa;
    EXPECT_NE(listing.find(std::string("  ") + element.name + ": ShelvingEQ Filter (" +
                           (element.channels == 1 ? "mono" : "stereo") + ")"),
              std::string::npos)
        << element.name << " not listed:\n"
        << listing;
    const auto properties = inspect(element);
    // Equality also rules out float properties beyond the module's own parameters.
    EXPECT_EQ(properties.size(), kParameterCount) << element.name << "\n" << log_;
    for (uint32_t i = 0; i < kParameterCount; ++i) {
      const std::string what = std::string(element.name) + " " + kControlSymbols[i];
      // Looked up by nick, which has the same spelling for both kinds of element, whereas the
      // property's name differs in case.
      const auto it = properties.find(kControlSymbols[i]);
      ASSERT_NE(it, properties.end()) << what << "\n" << log_;
      const GstProperty& p = it->second;
      // LV2 keeps the symbol's case; GStreamer's ladspa lowers the port's name.
      std::string want_name = kControlSymbols[i];
      if (!element.lv2) {
        for (char& ch : want_name) ch = static_cast<char>(std::tolower(ch));
      }
      EXPECT_EQ(p.name, want_name) << what;
      EXPECT_EQ(p.lower, shelving_plugin::control_lower(i)) << what;
      EXPECT_EQ(p.upper, shelving_plugin::control_upper(i)) << what;
      // An LV2 bundle states its defaults as numbers, so they must equal the module's. A LADSPA
      // hint can only pick from a fixed choice, so there the default is the one the hint works out
      // to.
      if (element.lv2) {
        EXPECT_EQ(p.default_value, kParameters[i].default_value) << what;
      } else {
        // gst-inspect shows seven digits.
        EXPECT_NEAR(p.default_value, ladspa_hint_default(i),
                    1e-6f * std::fabs(ladspa_hint_default(i)))
            << what;
      }
    }
  }
}

// A float WAV through filesrc ! wavparse ! audioconvert ! ELEMENT ! audioconvert ! wavenc, for two
// parameter sets. Longer than the plug-ins' buffers and than GStreamer's, so both split the file.
TEST_F(GstreamerHosts, EveryElementGivesTheModulesOutput) {
  const Controls sets[] = {{100.0f, 12.0f, 8000.0f, -6.0f}, {250.0f, -14.0f, 3000.0f, 9.0f}};
  for (const auto& element : kGstElements) {
    // Needed for the names: gst-launch-1.0 sets a property by name and not by nick, so LowFreq has
    // to be written as lowfreq for the ladspa elements.
    const auto properties = inspect(element);
    ASSERT_EQ(properties.size(), kParameterCount) << element.name << "\n" << log_;
    // Both inputs hold 300000 samples in all, the stereo one as 150000 frames.
    const WavData input =
        element.channels == 1 ? signal(1, 44100, 300000, 0.9f) : signal(2, 48000, 150000, 0.9f);
    write_input("in.wav", input);
    for (const auto& c : sets) {
      const float values[kParameterCount] = {c.low_freq, c.low_gain, c.high_freq, c.high_gain};
      std::string settings;
      for (uint32_t i = 0; i < kParameterCount; ++i) {
        settings += " " + properties.at(kControlSymbols[i]).name + "=" + number(values[i]);
      }
      const std::string what = std::string(element.name) + settings;
      // The format after the second audioconvert keeps the stream in 32-bit floats up to the file,
      // which a bit-for-bit comparison needs.
      ASSERT_EQ(
          run(gst_ + "gst-launch-1.0 -q filesrc location=in.wav ! wavparse ! audioconvert ! " +
              element.name + settings +
              " ! audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink "
              "location=out.wav"),
          0)
          << what << "\n"
          << log_;
      expect_module_output("out.wav", input, c, what);
    }
  }
}

// FFmpeg's lv2 filter names controls by symbol, its ladspa filter by number (c0 to c3).
std::string ffmpeg_lv2_filter(const std::string& plugin, const Controls& c) {
  std::string uri = plugin;
  // Only the first colon, the one after the scheme, is escaped. The string gets two backslashes
  // because FFmpeg unescapes twice, once for the filter graph and once for the filter's options,
  // where a bare colon would end the value.
  uri.replace(uri.find(':'), 1, "\\\\:");
  return "lv2=p=" + uri + ":c=LowFreq=" + number(c.low_freq) + "|LowGain=" + number(c.low_gain) +
         "|HighFreq=" + number(c.high_freq) + "|HighGain=" + number(c.high_gain);
}

std::string ffmpeg_ladspa_filter(const std::string& plugin, const Controls& c) {
  // The library is named without folder or extension and is found through the LADSPA_PATH that
  // run() sets. The numbers c0 to c3 follow the order of the control ports, so reordering the
  // ports would send values to the wrong controls.
  return "ladspa=f=shelving_eq_ladspa:p=" + plugin + ":c=c0=" + number(c.low_freq) +
         "|c1=" + number(c.low_gain) + "|c2=" + number(c.high_freq) + "|c3=" + number(c.high_gain);
}

TEST_F(PluginHosts, FfmpegsLv2AndLadspaFiltersGiveTheModulesOutput) {
  REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Controls lv2_controls{100.0f, 12.0f, 8000.0f, -6.0f};
  const Controls ladspa_controls{250.0f, -14.0f, 3000.0f, 9.0f};
  const struct {
    const char* what;
    // The filter string is built by a function given per case, so that both syntaxes share one
    // loop.
    std::string (*filter)(const std::string& plugin, const Controls& c);
    const char* plugin;
    Controls controls;
    WavData input;
  } cases[] = {
      {"ffmpeg lv2", ffmpeg_lv2_filter, kMonoUri, lv2_controls, signal(1, 44100, 20000, 0.9f)},
      {"ffmpeg lv2", ffmpeg_lv2_filter, kStereoUri, lv2_controls, signal(2, 48000, 20000, 0.9f)},
      {"ffmpeg ladspa", ffmpeg_ladspa_filter, "shelving_eq_mono", ladspa_controls,
       signal(1, 44100, 20000, 0.9f)},
      {"ffmpeg ladspa", ffmpeg_ladspa_filter, "shelving_eq_stereo", ladspa_controls,
       signal(2, 88200, 20000, 0.9f)},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.what) + ", " + c.plugin;
    write_input("in.wav", c.input);
    // The -y option lets out.wav be replaced from the second case on, and -nostdin keeps ffmpeg
    // from waiting for keys. The codec is named because ffmpeg would otherwise write WAV as 16-bit
    // integers.
    ASSERT_EQ(run("ffmpeg -nostdin -y -v error -i in.wav -af " +
                  quoted(c.filter(c.plugin, c.controls)) + " -c:a pcm_f32le out.wav"),
              0)
        << what << "\n"
        << log_;
    expect_module_output("out.wav", c.input, c.controls, what);
  }
}

// SoX holds samples as 32-bit integers: input on the 2^-24 grid within full scale passes
// unchanged, and so does every output within it (the words' grid is 2^-23).
TEST_F(PluginHosts, SoxsLadspaEffectGivesTheModulesOutput) {
  REQUIRE_TOOL("sox", "sox");
  const Controls c{180.0f, 10.0f, 5000.0f, -8.0f};
  // The step is 2^-24. on_grid prepares the input for it, so that the conversion to SoX's integers
  // and back changes no sample.
  const double grid = 1.0 / 16777216.0;
  const struct {
    const char* label;
    WavData input;
  } files[] = {
      {"shelving_eq_mono", WavData{1, 44100, on_grid(test_signal(20000, 1, 0.2f, 3), grid)}},
      {"shelving_eq_stereo", WavData{2, 48000, on_grid(test_signal(20000, 2, 0.2f, 4), grid)}}};
  for (const auto& file : files) {
    write_input("in.wav", file.input);
    // The -D option turns off dither, which would add noise and spoil an exact comparison. The
    // control values are positional and must follow the order of the ports.
    ASSERT_EQ(run(std::string("sox -D in.wav out.wav ladspa shelving_eq_ladspa ") + file.label +
                  " " + number(c.low_freq) + " " + number(c.low_gain) + " " + number(c.high_freq) +
                  " " + number(c.high_gain)),
              0)
        << log_;
    // SoX reports clipping as a warning. Checking for it first separates a level that is too high
    // for SoX from a real difference in the filter.
    EXPECT_EQ(log_.find("clipped"), std::string::npos) << log_;
    expect_module_output("out.wav", file.input, c, std::string("sox, ") + file.label);
  }
}

TEST_F(PluginHosts, AnalysepluginListsBothPluginsAndTheirPorts) {
  REQUIRE_TOOL("analyseplugin", "ladspa-sdk");
  ASSERT_EQ(run("analyseplugin " + quoted(SHELVING_EQ_LADSPA_SO)), 0) << log_;
  // Each text is sought anywhere in the output, so a port line may come from either plug-in. The
  // closing quote keeps "In" from matching "In R". The defaults are those of the LADSPA hints, as
  // ladspa_hint_default works them out, and not the module's.
  for (const char* line : {
           "Plugin Label: \"shelving_eq_mono\"",
           "Plugin Unique ID: 15317001",
           "Plugin Label: \"shelving_eq_stereo\"",
           "Plugin Unique ID: 15317002",
           "\"LowFreq\" input, control, 20 to 20000, default 440, logarithmic",
           "\"LowGain\" input, control, -20 to 20, default -10",
           "\"HighFreq\" input, control, 20 to 20000, default 3556.56, logarithmic",
           "\"HighGain\" input, control, -20 to 20, default 1",
           "\"In\" input, audio",
           "\"Out\" output, audio",
           "\"In R\" input, audio",
           "\"Out R\" output, audio",
       }) {
    EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
  }
}

}  // namespace
