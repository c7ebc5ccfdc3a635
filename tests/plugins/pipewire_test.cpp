// The plug-ins where a desktop puts a system-wide equaliser: PipeWire's filter-chain with the
// shipped configs, and jalv through PipeWire's JACK library. Each test runs a session of its own in
// its folder: a private bus, PipeWire on a dummy driver with a null sink, and WirePlumber linking
// the nodes as on a desktop; nothing of the machine's own session is seen or touched. What is
// played in is recorded from the filter's output and must equal, bit for bit, the module's design
// and filter_span on the same words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_tools.h"
#include "module_reference.h"
#include "wav_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The session's clock: one rate and one quantum for every node, so nothing is resampled and the
// files can be padded to whole quanta.
constexpr uint32_t kRate = 48000;
constexpr size_t kQuantum = 4096;
// Generous: a loaded machine may take long to start a daemon or run a cycle.
constexpr seconds kStartLimit{60};
constexpr seconds kToolLimit{60};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A process started in the test's folder with an environment of its own, its output in a log
// there; ended by its pid (SIGTERM, then SIGKILL if it lingers) and reaped. It dies with the test
// too, should the test itself be killed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv, const fs::path& dir,
             const std::vector<std::string>& env, const fs::path& log, bool keep_stdin = false) {
    log_ = log;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      signal(SIGPIPE, SIG_DFL);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out < 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    if (keep_stdin) {
      stdin_ = in[1];
    } else {
      close(in[1]);  // EOF at once: no daemon waits on a terminal
    }
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Waits for the process to end by itself; its exit code, or nullopt if it did not in time.
  std::optional<int> wait(seconds limit) {
    const auto end = Clock::now() + limit;
    while (running()) {
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait(seconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

  // Writes to its standard input (the test ignores SIGPIPE, should it have ended).
  bool send(const std::string& text) {
    return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == ssize_t(text.size());
  }

  std::string log() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int stdin_ = -1;
  fs::path log_;
};

// Polls until ready() holds or the limit passes.
bool poll_until(const std::function<bool()>& ready, seconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The session bus: a private dbus-daemon listening on a socket in the folder.
std::string bus_config(const fs::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The daemon: the usual modules less the desktop's (portal, bell), a dummy driver as the clock and
// a null sink as the output device. Drop-ins of pipewire.conf.d beside it are read as on a desktop.
const char kPipewireConfig[] = R"(context.properties = {
  core.daemon = true
  core.name = pipewire-0
  default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ]
  default.clock.quantum = 4096
  default.clock.min-quantum = 4096
  default.clock.max-quantum = 4096
  mem.allow-mlock = false
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-access }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = test_driver
             node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = test_sink
             media.class = Audio/Sink audio.position = [ FL FR ] priority.session = 2000 } }
]
)";

// pw-link -l as port -> the ports linked to it.
std::map<std::string, std::vector<std::string>> links_of(const std::string& listing) {
  std::map<std::string, std::vector<std::string>> links;
  std::istringstream in(listing);
  std::string port;
  const std::regex peer(R"(^\s+\|(?:->|<-)\s+(\S+)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, peer)) {
      if (!port.empty()) links[port].push_back(m[1]);
    } else if (!line.empty() && line[0] != ' ') {
      port = line;
    }
  }
  return links;
}

// Stereo frames in a WAV file being written, from its first non-zero frame on. The chunks before
// the data have their sizes; the data's own is written at the end.
size_t frames_from_signal(const std::string& bytes) {
  size_t at = 12;
  for (uint32_t size = 0; at + 8 <= bytes.size(); at += 8 + size + (size & 1)) {
    if (bytes.compare(at, 4, "data") == 0) break;
    std::memcpy(&size, bytes.data() + at + 4, sizeof size);
  }
  if (at + 8 > bytes.size()) return 0;
  const size_t count = (bytes.size() - at - 8) / (2 * sizeof(float));
  for (size_t i = 0; i < count; ++i) {
    float frame[2];
    std::memcpy(frame, bytes.data() + at + 8 + i * sizeof frame, sizeof frame);
    if (frame[0] != 0.0f || frame[1] != 0.0f) return count - i;
  }
  return 0;
}

size_t input_frames(const fs::path& file) {
  WavData wav;
  std::string error;
  return read_float_wav(file.string(), &wav, &error) ? wav.samples.size() / 2 : 0;
}

class PipeWireSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const struct {
      const char* tool;
      const char* package;
    } tools[] = {{"dbus-daemon", "dbus-daemon"}, {"pipewire", "pipewire-bin"},
                 {"wireplumber", "wireplumber"}, {"pw-play", "pipewire-bin"},
                 {"pw-record", "pipewire-bin"},  {"pw-cli", "pipewire-bin"},
                 {"pw-link", "pipewire-bin"},    {"pw-metadata", "pipewire-bin"}};
    for (const auto& t : tools) {
      if (!have_tool(t.tool)) GTEST_SKIP() << t.tool << " not found (Debian: " << t.package << ")";
    }
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::path(::testing::TempDir()) / "pipewire_session.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* sub : {"runtime", "home", "config/pipewire/pipewire.conf.d", "state", "data",
                            "cache", "tmp", "lv2", "logs"}) {
      fs::create_directories(dir_ / sub);
    }
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // A copy, not a link: jalv sees a /tmp of its own, where a build tree under /tmp is not.
    fs::copy(SHELVING_EQ_LV2_BUNDLE, dir_ / "lv2" / "shelving-eq.lv2", fs::copy_options::recursive);
    for (const char* vocabulary : {"core.lv2", "units.lv2", "port-props.lv2", "port-groups.lv2"}) {
      const fs::path system = fs::path("/usr/lib/lv2") / vocabulary;
      if (fs::exists(system)) fs::create_directory_symlink(system, dir_ / "lv2" / vocabulary);
    }
    write_file(dir_ / "bus.conf", bus_config(dir_ / "bus"));
    write_file(dir_ / "config/pipewire/pipewire.conf", kPipewireConfig);
    env_ = environment();
  }

  void TearDown() override {
    // Clients first, the daemons in the reverse order of their start.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->stop();
    children_.clear();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    if (!dir_.empty() && HasFailure())
      std::cerr << "the session's folder is kept: " << dir_ << "\n";
  }

  // The machine's environment less everything that leads to its own session, with ours added.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    const char* dropped[] = {"DBUS_",    "XDG_",     "HOME=",  "PIPEWIRE_", "PULSE_",
                             "JACK_",    "LV2_",     "LADSPA", "SPA_",      "WIREPLUMBER_",
                             "DISPLAY=", "WAYLAND_", "TMPDIR="};
    for (char** e = environ; *e != nullptr; ++e) {
      bool drop = false;
      for (const char* prefix : dropped)
        drop = drop || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
      if (!drop) env.emplace_back(*e);
    }
    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"DBUS_SESSION_BUS_ADDRESS", bus},
             // The system bus too: what would look for devices there meets our empty bus.
             {"DBUS_SYSTEM_BUS_ADDRESS", bus},
             {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
             {"PIPEWIRE_RUNTIME_DIR", (dir_ / "runtime").string()},
             {"HOME", (dir_ / "home").string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_STATE_HOME", (dir_ / "state").string()},
             {"XDG_DATA_HOME", (dir_ / "data").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()},
             {"TMPDIR", (dir_ / "tmp").string()},
             {"LV2_PATH", (dir_ / "lv2").string()},
             {"LADSPA_PATH", SHELVING_EQ_LADSPA_DIR}}) {
      env.push_back(key + "=" + value);
    }
    return env;
  }

  Child& start(const std::string& name, const std::vector<std::string>& argv,
               bool keep_stdin = false) {
    children_.push_back(std::make_unique<Child>());
    Child& child = *children_.back();
    EXPECT_TRUE(child.start(argv, dir_, env_, dir_ / "logs" / (name + ".log"), keep_stdin)) << name;
    return child;
  }

  // Runs a tool to its end; its exit code and output.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr,
          seconds limit = kToolLimit) {
    // One log for every tool run: only the last one's is read.
    const fs::path log = dir_ / "logs" / "tool.log";
    fs::remove(log);
    Child tool;
    if (!tool.start(argv, dir_, env_, log)) return -1;
    const std::optional<int> code = tool.wait(limit);
    if (output != nullptr) *output = tool.log();
    return code ? *code : -1;  // an unfinished tool is stopped by its destructor
  }

  // The bus, the daemon and the session manager, each waited for. Drop-ins go into
  // config/pipewire/pipewire.conf.d before this.
  void start_session() {
    Child& bus = start("dbus-daemon", {"dbus-daemon", "--nofork", "--nopidfile",
                                       "--config-file=" + (dir_ / "bus.conf").string()});
    ASSERT_TRUE(
        poll_until([&] { return fs::exists(dir_ / "bus") || !bus.running(); }, kStartLimit) &&
        bus.running())
        << "the bus did not start: " << bus.log();
    Child& daemon = start("pipewire", {"pipewire"});
    ASSERT_TRUE(
        poll_until([&] { return fs::exists(dir_ / "runtime" / "pipewire-0") || !daemon.running(); },
                   kStartLimit) &&
        daemon.running())
        << "pipewire did not start: " << daemon.log();
    Child& manager = start("wireplumber", {"wireplumber"});
    // WirePlumber is at work once it has chosen the null sink as the default output.
    std::string out;
    ASSERT_TRUE(
        poll_until(
            [&] {
              return !manager.running() ||
                     (run({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, &out) == 0 &&
                      out.find("test_sink") != std::string::npos);
            },
            kStartLimit) &&
        manager.running())
        << "wireplumber did not take over: " << manager.log() << "\n"
        << out << "\n"
        << daemon.log();
  }

  // Waits until each port has a link (as pw-link -l lists them).
  bool wait_for_links(const std::vector<std::string>& ports) {
    std::string out;
    return poll_until(
        [&] {
          if (run({"pw-link", "-l"}, &out) != 0) return false;
          const auto links = links_of(out);
          for (const auto& p : ports) {
            if (!links.count(p) || links.at(p).empty()) return false;
          }
          return true;
        },
        kStartLimit);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Links output ports to input ports with pw-link.
  bool link(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [from, to] : pairs) {
      if (run({"pw-link", from, to}, &out) != 0) {
        ADD_FAILURE() << "pw-link " << from << " " << to << ": " << out;
        return false;
      }
    }
    return true;
  }

  // Plays file into the target node (empty: the default output) while pw-record takes what the
  // source node gives (source "0": what the given links bring it), calling while_playing with the
  // recording's path once pw-play has started; returns the recording. The file must be whole
  // quanta (pw-play drops a last partial one).
  WavData play_and_record(const std::string& file, const std::string& target,
                          const std::string& source,
                          const std::vector<std::pair<std::string, std::string>>& source_links,
                          const std::string& record_name,
                          const std::function<void(const fs::path&)>& while_playing = {}) {
    const fs::path recording = path(record_name);
    Child& recorder =
        start(record_name,
              {"pw-record", "--target", source, "--format", "f32", "--rate", std::to_string(kRate),
               "--channels", "2", "--latency", std::to_string(kQuantum), recording.string()});
    const std::vector<std::string> inputs = {"pw-record:input_FL", "pw-record:input_FR"};
    if (!source_links.empty()) {
      std::string out;
      if (!poll_until(
              [&] {
                return run({"pw-link", "-i"}, &out) == 0 &&
                       out.find(inputs[1]) != std::string::npos;
              },
              kStartLimit)) {
        ADD_FAILURE() << "pw-record's ports did not appear: " << recorder.log() << out;
        return {};
      }
      if (!link(source_links)) return {};
    }
    std::string links;
    if (!wait_for_links(inputs) || run({"pw-link", "-l"}, &links) != 0) {
      ADD_FAILURE() << "pw-record was not linked to " << source << ": " << recorder.log();
      return {};
    }
    if (source != "0") {
      const auto peers = links_of(links);
      for (const auto& peer : peers.at(inputs[0])) {
        EXPECT_EQ(peer.rfind(source + ":", 0), 0u) << "pw-record takes " << peer;
      }
    }
    std::vector<std::string> play = {"pw-play", "--latency", std::to_string(kQuantum)};
    if (!target.empty()) play.insert(play.end(), {"--target", target});
    play.push_back(path(file).string());
    Child& player = start(record_name + ".play", play);
    if (while_playing) while_playing(recording);
    const std::optional<int> played = player.wait(seconds(300));
    if (played != 0) {
      ADD_FAILURE() << "pw-play did not end well (" << (played ? *played : -1)
                    << "): " << player.log();
      return {};
    }
    // pw-play ends once its last buffer was taken; what follows in the file may lag behind.
    const size_t frames = input_frames(path(file));
    if (!poll_until([&] { return frames_from_signal(read_file(recording)) >= frames; },
                    kStartLimit)) {
      ADD_FAILURE() << "the recording ends before the signal does: " << recorder.log();
    }
    recorder.stop();
    WavData wav;
    std::string why;
    if (!read_float_wav(recording.string(), &wav, &why)) ADD_FAILURE() << why;
    return wav;
  }

  fs::path dir_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<Child>> children_;
};

// A stereo signal of whole quanta whose first frame is far from silence, so the recording's start
// is found at its first non-zero frame.
WavData quanta_signal(size_t quanta, uint32_t seed) {
  WavData wav{2, kRate, test_signal(quanta * kQuantum, 2, 0.9f, seed)};
  wav.samples[0] = 0.5f;
  wav.samples[1] = -0.5f;
  return wav;
}

// The recording from its first non-zero frame, as long as the input, against the module.
void expect_module_output(const WavData& recorded, const WavData& input, const Controls& c,
                          const std::string& what) {
  ASSERT_EQ(recorded.channels, 2) << what;
  ASSERT_EQ(recorded.rate, kRate) << what;
  const std::vector<float> want = module_output(input.samples, 2, static_cast<float>(kRate), c);
  ASSERT_TRUE(want[0] != 0.0f || want[1] != 0.0f);
  size_t start = 0;
  while (start + 1 < recorded.samples.size() && recorded.samples[start] == 0.0f &&
         recorded.samples[start + 1] == 0.0f) {
    start += 2;
  }
  ASSERT_GE(recorded.samples.size(), start + want.size())
      << what << ": " << recorded.samples.size() / 2 << " frames recorded, the signal from frame "
      << start / 2 << ", " << want.size() / 2 << " wanted";
  const std::vector<float> got(recorded.samples.begin() + static_cast<long>(start),
                               recorded.samples.begin() + static_cast<long>(start + want.size()));
  const long at = first_difference(got, want);
  EXPECT_EQ(at, -1) << what << ": sample " << at << " (frame " << at / 2 << " of the signal) is "
                    << got[static_cast<size_t>(at < 0 ? 0 : at)] << ", the module gives "
                    << want[static_cast<size_t>(at < 0 ? 0 : at)];
}

// The recording from its first non-zero frame against the module run with before up to some
// block and with after from there on, on the same histories; the block where after begins (one
// per quantum), the signal's length in blocks if no change was found.
size_t expect_one_change(const WavData& recorded, const WavData& input, const Controls& before,
                         const Controls& after, const std::string& what) {
  const size_t blocks = input.samples.size() / (2 * kQuantum);
  size_t start = 0;
  while (start + 1 < recorded.samples.size() && recorded.samples[start] == 0.0f &&
         recorded.samples[start + 1] == 0.0f) {
    start += 2;
  }
  if (recorded.samples.size() < start + input.samples.size()) {
    ADD_FAILURE() << what << ": the recording is short";
    return blocks;
  }
  const std::vector<float> got(
      recorded.samples.begin() + static_cast<long>(start),
      recorded.samples.begin() + static_cast<long>(start + input.samples.size()));
  const std::vector<float> unchanged =
      module_output(input.samples, 2, static_cast<float>(kRate), before);
  const long first = first_difference(got, unchanged);
  if (first < 0) {
    ADD_FAILURE() << what << ": the change was not heard";
    return blocks;
  }
  // The change takes effect at a block's start: the first difference lies in that block or, should
  // its first samples agree by chance, a later one.
  const size_t last_candidate = static_cast<size_t>(first) / (2 * kQuantum);
  for (size_t k = last_candidate + 1; k-- > 0;) {
    ModuleFilter filter(static_cast<float>(kRate), before);
    const auto split = input.samples.begin() + static_cast<long>(k * 2 * kQuantum);
    std::vector<float> want = filter.run(std::vector<float>(input.samples.begin(), split), 2);
    filter.set(after);
    const std::vector<float> rest = filter.run(std::vector<float>(split, input.samples.end()), 2);
    want.insert(want.end(), rest.begin(), rest.end());
    if (first_difference(got, want) == -1) return k;
  }
  ADD_FAILURE() << what << ": no block from which on the module with the new value gives the "
                << "recording (the first difference from the old value at frame " << first / 2
                << ")";
  return blocks;
}

// A control's value in the shipped config ('"LowGain" = 4.0').
std::optional<float> config_control(const std::string& config, const std::string& symbol) {
  std::smatch m;
  if (!std::regex_search(config, m, std::regex("\"" + symbol + R"("\s*=\s*([-0-9.eE+]+))"))) {
    return std::nullopt;
  }
  return std::strtof(m[1].str().c_str(), nullptr);
}

// A control's value as pw-cli enum-params shows the filter's Props ('String "eq:LowGain"' then
// 'Float 4.000000').
std::optional<float> shown_control(const std::string& listing, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(listing, m,
                         std::regex("String \"" + key + R"("\s*\n\s*Float\s+([-0-9.eE+]+))"))) {
    return std::nullopt;
  }
  return std::strtof(m[1].str().c_str(), nullptr);
}

const char kStereoUri[] = "http://shelving-eq.localhost/lv2/stereo";
const char* const kSymbols[] = {"LowFreq", "LowGain", "HighFreq", "HighGain"};

float* control(Controls& c, int i) {
  float* fields[] = {&c.low_freq, &c.low_gain, &c.high_freq, &c.high_gain};
  return fields[i];
}

float control(const Controls& c, int i) {
  const float values[] = {c.low_freq, c.low_gain, c.high_freq, c.high_gain};
  return values[i];
}

struct FilterChainCase {
  const char* config;  // in packaging/pipewire/
  const char* what;
};

void PrintTo(const FilterChainCase& c, std::ostream* out) { *out << c.config; }

class FilterChain : public PipeWireSession,
                    public ::testing::WithParamInterface<FilterChainCase> {};

// The shipped config as a user's drop-in: its controls, bit-exact; then other controls set with
// pw-cli while the session runs, shown in the node's Props and heard in the next file, played to
// the default output once the equaliser is made the default.
TEST_P(FilterChain, TheShippedConfigGivesTheModulesOutputAndTakesControlsLive) {
  const fs::path shipped = fs::path(SHELVING_EQ_PIPEWIRE_EXAMPLES) / GetParam().config;
  const std::string config = read_file(shipped);
  ASSERT_FALSE(config.empty()) << shipped;
  Controls configured;
  for (int i = 0; i < 4; ++i) {
    const auto value = config_control(config, kSymbols[i]);
    ASSERT_TRUE(value) << kSymbols[i] << " in " << shipped;
    *control(configured, i) = *value;
  }
  fs::copy_file(shipped, path("config/pipewire/pipewire.conf.d") / GetParam().config);
  start_session();
  if (HasFatalFailure()) return;
  const std::vector<std::string> filter_out = {"effect_output.shelving_eq:output_FL",
                                               "effect_output.shelving_eq:output_FR"};
  ASSERT_TRUE(wait_for_links(filter_out)) << "the filter's output was not linked to the sink";

  // Longer than the plug-ins' buffers, many quanta.
  const WavData first = quanta_signal(36, 7);
  ASSERT_TRUE(write_float_wav(path("first.wav").string(), first));
  const WavData recorded = play_and_record("first.wav", "effect_input.shelving_eq",
                                           "effect_output.shelving_eq", {}, "first.rec.wav");
  if (HasFailure()) return;
  expect_module_output(recorded, first, configured, std::string(GetParam().what) + ", config");

  const Controls live{250.0f, -14.0f, 3000.0f, 9.0f};
  std::string params = "{ params = [";
  for (int i = 0; i < 4; ++i) {
    params += std::string(" \"eq:") + kSymbols[i] + "\" " + number(control(live, i));
  }
  params += " ] }";
  std::string out;
  ASSERT_EQ(run({"pw-cli", "set-param", "effect_input.shelving_eq", "Props", params}, &out), 0)
      << out;
  ASSERT_TRUE(poll_until(
      [&] {
        if (run({"pw-cli", "enum-params", "effect_input.shelving_eq", "Props"}, &out) != 0) {
          return false;
        }
        for (int i = 0; i < 4; ++i) {
          const auto shown = shown_control(out, std::string("eq:") + kSymbols[i]);
          if (!shown || *shown != control(live, i)) return false;
        }
        return true;
      },
      kStartLimit))
      << out;
  // The equaliser made the default output, as a desktop's settings make it: what plays without a
  // target goes through it.
  ASSERT_EQ(run({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                 R"({ "name": "effect_input.shelving_eq" })", "Spa:String:JSON"},
                &out),
            0)
      << out;
  ASSERT_TRUE(poll_until(
      [&] {
        return run({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, &out) == 0 &&
               out.find("effect_input.shelving_eq") != std::string::npos;
      },
      kStartLimit))
      << out;
  // Its own output still goes on to the device, not back into itself.
  ASSERT_TRUE(poll_until(
      [&] {
        if (run({"pw-link", "-l"}, &out) != 0) return false;
        const auto links = links_of(out);
        const auto it = links.find("effect_output.shelving_eq:output_FL");
        return it != links.end() && it->second == std::vector<std::string>{"test_sink:playback_FL"};
      },
      kStartLimit))
      << out;
  const WavData second = quanta_signal(12, 8);
  ASSERT_TRUE(write_float_wav(path("second.wav").string(), second));
  const WavData changed =
      play_and_record("second.wav", "", "effect_output.shelving_eq", {}, "second.rec.wav");
  if (HasFailure()) return;
  expect_module_output(changed, second, live, std::string(GetParam().what) + ", set live");
  if (HasFailure()) return;

  // One control changed while a file plays: the blocks before the change have the old value, those
  // from the change on the new one, on the same histories. The change is made once the recording
  // holds 8 quanta of the signal, well before its end.
  const WavData third = quanta_signal(96, 10);
  ASSERT_TRUE(write_float_wav(path("third.wav").string(), third));
  Controls after = live;
  after.high_gain = -5.0f;
  const WavData switched = play_and_record(
      "third.wav", "", "effect_output.shelving_eq", {}, "third.rec.wav",
      [&](const fs::path& recording) {
        if (!poll_until([&] { return frames_from_signal(read_file(recording)) >= 8 * kQuantum; },
                        kStartLimit)) {
          ADD_FAILURE() << "the signal did not reach the recording";
          return;
        }
        std::string said;
        EXPECT_EQ(run({"pw-cli", "set-param", "effect_input.shelving_eq", "Props",
                       "{ params = [ \"eq:HighGain\" " + number(after.high_gain) + " ] }"},
                      &said),
                  0)
            << said;
      });
  if (HasFailure()) return;
  const size_t block = expect_one_change(switched, third, live, after,
                                         std::string(GetParam().what) + ", set while playing");
  RecordProperty("change_block", static_cast<int>(block));
  EXPECT_GE(block, 8u);
  EXPECT_LT(block, 96u);
}

INSTANTIATE_TEST_SUITE_P(Configs, FilterChain,
                         ::testing::Values(FilterChainCase{"shelving-eq-lv2.conf", "LV2"},
                                           FilterChainCase{"shelving-eq-ladspa.conf", "LADSPA"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// jalv runs the stereo LV2 plug-in as a JACK client on the same kind of session, through
// PipeWire's JACK library: two controls given on its command line, two set from its console.
TEST_F(PipeWireSession, JalvThroughPwJackGivesTheModulesOutput) {
  REQUIRE_TOOL("jalv", "jalv");
  REQUIRE_TOOL("pw-jack", "pipewire-jack");
  start_session();
  if (HasFatalFailure()) return;
  const Controls c{160.0f, 7.5f, 6000.0f, -11.0f};
  // jalv (1.6.6) makes its state folder as /tmp/jalv-XXXXXX whatever TMPDIR says: it runs in a
  // mount namespace of its own whose /tmp is a folder of the test's, and the real /tmp is
  // checked to have got nothing.
  // The test's own folder, when it lies under /tmp, is bound back into that /tmp at its path.
  const fs::path private_tmp = path("jalv-tmp");
  const std::string folder = dir_.string();
  const std::string under_tmp = folder.rfind("/tmp/", 0) == 0 ? folder.substr(5) : "";
  fs::create_directories(private_tmp / under_tmp);
  std::vector<std::string> own_tmp = {"unshare", "--mount"};
  if (geteuid() != 0) own_tmp.push_back("--map-root-user");
  for (const char* word : {"sh", "-c",
                           "private=$0 folder=$1; shift; "
                           "if [ -n \"$folder\" ]; then mount --bind \"/tmp/$folder\" "
                           "\"$private/$folder\" || exit; fi; "
                           "mount --rbind \"$private\" /tmp && exec \"$@\""})
    own_tmp.push_back(word);
  own_tmp.push_back(private_tmp.string());
  own_tmp.push_back(under_tmp);
  {
    std::vector<std::string> probe = own_tmp;
    probe.push_back("true");
    std::string said;
    if (run(probe, &said) != 0) GTEST_SKIP() << "cannot give jalv a /tmp of its own: " << said;
  }
  const auto jalv_folders = [] {
    std::set<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/tmp", error)) {
      if (entry.path().filename().string().rfind("jalv-", 0) == 0) found.insert(entry.path());
    }
    return found;
  };
  const std::set<fs::path> before = jalv_folders();
  std::vector<std::string> jalv_argv = own_tmp;
  for (const std::string& word :
       {std::string("pw-jack"), std::string("stdbuf"), std::string("-oL"), std::string("jalv"),
        std::string("-x"), std::string("-n"), std::string("shelving_eq_jalv"), std::string("-c"),
        "LowFreq=" + number(c.low_freq), std::string("-c"), "HighFreq=" + number(c.high_freq),
        std::string(kStereoUri)})
    jalv_argv.push_back(word);
  Child& jalv = start("jalv", jalv_argv, true);
  const std::vector<std::string> ports = {"shelving_eq_jalv:in_l", "shelving_eq_jalv:in_r",
                                          "shelving_eq_jalv:out_l", "shelving_eq_jalv:out_r"};
  std::string out;
  ASSERT_TRUE(poll_until(
      [&] {
        if (!jalv.running() || run({"pw-link", "-o", "-i"}, &out) != 0) return false;
        for (const auto& p : ports) {
          if (out.find(p) == std::string::npos) return false;
        }
        return true;
      },
      kStartLimit))
      << "jalv's ports did not appear: " << jalv.log() << "\n"
      << out;
  // Each set is echoed once jalv has queued it for the plug-in, which takes the queue before the
  // block of the next cycle: the first cycle with audio already has it.
  ASSERT_TRUE(jalv.send("set LowGain " + number(c.low_gain) + "\nset HighGain " +
                        number(c.high_gain) + "\n"));
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string log = jalv.log();
        return log.find("LowGain = " + std::to_string(c.low_gain)) != std::string::npos &&
               log.find("HighGain = " + std::to_string(c.high_gain)) != std::string::npos;
      },
      kStartLimit))
      << jalv.log();

  const WavData input = quanta_signal(36, 9);
  ASSERT_TRUE(write_float_wav(path("in.wav").string(), input));
  // WirePlumber links streams, not a JACK client's ports: jalv takes what the null sink plays
  // (its monitor) and gives pw-record its output, both linked before anything is played.
  ASSERT_TRUE(link({{"test_sink:monitor_FL", "shelving_eq_jalv:in_l"},
                    {"test_sink:monitor_FR", "shelving_eq_jalv:in_r"}}));
  const WavData recorded = play_and_record("in.wav", "test_sink", "0",
                                           {{"shelving_eq_jalv:out_l", "pw-record:input_FL"},
                                            {"shelving_eq_jalv:out_r", "pw-record:input_FR"}},
                                           "jalv.rec.wav");
  if (HasFailure()) return;
  expect_module_output(recorded, input, c, "jalv");

  jalv.stop();
  EXPECT_EQ(jalv_folders(), before) << "jalv wrote into the real /tmp";
}

}  // namespace
