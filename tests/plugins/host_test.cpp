// The plug-ins in hosts that others wrote: lilv's tools, FFmpeg, SoX and the LADSPA SDK's
// analyser, each skipped with a message when it is not installed. Every filtered file must equal,
// bit for bit, the module's own design and filter_span run on the same words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "module_reference.h"
#include "test_signal.h"
#include "wav_file.h"

namespace {

namespace fs = std::filesystem;

const char kMonoUri[] = "http://shelving-eq.localhost/lv2/mono";
const char kStereoUri[] = "http://shelving-eq.localhost/lv2/stereo";

bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

#define REQUIRE_TOOL(name, package)                                                \
  do {                                                                             \
    if (!have_tool(name)) GTEST_SKIP() << name " not found (Debian: " package ")"; \
  } while (0)

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string number(float value) {
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

class PluginHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "plugin_hosts.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The hosts see our bundle and the LV2 vocabularies they need, nothing installed of ours.
    fs::create_directories(dir_ / "lv2");
    fs::create_directory_symlink(SHELVING_EQ_LV2_BUNDLE, dir_ / "lv2" / "shelving-eq.lv2");
    for (const char* vocabulary : {"core.lv2", "units.lv2", "port-props.lv2"}) {
      const fs::path system = fs::path("/usr/lib/lv2") / vocabulary;
      if (fs::exists(system)) fs::create_directory_symlink(system, dir_ / "lv2" / vocabulary);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command in the test's folder with the plug-in paths set; output in log_.
  int run(const std::string& command) {
    const fs::path log = dir_ / "log.txt";
    const std::string line = "cd " + quoted(dir_.string()) +
                             " && LV2_PATH=" + quoted((dir_ / "lv2").string()) +
                             " LADSPA_PATH=" + quoted(SHELVING_EQ_LADSPA_DIR) + " " + command +
                             " >" + quoted(log.string()) + " 2>&1";
    const int status = std::system(line.c_str());
    std::ifstream in(log);
    log_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_input(const std::string& name, const WavData& wav) {
    ASSERT_TRUE(write_float_wav(path(name), wav));
  }

  // The host's output against the module on the input's words.
  void expect_module_output(const std::string& name, const WavData& input, const Controls& c,
                            const std::string& what) {
    WavData output;
    std::string error;
    ASSERT_TRUE(read_float_wav(path(name), &output, &error)) << what << ": " << error << "\n"
                                                             << log_;
    EXPECT_EQ(output.channels, input.channels) << what;
    const std::vector<float> want =
        module_output(input.samples, input.channels, static_cast<float>(input.rate), c);
    ASSERT_EQ(output.samples.size(), want.size()) << what;
    const long at = first_difference(output.samples, want);
    EXPECT_EQ(at, -1) << what << ": sample " << at << " is "
                      << output.samples[static_cast<size_t>(at < 0 ? 0 : at)]
                      << ", the module gives " << want[static_cast<size_t>(at < 0 ? 0 : at)];
  }

  fs::path dir_;
  std::string log_;
};

WavData signal(int channels, uint32_t rate, size_t frames, float amplitude) {
  return WavData{channels, rate, test_signal(frames, channels, amplitude, rate)};
}

struct ParameterSet {
  const char* name;
  bool given;  // false: the host starts from the plug-in's defaults
  Controls controls;
};
const ParameterSet kParameterSets[] = {
    {"defaults", false, {}},
    {"bass cut, treble lift", true, {100.0f, 12.0f, 8000.0f, -6.0f}},
    {"the bounds", true, {20.0f, -20.0f, 20000.0f, 20.0f}},
    {"one corner for both", true, {1000.0f, 20.0f, 1000.0f, -20.0f}},
};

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
  for (size_t i = 0; i < 4000; i += 7) {
    input.samples[2 * i] = static_cast<float>(i % 600) - 300.0f;
    input.samples[2 * i + 1] = extremes[(i / 7) % std::size(extremes)];
  }
  write_input("in.wav", input);
  const ParameterSet set{"lift", true, {300.0f, 20.0f, 6000.0f, 20.0f}};
  ASSERT_EQ(run("lv2apply -i in.wav -o out.wav" + lv2apply_controls(set) + " " + kStereoUri), 0)
      << log_;
  expect_module_output("out.wav", input, set.controls, "saturation");
}

// lv2info "Port N:" blocks as field -> value, for the first value of each field.
std::vector<std::map<std::string, std::string>> lv2info_ports(const std::string& text) {
  std::vector<std::map<std::string, std::string>> ports;
  std::istringstream in(text);
  const std::regex port(R"(^\s*Port \d+:\s*$)");
  const std::regex field(R"(^\s*([A-Za-z ]+):\s+(.*\S)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, port)) {
      ports.emplace_back();
    } else if (!ports.empty() && std::regex_match(line, m, field)) {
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
  const struct {
    const char* symbol;
    const char* minimum;
    const char* maximum;
    const char* fallback;
    bool logarithmic;
  } controls[] = {{"LowFreq", "20.000000", "20000.000000", "500.000000", true},
                  {"LowGain", "-20.000000", "20.000000", "-10.000000", false},
                  {"HighFreq", "20.000000", "20000.000000", "4000.000000", true},
                  {"HighGain", "-20.000000", "20.000000", "2.000000", false}};
  for (const auto& plugin : plugins) {
    ASSERT_EQ(run(std::string("lv2info ") + plugin.uri), 0) << log_;
    EXPECT_NE(log_.find("Class:             Equaliser Plugin"), std::string::npos) << log_;
    const auto ports = lv2info_ports(log_);
    ASSERT_EQ(ports.size(), 4 + plugin.audio.size()) << log_;
    for (size_t i = 0; i < 4; ++i) {
      auto field = [&](const char* name) {
        const auto it = ports[i].find(name);
        return it == ports[i].end() ? std::string("(none)") : it->second;
      };
      EXPECT_EQ(field("Symbol"), controls[i].symbol);
      EXPECT_EQ(field("Name"), controls[i].symbol);
      EXPECT_EQ(field("Minimum"), controls[i].minimum) << controls[i].symbol;
      EXPECT_EQ(field("Maximum"), controls[i].maximum) << controls[i].symbol;
      EXPECT_EQ(field("Default"), controls[i].fallback) << controls[i].symbol;
      EXPECT_EQ(field("Properties").find("port-props#logarithmic") != std::string::npos,
                controls[i].logarithmic)
          << controls[i].symbol;
    }
    for (size_t i = 0; i < plugin.audio.size(); ++i) {
      EXPECT_EQ(ports[4 + i].at("Symbol"), plugin.audio[i]);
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
  std::map<std::string, std::string> symbol_of, unit_of;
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
    if (!want.count(symbol)) continue;
    ++seen[symbol];
    EXPECT_EQ(unit_of[node], want.at(symbol)) << symbol;
  }
  for (const auto& [symbol, unit] : want)
    EXPECT_EQ(seen[symbol], 2) << symbol << " in both plug-ins";
}

TEST_F(PluginHosts, TheBundleValidatesAgainstTheLv2Vocabularies) {
  REQUIRE_TOOL("lv2_validate", "lv2-dev");
  REQUIRE_TOOL("sord_validate", "sordi");
  const std::string bundle = SHELVING_EQ_LV2_BUNDLE;
  EXPECT_EQ(run("lv2_validate " + quoted(bundle + "/manifest.ttl") + " " +
                quoted(bundle + "/shelving-eq.ttl")),
            0)
      << log_;
  EXPECT_NE(log_.find("Found 0 errors"), std::string::npos) << log_;
}

TEST_F(PluginHosts, FfmpegsLv2FilterGivesTheModulesOutput) {
  REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Controls c{100.0f, 12.0f, 8000.0f, -6.0f};
  const struct {
    const char* uri;
    WavData input;
  } files[] = {{kMonoUri, signal(1, 44100, 20000, 0.9f)},
               {kStereoUri, signal(2, 48000, 20000, 0.9f)}};
  for (const auto& file : files) {
    write_input("in.wav", file.input);
    std::string uri = file.uri;
    uri.replace(uri.find(':'), 1, "\\\\:");
    const std::string filter =
        "lv2=p=" + uri + ":c=LowFreq=" + number(c.low_freq) + "|LowGain=" + number(c.low_gain) +
        "|HighFreq=" + number(c.high_freq) + "|HighGain=" + number(c.high_gain);
    ASSERT_EQ(run("ffmpeg -nostdin -y -v error -i in.wav -af " + quoted(filter) +
                  " -c:a pcm_f32le out.wav"),
              0)
        << log_;
    expect_module_output("out.wav", file.input, c, std::string("ffmpeg lv2, ") + file.uri);
  }
}

TEST_F(PluginHosts, FfmpegsLadspaFilterGivesTheModulesOutput) {
  REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Controls c{250.0f, -14.0f, 3000.0f, 9.0f};
  const struct {
    const char* label;
    WavData input;
  } files[] = {{"shelving_eq_mono", signal(1, 44100, 20000, 0.9f)},
               {"shelving_eq_stereo", signal(2, 88200, 20000, 0.9f)}};
  for (const auto& file : files) {
    write_input("in.wav", file.input);
    const std::string filter = std::string("ladspa=f=shelving_eq_ladspa:p=") + file.label +
                               ":c=c0=" + number(c.low_freq) + "|c1=" + number(c.low_gain) +
                               "|c2=" + number(c.high_freq) + "|c3=" + number(c.high_gain);
    ASSERT_EQ(run("ffmpeg -nostdin -y -v error -i in.wav -af " + quoted(filter) +
                  " -c:a pcm_f32le out.wav"),
              0)
        << log_;
    expect_module_output("out.wav", file.input, c, std::string("ffmpeg ladspa, ") + file.label);
  }
}

// SoX holds samples as 32-bit integers: input on the 2^-24 grid within full scale passes
// unchanged, and so does every output within it (the words' grid is 2^-23).
TEST_F(PluginHosts, SoxsLadspaEffectGivesTheModulesOutput) {
  REQUIRE_TOOL("sox", "sox");
  const Controls c{180.0f, 10.0f, 5000.0f, -8.0f};
  const double grid = 1.0 / 16777216.0;
  const struct {
    const char* label;
    WavData input;
  } files[] = {
      {"shelving_eq_mono", WavData{1, 44100, on_grid(test_signal(20000, 1, 0.2f, 3), grid)}},
      {"shelving_eq_stereo", WavData{2, 48000, on_grid(test_signal(20000, 2, 0.2f, 4), grid)}}};
  for (const auto& file : files) {
    write_input("in.wav", file.input);
    ASSERT_EQ(run(std::string("sox -D in.wav out.wav ladspa shelving_eq_ladspa ") + file.label +
                  " " + number(c.low_freq) + " " + number(c.low_gain) + " " + number(c.high_freq) +
                  " " + number(c.high_gain)),
              0)
        << log_;
    EXPECT_EQ(log_.find("clipped"), std::string::npos) << log_;
    expect_module_output("out.wav", file.input, c, std::string("sox, ") + file.label);
  }
}

TEST_F(PluginHosts, AnalysepluginListsBothPluginsAndTheirPorts) {
  REQUIRE_TOOL("analyseplugin", "ladspa-sdk");
  ASSERT_EQ(run("analyseplugin " + quoted(SHELVING_EQ_LADSPA_SO)), 0) << log_;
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
