// Frames per second of LV2 plug-ins side by side, each set up by its controls' symbols and run as
// a host runs it: found and instantiated through lilv, with the features equalisers ask for
// (URID map, the block-length options), its controls at their defaults but for the ones named,
// its audio ports on buffers of one block (non-silent noise in), its atom ports on empty
// sequences. Every plug-in is timed at every block length in each round, the plug-ins in a
// rotated order, so that a shared machine's drift touches them alike; the figures are medians
// over the rounds, and a plug-in's ratio to the first one listed with as many channels is the
// median of the ratios taken within each round.
//
//   shelving_eq_lv2_peers [--rounds N] [--seconds S] [--rate HZ] [--blocks 64,512,4096]
//                         NAME URI SETTINGS [NAME URI SETTINGS ...]
//
// SETTINGS is symbol=value,symbol=value (or - for none). The bundles are found through LV2_PATH.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// --- URIDs
// ----------------------------------------------------------------------------------------

struct UridMap {
  // Holds the URID given to each URI. An entry here is matched by one in uris, so the two must
  // grow together.
  std::map<std::string, LV2_URID> ids;
  // The reverse lookup: URID u sits at index u - 1, because 0 is kept to mean no URID.
  std::vector<std::string> uris;

  // try_emplace offers the next free number but leaves an existing entry untouched, so asking
  // again for a URI returns its first number. The first URI gets 1, the second 2, and the first
  // asked for again still gets 1.
  LV2_URID map(const char* uri) {
    auto [it, added] = ids.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
    if (added) uris.emplace_back(uri);
    return it->second;
  }
};

// C callback for the URID map feature. The handle is the UridMap pointer that Runner's constructor
// stored in map_.
LV2_URID map_uri(LV2_URID_Map_Handle handle, const char* uri) {
  return static_cast<UridMap*>(handle)->map(uri);
}

// The range check turns 0 and numbers not yet handed out into null. URID 1 reads uris[0].
const char* unmap_uri(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
  const auto* m = static_cast<UridMap*>(handle);
  return urid >= 1 && urid <= m->uris.size() ? m->uris[urid - 1].c_str() : nullptr;
}

// --- One plug-in instance
// ---------------------------------------------------------------------------

constexpr uint32_t kAtomBytes = 65536;  // fil4 asks for 16 KiB

// One symbol=value pair. The value goes to the control port as given, without being held to the
// port's range.
struct Setting {
  std::string symbol;
  float value;
};

struct PeerSetup {
  std::string name;
  std::string uri;
  std::vector<Setting> settings;
};

// One plug-in with the buffers its ports are connected to. Construct it, check error(), then call
// set_block() before measure() and output_level(). The plug-in is given addresses of this object's
// own members, which is why it cannot be copied and why main keeps it behind a unique_ptr.
class Runner {
 public:
  // Failures are not thrown: the constructor records a message in error_ and returns early,
  // leaving instance_ null unless instantiation succeeded. The urids table is shared between
  // runners and must outlive them.
  Runner(LilvWorld* world, const PeerSetup& setup, double rate, uint32_t max_block, UridMap* urids)
      : setup_(setup), urids_(urids) {
    LilvNode* uri = lilv_new_uri(world, setup.uri.c_str());
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    // The plug-in belongs to the world, so it is not freed here and the world must outlive the
    // runner.
    plugin_ = lilv_plugins_get_by_uri(plugins, uri);
    lilv_node_free(uri);
    if (plugin_ == nullptr) {
      error_ = "not found (is its package installed, LV2_PATH set?)";
      return;
    }
    if (!supports_required_features(world)) return;

    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* cv = lilv_new_uri(world, LV2_CORE__CVPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* optional = lilv_new_uri(world, LV2_CORE__connectionOptional);
    const uint32_t count = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> defaults(count, 0.0f);
    // The two nulls skip the minima and maxima. A port without a default comes back as NaN, which
    // the loop below replaces with 0.
    lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
    // These three vectors are indexed by port number and get their full length here. controls_
    // must not be resized later, since the plug-in keeps addresses into it.
    controls_.assign(count, 0.0f);
    atoms_.resize(count);
    port_kinds_.assign(count, kUnconnected);
    for (uint32_t i = 0; i < count; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
      const bool is_input = lilv_port_is_a(plugin_, port, input);
      // CV ports carry one value per frame as audio ports do, so they get the same buffers and
      // count towards the channels.
      if (lilv_port_is_a(plugin_, port, audio) || lilv_port_is_a(plugin_, port, cv)) {
        port_kinds_[i] = is_input ? kAudioIn : kAudioOut;
      } else if (lilv_port_is_a(plugin_, port, control)) {
        port_kinds_[i] = kControl;
        controls_[i] = is_input && !std::isnan(defaults[i]) ? defaults[i] : 0.0f;
      } else if (lilv_port_is_a(plugin_, port, atom)) {
        port_kinds_[i] = is_input ? kAtomIn : kAtomOut;
        // The element is a 64-bit word, so 65536 / 8 = 8192 of them give kAtomBytes bytes.
        atoms_[i].assign(kAtomBytes / 8, 0);
      } else if (!lilv_port_has_property(plugin_, port, optional)) {
        // The loop does not return here, so that the nodes are freed below before error_ is
        // checked. An optional port of another kind raises no error; it stays kUnconnected and is
        // later connected to null.
        error_ = "has a port of a kind this runner cannot feed";
      }
    }
    for (LilvNode* node : {audio, cv, control, atom, input, optional}) lilv_node_free(node);
    if (!error_.empty()) return;

    for (const Setting& s : setup.settings) {
      LilvNode* symbol = lilv_new_string(world, s.symbol.c_str());
      const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, symbol);
      lilv_node_free(symbol);
      // The null test has to come first, because the port's index is used to look up its kind.
      if (port == nullptr || port_kinds_[lilv_port_get_index(plugin_, port)] != kControl) {
        error_ = "has no control port '" + s.symbol + "'";
        return;
      }
      controls_[lilv_port_get_index(plugin_, port)] = s.value;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (port_kinds_[i] == kAudioIn) ++inputs_;
      if (port_kinds_[i] == kAudioOut) ++outputs_;
    }
    // The table compares mono with mono and stereo with stereo, so inputs and outputs must match:
    // 2 in and 2 out passes, while 4 in and 2 out, as with a side chain, is refused.
    if (inputs_ == 0 || inputs_ != outputs_ || inputs_ > 2) {
      error_ = "has no 1 or 2 audio inputs and as many outputs";
      return;
    }

    // What a host announces: the rate and the block lengths it will run.
    rate_ = static_cast<float>(rate);
    // The options below hold pointers to rate_, max_block_ and their neighbours, so these must be
    // set before the plug-in is instantiated and reads them.
    max_block_ = static_cast<int32_t>(max_block);
    const LV2_URID int_type = urids_->map(LV2_ATOM__Int);
    const LV2_URID float_type = urids_->map(LV2_ATOM__Float);
    // The nominal length is announced as the maximum. The all-zero entry ends the list, so new
    // options go before it.
    options_ = {
        {LV2_OPTIONS_INSTANCE, 0, urids_->map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t),
         int_type, &min_block_},
        {LV2_OPTIONS_INSTANCE, 0, urids_->map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
         int_type, &max_block_},
        {LV2_OPTIONS_INSTANCE, 0, urids_->map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t),
         int_type, &max_block_},
        {LV2_OPTIONS_INSTANCE, 0, urids_->map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t),
         int_type, &sequence_size_},
        {LV2_OPTIONS_INSTANCE, 0, urids_->map("http://lv2plug.in/ns/ext/parameters#sampleRate"),
         sizeof(float), float_type, &rate_},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    map_ = {urids_, map_uri};
    unmap_ = {urids_, unmap_uri};
    // The list is filled completely before pointers to its elements are taken; adding to it
    // afterwards could move the elements and leave features_ dangling. A feature added here must
    // also be accepted in supports_required_features().
    features_store_ = {
        {LV2_URID__map, &map_},
        {LV2_URID__unmap, &unmap_},
        {LV2_OPTIONS__options, options_.data()},
        {LV2_BUF_SIZE__boundedBlockLength, nullptr},
    };
    for (LV2_Feature& f : features_store_) features_.push_back(&f);
    // LV2 expects the feature array to end with a null pointer.
    features_.push_back(nullptr);

    instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
    if (instance_ == nullptr) {
      error_ = "refused to instantiate";
      return;
    }
    sequence_type_ = urids_->map(LV2_ATOM__Sequence);
    chunk_type_ = urids_->map(LV2_ATOM__Chunk);
    // Audio ports are left out here because their buffers do not exist until set_block() makes and
    // connects them.
    for (uint32_t i = 0; i < count; ++i) {
      if (port_kinds_[i] == kControl) {
        lilv_instance_connect_port(instance_, i, &controls_[i]);
      } else if (port_kinds_[i] == kAtomIn || port_kinds_[i] == kAtomOut) {
        lilv_instance_connect_port(instance_, i, atoms_[i].data());
      } else if (port_kinds_[i] == kUnconnected) {
        lilv_instance_connect_port(instance_, i, nullptr);
      }
    }
    lilv_instance_activate(instance_);
  }

  ~Runner() {
    // instance_ is null when the constructor gave up early. Otherwise deactivation has to come
    // before the instance is freed.
    if (instance_ != nullptr) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // An empty string means the runner is usable; main checks this before anything else.
  const std::string& error() const { return error_; }
  const PeerSetup& setup() const { return setup_; }
  uint32_t channels() const { return inputs_; }

  // Audio buffers of one block: the inputs hold noise (a different stretch per channel).
  void set_block(uint32_t frames) {
    frames_ = frames;
    in_.assign(inputs_, std::vector<float>(frames));
    out_.assign(outputs_, std::vector<float>(frames, 0.0f));
    // The seed restarts at every call, so runners with the same channel count get identical noise.
    // It runs on from one plane to the next, which makes the channels differ.
    uint32_t seed = 12345;
    for (auto& plane : in_) {
      for (float& v : plane) {
        seed = seed * 1664525u + 1013904223u;
        // The signed 32-bit value is multiplied by 2^-32: -2^31 becomes -0.5, and 2^30 becomes
        // 0.25.
        v = std::ldexp(static_cast<float>(static_cast<int32_t>(seed)), -32);  // half of full scale
      }
    }
    // The buffers may have moved in the assignments above, so the audio ports are connected again
    // at each call. a and b count inputs and outputs separately, in port order.
    uint32_t a = 0, b = 0;
    for (uint32_t i = 0; i < port_kinds_.size(); ++i) {
      if (port_kinds_[i] == kAudioIn) lilv_instance_connect_port(instance_, i, in_[a++].data());
      if (port_kinds_[i] == kAudioOut) lilv_instance_connect_port(instance_, i, out_[b++].data());
    }
  }

  // Runs blocks for at least `seconds`; frames per second.
  double measure(double seconds) {
    // The clock is read once per batch, which keeps its cost small beside short blocks: 64 frames
    // give 512 blocks, 4096 give 8, and anything above 32768 gives 1. frames_ is the divisor, so
    // set_block() must come first.
    const uint64_t batch = std::max<uint64_t>(1, 32768 / frames_);
    uint64_t blocks = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (uint64_t b = 0; b < batch; ++b) run_block();
      blocks += batch;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // The last batch usually ends after the requested time. Its frames and its time are both
    // counted, so the overshoot does not bias the rate.
    return static_cast<double>(blocks * frames_) / elapsed;
  }

  // A sample of the output, so that the work cannot be skipped and silence would show.
  double output_level() const {
    // Gives the mean square over all channels of the last block run; earlier blocks have been
    // overwritten.
    double sum = 0;
    for (const auto& plane : out_) {
      for (float v : plane) sum += static_cast<double>(v) * v;
    }
    return sum / static_cast<double>(out_.size() * frames_);
  }

 private:
  enum PortKind { kUnconnected, kAudioIn, kAudioOut, kControl, kAtomIn, kAtomOut };

  // Compares the plug-in's required features with the four the constructor offers. The loop runs
  // to its end, so with several unsupported features error_ names the last one. plugin_ must
  // already be set.
  bool supports_required_features(LilvWorld*) {
    LilvNodes* required = lilv_plugin_get_required_features(plugin_);
    bool ok = true;
    LILV_FOREACH(nodes, it, required) {
      const char* uri = lilv_node_as_uri(lilv_nodes_get(required, it));
      if (std::strcmp(uri, LV2_URID__map) != 0 && std::strcmp(uri, LV2_URID__unmap) != 0 &&
          std::strcmp(uri, LV2_OPTIONS__options) != 0 &&
          std::strcmp(uri, LV2_BUF_SIZE__boundedBlockLength) != 0) {
        error_ = std::string("requires ") + uri;
        ok = false;
      }
    }
    lilv_nodes_free(required);
    return ok;
  }

  void run_block() {
    // As a host does before each run: an empty input sequence, the output's whole capacity.
    for (uint32_t i = 0; i < port_kinds_.size(); ++i) {
      if (port_kinds_[i] == kAtomIn) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
        // The size excludes the atom header itself. A sequence holding only its body header
        // contains no events.
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->atom.type = sequence_type_;
        seq->body.unit = 0;
        seq->body.pad = 0;
      } else if (port_kinds_[i] == kAtomOut) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
        // The plug-in replaces this header with what it wrote, so the capacity has to be restored
        // before the next run: 65536 - 8 = 65528 bytes.
        seq->atom.size = kAtomBytes - sizeof(LV2_Atom);
        seq->atom.type = chunk_type_;
      }
    }
    lilv_instance_run(instance_, frames_);
  }

  PeerSetup setup_;
  UridMap* urids_;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  std::string error_;
  std::vector<PortKind> port_kinds_;
  std::vector<float> controls_;
  std::vector<std::vector<uint64_t>> atoms_;  // 8-byte aligned, as atoms must be
  std::vector<std::vector<float>> in_, out_;
  uint32_t inputs_ = 0, outputs_ = 0, frames_ = 0;
  float rate_ = 0;
  // options_ points at these members, so they have to live as long as the instance.
  int32_t min_block_ = 1, max_block_ = 0, sequence_size_ = kAtomBytes;
  LV2_URID sequence_type_ = 0, chunk_type_ = 0;
  std::vector<LV2_Options_Option> options_;
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
  std::vector<LV2_Feature> features_store_;
  std::vector<const LV2_Feature*> features_;
};

// --- The command line and the table --------------------------------------------------------------

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "lv2_peers: %s\nusage: shelving_eq_lv2_peers [--rounds N] [--seconds S] "
               "[--rate HZ] [--blocks 64,512,4096] NAME URI SETTINGS...\n",
               message);
  std::exit(2);
}

// Turns "a=1.5,b=-3" into two settings. A malformed item ends the program through usage() instead
// of being skipped.
std::vector<Setting> parse_settings(const std::string& text) {
  std::vector<Setting> settings;
  if (text == "-") return settings;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) usage(("a setting is symbol=value: " + item).c_str());
    char* end = nullptr;
    const float value = std::strtof(item.c_str() + eq + 1, &end);
    // The first test catches an item with no number, such as "gain=", and the second catches
    // trailing text, such as "gain=3dB".
    if (end == item.c_str() + eq + 1 || *end != '\0') usage(("not a number: " + item).c_str());
    settings.push_back({item.substr(0, eq), value});
  }
  return settings;
}

// Takes a copy, so sorting leaves the caller's values in round order, which the per-round ratios
// rely on. An even count averages the middle two: 1, 2, 4, 10 gives 3. The input must not be
// empty; main ensures this by requiring at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 0.25;
  double rate = 48000;
  std::vector<uint32_t> blocks = {64, 512, 4096};
  std::vector<PeerSetup> setups;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rate" && has_value) {
      rate = std::atof(argv[++i]);
    } else if (arg == "--blocks" && has_value) {
      blocks.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ','))
        blocks.push_back(static_cast<uint32_t>(std::stoul(item)));
    } else if (i + 2 < argc) {
      setups.push_back({argv[i], argv[i + 1], parse_settings(argv[i + 2])});
      // Skips URI and SETTINGS; the loop's own increment then passes NAME.
      i += 2;
    } else {
      usage(("what is " + arg + "?").c_str());
    }
  }
  // The comparisons are negated so that NaN from atof is refused too. A round count that is not a
  // number becomes 0 and is refused as well.
  if (setups.empty() || blocks.empty() || rounds < 1 || !(seconds > 0) || !(rate > 0))
    usage("nothing to run");

  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  UridMap urids;
  // Each runner is instantiated once and used for all block lengths, so it has to be told the
  // largest.
  const uint32_t max_block = *std::max_element(blocks.begin(), blocks.end());
  std::vector<std::unique_ptr<Runner>> runners;
  for (const PeerSetup& setup : setups) {
    auto runner = std::make_unique<Runner>(world, setup, rate, max_block, &urids);
    if (!runner->error().empty()) {
      std::fprintf(stderr, "lv2_peers: %s (%s) %s\n", setup.name.c_str(), setup.uri.c_str(),
                   runner->error().c_str());
      return 1;
    }
    runners.push_back(std::move(runner));
  }

  // fps[block][plugin][round]
  const size_t n = runners.size();
  // Sized in advance, because the rotated order does not fill the plug-in index in sequence.
  std::vector<std::vector<std::vector<double>>> fps(
      blocks.size(),
      std::vector<std::vector<double>>(n, std::vector<double>(static_cast<size_t>(rounds))));
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (auto& r : runners) {
      r->set_block(blocks[b]);
      r->measure(seconds / 4);  // warm: caches, the design of the controls set
      // Written as a negation so that a NaN level stops the run as silence does.
      if (!(r->output_level() > 0)) {
        std::fprintf(stderr, "lv2_peers: %s gives silence\n", r->setup().name.c_str());
        return 1;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < n; ++k) {
        // With three plug-ins, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so no plug-in always
        // goes first.
        const size_t p = (k + static_cast<size_t>(round)) % n;
        fps[b][p][static_cast<size_t>(round)] = runners[p]->measure(seconds);
      }
    }
  }

  std::printf(
      "| block | ch | plug-in | M frames/s (median) | range | ours ÷ it (median, range) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (uint32_t channels : {1u, 2u}) {
      // n stands for "none yet". The first plug-in listed with this channel count becomes the
      // reference for its group.
      size_t reference = n;
      for (size_t p = 0; p < n; ++p) {
        if (runners[p]->channels() != channels) continue;
        if (reference == n) reference = p;
        const auto& v = fps[b][p];
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // Each ratio divides the reference's speed by this plug-in's from the same round: 20
        // against 10 M frames/s gives 2.00, so above 1 the reference is faster.
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round)
          ratios.push_back(fps[b][reference][static_cast<size_t>(round)] /
                           v[static_cast<size_t>(round)]);
        const auto [rlo, rhi] = std::minmax_element(ratios.begin(), ratios.end());
        // Stays empty for the reference, whose ratio to itself would say nothing.
        char ratio[64] = "";
        if (p != reference)
          std::snprintf(ratio, sizeof ratio, "%.2f (%.2f–%.2f)", median(ratios), *rlo, *rhi);
        std::printf("| %u | %u | %s | %.1f | %.1f–%.1f | %s |\n", blocks[b], channels,
                    runners[p]->setup().name.c_str(), median(v) / 1e6, *lo / 1e6, *hi / 1e6, ratio);
      }
    }
  }
  std::fflush(stdout);
  // The instances have to be freed while the world that holds their plug-in data still exists.
  runners.clear();
  lilv_world_free(world);
  return 0;
}
