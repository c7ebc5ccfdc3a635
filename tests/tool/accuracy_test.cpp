// The tool is honest about the module's accuracy: where the response measured through the module
// departs from the textbook shelf by more than 1 dB in the band checked, `process` and `response`
// say where and by how much; where it does not, they say nothing. A stage held at its limit is
// described as such in the summary.
#include <sndfile.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "tools/shelving-eq/analysis/response.h"
#include "tools/shelving-eq/runner/module_path.h"

namespace {

using namespace tool_test;
using shelving_eq_tool::Departure;
using shelving_eq_tool::ParameterValues;

constexpr float kDefaultLow = 500, kDefaultLowGain = -10, kDefaultHigh = 4000, kDefaultHighGain = 2;

class AccuracyTest : public ToolTest {
 protected:
  static void SetUpTestSuite() {
    module_ = std::make_unique<shelving_eq_tool::Module>(shelving_eq_tool::built_module_path());
  }
  static void TearDownTestSuite() { module_.reset(); }
  static Departure departure(int32_t rate, const ParameterValues& values) {
    const std::vector<double> impulse = shelving_eq_tool::measure_impulse_response(
        *module_, rate, values, shelving_eq_tool::kDefaultBlockWords);
    return shelving_eq_tool::largest_departure(impulse, values, rate);
  }
  static std::unique_ptr<shelving_eq_tool::Module> module_;
};
std::unique_ptr<shelving_eq_tool::Module> AccuracyTest::module_;

struct Setting {
  int32_t rate;
  ParameterValues values;
};
std::string describe(const Setting& s) {
  return std::to_string(s.rate) + " Hz: " + shelving_eq_tool::describe_values(s.values);
}

// Low corners at high rates, where the float coefficients are coarse or the stage is held at a
// limit, warn; the defaults at every common rate and any corner at 44100 Hz do not.
TEST_F(AccuracyTest, WarnsWhereTheModuleDepartsFromTheTextbook) {
  const Setting warns[] = {
      {192000, {{20, -18, kDefaultHigh, kDefaultHighGain}}},    // coarse: 2.8 dB at 20 Hz
      {192000, {{20, 16.8f, kDefaultHigh, kDefaultHighGain}}},  // held at unity
      {768000, {{20, 20, kDefaultHigh, kDefaultHighGain}}},
      {768000, {{kDefaultLow, kDefaultLowGain, 20, 14}}},  // a high shelf held flat
  };
  for (const Setting& s : warns) {
    const Departure d = departure(s.rate, s.values);
    EXPECT_TRUE(d.warns()) << describe(s) << ": " << d.db() << " dB at " << d.freq_hz << " Hz";
  }

  std::vector<Setting> quiet;
  for (int32_t rate :
       {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000})
    quiet.push_back({rate, {{kDefaultLow, kDefaultLowGain, kDefaultHigh, kDefaultHighGain}}});
  for (float corner :
       {20.0f, 25.0f, 31.5f, 50.0f, 100.0f, 500.0f, 2000.0f, 8000.0f, 16000.0f, 20000.0f})
    for (float gain : {-20.0f, -6.0f, 6.0f, 20.0f}) {
      quiet.push_back({44100, {{corner, gain, kDefaultHigh, kDefaultHighGain}}});
      quiet.push_back({44100, {{kDefaultLow, kDefaultLowGain, corner, gain}}});
    }
  for (const Setting& s : quiet) {
    const Departure d = departure(s.rate, s.values);
    EXPECT_TRUE(d.checked) << describe(s);
    EXPECT_FALSE(d.warns()) << describe(s) << ": " << d.db() << " dB at " << d.freq_hz << " Hz";
  }
}

// The band ends at 0.45 times the rate: at 1000 Hz, 20 to 450 Hz.
TEST_F(AccuracyTest, TheBandCheckedEndsBelowHalfTheRate) {
  const Departure d =
      departure(1000, {{kDefaultLow, kDefaultLowGain, kDefaultHigh, kDefaultHighGain}});
  ASSERT_TRUE(d.checked);
  EXPECT_GE(d.freq_hz, 20.0);
  EXPECT_LE(d.freq_hz, 450.0);
}

TEST_F(AccuracyTest, ResponseAndProcessSayWhereAndBySoMuch) {
  const std::vector<std::string> settings = {"--low-freq", "20", "--low-gain", "-18"};
  std::vector<std::string> args = {"response", "--rate", "192000"};
  args.insert(args.end(), settings.begin(), settings.end());
  const ToolRun response = run(args);
  ASSERT_EQ(response.status, 0) << response.err;
  const char* warning =
      "shelving-eq: warning: at 20 Hz the filter gives -6.2 dB where the textbook shelf gives -9.0 "
      "dB "
      "(2.8 dB apart): its coefficients are 32-bit floats, too coarse at 192000 Hz for a 20 Hz "
      "corner\n";
  EXPECT_EQ(response.err, warning);

  args.push_back("--json");
  const ToolRun json = run(args);
  ASSERT_EQ(json.status, 0) << json.err;
  const size_t at = json.out.find("\"departure\": {");
  ASSERT_NE(at, std::string::npos) << json.out;
  double freq = 0, measured = 0, textbook = 0, apart = 0;
  char warns[8] = "";
  ASSERT_EQ(std::sscanf(json.out.c_str() + at,
                        "\"departure\": {\"frequency_hz\": %lf, \"measured_db\": %lf, "
                        "\"textbook_db\": %lf, \"departure_db\": %lf, \"warning\": %7[a-z]}",
                        &freq, &measured, &textbook, &apart, warns),
            5)
      << json.out;
  EXPECT_EQ(freq, 20.0);
  EXPECT_NEAR(measured, -6.18, 0.01);
  EXPECT_NEAR(textbook, -9.0, 0.01);
  EXPECT_NEAR(apart, 2.82, 0.01);
  EXPECT_STREQ(warns, "true");
  const ToolRun fine_json = run({"response", "--json"});
  EXPECT_NE(fine_json.out.find("\"warning\": false}"), std::string::npos) << fine_json.out;

  // A file longer than the tool's blocks and read chunks, so that the warning is not an
  // artefact of a short run; the same line as `response` gives.
  write_tones(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 192000, {1000}, 0.1, 1.0);
  args = {"process", file("in.wav").string(), file("out.wav").string()};
  args.insert(args.end(), settings.begin(), settings.end());
  const ToolRun processed = run(args);
  ASSERT_EQ(processed.status, 0) << processed.err;
  EXPECT_EQ(processed.err, warning);

  write_tones(file("fine.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {1000}, 0.1, 1.0);
  const ToolRun fine = run({"process", file("fine.wav").string(), file("fine-out.wav").string()});
  ASSERT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.err, "");
}

// The summary says what a stage at its limit does instead of repeating the setting.
TEST_F(AccuracyTest, TheSummaryDescribesAStageAtItsLimit) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"response", "--rate", "44100", "--high-freq", "30000", "--high-gain", "6"},
       "low 500 Hz -10 dB, high 22050 Hz: at or above half the rate, unity"},
      {{"response", "--rate", "44100", "--low-freq", "22050", "--low-gain", "4"},
       "low 22050 Hz: at or above half the rate, flat at +4 dB, high 4000 Hz +2 dB"},
      {{"response", "--rate", "6000"},
       "low 500 Hz -10 dB, high 4000 Hz: at or above half the rate, unity"},
      {{"response", "--rate", "44100"}, "low 500 Hz -10 dB, high 4000 Hz +2 dB"},
  };
  for (const Case& c : cases) {
    const ToolRun result = run(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << c.says << "\n" << result.out;
  }
  // process and response agree on a slow file: the default HighFreq is the rate itself.
  write_tones(file("slow.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4000, {1000}, 0.25, 1.0);
  const ToolRun processed = run({"process", file("slow.wav").string(), file("out.wav").string()});
  ASSERT_EQ(processed.status, 0) << processed.err;
  EXPECT_NE(processed.out.find("low 500 Hz -10 dB, high 4000 Hz: at or above half the rate, unity"),
            std::string::npos)
      << processed.out;
  const double measured = gain_db(read_audio(file("slow.wav")), read_audio(file("out.wav")), 0);
  const ParameterValues defaults{{kDefaultLow, kDefaultLowGain, kDefaultHigh, kDefaultHighGain}};
  const std::vector<double> impulse = shelving_eq_tool::measure_impulse_response(
      *module_, 4000, defaults, shelving_eq_tool::kDefaultBlockWords);
  EXPECT_NEAR(measured, shelving_eq_tool::response_db(impulse, 1000, 4000), 0.05);
  EXPECT_NEAR(measured,
              shelving_eq_tool::designed_db(defaults, shelving_eq_tool::Stage::kBoth, 1000, 4000),
              0.05);
}

}  // namespace
