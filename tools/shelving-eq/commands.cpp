/*
 * Carries out the tool's commands against a loaded module: filtering a file, measuring a response,
 * listing the module's interfaces, and a demo that chains the first two. A filtered file passes
 * from a SoundReader through an Equaliser to a SoundWriter, in a fixed set of chunks that
 * circulate between three threads. The writer is committed only once the whole stream has gone
 * through without an exception. The values that come back from applying the settings, rather than
 * the settings asked for, feed the notes, the summaries and the designed gains. Results go to out,
 * notes and warnings to err, and requests that cannot be met are thrown as ToolError.
 */
#include "tools/shelving-eq/commands.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tools/shelving-eq/hand_off.h"
#include "tools/shelving-eq/plot.h"
#include "tools/shelving-eq/response.h"
#include "tools/shelving-eq/signals.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

namespace {

// Frames per file read and write; the module still gets host-sized spans of them.
constexpr size_t kChunkFrames = 65536;
// One being read, one filtered, one written, and one spare so that no stage waits for another
// to hand a chunk back.
constexpr size_t kChunksInFlight = 4;
// run_demo's first message spells this rate out as text, so the two change together; the sweep up
// to 20 kHz also needs it to stay above 40000.
constexpr int32_t kDemoRateHz = 44100;

// The pattern must take exactly one double and may carry text around it: "%g Hz" with 1000 gives
// "1000 Hz". Results are cut at 63 characters.
std::string format_number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Every count but 1 reads as stereo, which holds because process_file has already refused anything
// other than one or two channels.
std::string channels_name(int channels) { return channels == 1 ? "mono" : "stereo"; }

// Points into kParameters, so the caller owns nothing; null for a name the table lacks, which
// run_info takes to mean a parameter without a known unit.
const Parameter* parameter_named(const std::string& name) {
  for (const Parameter& parameter : kParameters)
    if (name == parameter.name) return &parameter;
  return nullptr;
}

// Applies the settings to a short-lived instance just to learn what they become at this rate. The
// driver is declared first so that it outlives the instance made from it.
ParameterValues settled_values(const Module& module, int32_t rate_hz, const Settings& settings,
                               std::vector<Clamp>* clamps) {
  Driver driver(module, rate_hz);
  Instance instance(driver);
  return apply_settings(instance, settings, clamps);
}

void print_notes(const std::vector<std::string>& notes, std::ostream& err) {
  for (const std::string& note : notes) err << "shelving-eq: " << note << "\n";
}

// WAV and its extended forms count as one container here.
int container_family(int major) {
  // Without this, a WAVEX or RF64 file written under a .wav name would draw the note about a
  // misleading extension.
  return major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ? SF_FORMAT_WAV : major;
}

void print_clamps(const std::vector<Clamp>& clamps, std::ostream& err) {
  for (const Clamp& clamp : clamps) err << "shelving-eq: " << describe_clamp(clamp) << "\n";
}

// Reads, filters and writes the whole stream on three threads, a chunk at a time, so that the
// file I/O overlaps the module's work. The module is called from this thread only, one call at a
// time, as its contract asks; so is chunk_done, with the frames filtered so far. Returns the
// frames filtered. Rethrows the first failure of any thread, once all have stopped.
int64_t filter_stream(SoundReader& reader, Equaliser& equaliser, SoundWriter& writer,
                      const std::function<void(int64_t)>& chunk_done) {
  // Settled once for the whole stream: the buffer allocated, the read call and the run call must
  // all follow the same choice.
  const Resolution resolution = equaliser.resolution();
  // Only one of the two input buffers is sized, by resolution; words takes the filtered output in
  // either case.
  struct Chunk {
    std::vector<int16_t> pcm16;    // 16-bit input
    std::vector<int32_t> samples;  // 24-bit input
    std::vector<int32_t> words;
    // How much of the buffers is valid. They keep their full size, so a short read, such as the
    // last one, shows only here.
    size_t frames = 0;
  };
  // Channels are interleaved, so a stereo chunk holds 65536 * 2 = 131072 words.
  const size_t chunk_words = kChunkFrames * static_cast<size_t>(reader.format().channels);
  // Owns the buffers while the queues pass bare pointers to them. It must not be resized after the
  // first push, and must outlive both threads, which the joins below ensure.
  std::vector<Chunk> chunks(kChunksInFlight);
  // The chunks go round in a ring: the reader takes from empty and pushes to filled, this thread
  // moves them on to filtered, and the writer returns them to empty. Whoever popped a chunk has it
  // to itself until pushing it on.
  HandOff<Chunk> empty, filled, filtered;
  for (Chunk& chunk : chunks) {
    if (resolution == Resolution::k16Bit)
      chunk.pcm16.resize(chunk_words);
    else
      chunk.samples.resize(chunk_words);
    chunk.words.resize(chunk_words);
    // Every chunk starts out empty. No more are ever made, so memory use does not grow with the
    // length of the file.
    empty.push(&chunk);
  }

  // Guards failure, since the reader, the writer and this thread can all fail at the same moment.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  // Keeps the first error and drops later ones, then aborts all three queues, so that each stage
  // is released whichever queue it is waiting on.
  auto fail = [&](std::exception_ptr error) {
    {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = error;
    }
    empty.abort();
    filled.abort();
    filtered.abort();
  };
  auto read_chunks = [&] {
    try {
      while (Chunk* chunk = empty.pop()) {
        chunk->frames = resolution == Resolution::k16Bit
                            ? reader.read_pcm16(chunk->pcm16.data(), kChunkFrames)
                            : reader.read(chunk->samples.data(), kChunkFrames);
        // No frames means the end of the input. The chunk in hand is not returned to empty, as the
        // reader was the only one to take from there.
        if (chunk->frames == 0) break;
        filled.push(chunk);
      }
      // Tells the filtering loop that no more chunks will come; without it that loop would have no
      // end to see after the last one.
      filled.close();
    } catch (...) {
      // An exception that left a thread's function would end the whole program, so it is handed to
      // fail and rethrown on the calling thread.
      fail(std::current_exception());
    }
  };
  // Goes on until filtered is closed or aborted. Chunks returned after the reader has stopped
  // simply stay in empty, which is why that queue needs no close.
  auto write_chunks = [&] {
    try {
      while (Chunk* chunk = filtered.pop()) {
        writer.write(chunk->words.data(), chunk->frames);
        empty.push(chunk);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };

  int64_t done = 0;
  // Declared outside the try so that they can be joined after a failure. If starting the second
  // thread throws, the first is already running and must be released and joined, because
  // destroying a joinable thread terminates the program.
  std::thread reading;
  std::thread writing;
  try {
    reading = std::thread(read_chunks);
    writing = std::thread(write_chunks);
    while (Chunk* chunk = filled.pop()) {
      if (resolution == Resolution::k16Bit)
        equaliser.run_pcm16(chunk->pcm16.data(), chunk->frames, chunk->words.data());
      else
        equaliser.run(chunk->samples.data(), chunk->frames, chunk->words.data());
      done += static_cast<int64_t>(chunk->frames);
      // Comes before the push because the chunk belongs to the writer afterwards. The count is
      // therefore of frames filtered, which may not be written yet. An exception from the callback
      // stops the stream like any other failure.
      chunk_done(done);
      filtered.push(chunk);
    }
    // Lets the writer finish what is queued and leave its loop; the join below depends on it.
    filtered.close();
  } catch (...) {
    fail(std::current_exception());
  }
  // Not joinable if the thread was never started.
  if (reading.joinable()) reading.join();
  if (writing.joinable()) writing.join();
  // Read without the mutex, as both threads have ended by now.
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace

// The first source that applies wins: the path given, the environment variable, the module
// installed with the executable, then the build's own path. Only the installed one is tested for
// existence here; the others are returned as they are, leaving a wrong path to show when it is
// used.
std::string resolve_module_path(const std::string& given) {
  // Absolute, so that the loader does not search its library path for a bare file name.
  if (!given.empty()) return fs::absolute(given).lexically_normal().string();
  // A variable set to nothing counts as not set.
  if (const char* variable = std::getenv("SHELVING_EQ_MODULE"); variable && *variable)
    return variable;
  std::error_code error;
  // The link names the running executable itself, however it was started. Where it cannot be read,
  // the search falls through to the build's path.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Joined to the executable's own directory, so the working directory plays no part.
    const fs::path installed = executable.parent_path() / SHELVING_EQ_INSTALLED_MODULE;
    if (fs::exists(installed, error)) return installed.lexically_normal().string();
  }
  return SHELVING_EQ_BUILT_MODULE;
}

// The channel count, the output name, the format and the settings are all dealt with before the
// SoundWriter is made, so a request refused on any of them never gets as far as an output.
ProcessReport process_file(const Module& module, const ProcessOptions& options) {
  SoundReader reader(options.in);
  ProcessReport report;
  report.in_format = reader.format();
  // The length the reader states, used for the progress; the count of frames really filtered
  // replaces it at the end.
  report.frames = reader.frames();
  const int channels = reader.format().channels;
  if (channels < 1 || channels > 2)
    throw ToolError(options.in + " has " + std::to_string(channels) +
                    " channels; only mono and stereo files can be filtered");
  if (options.out == options.in || same_file(options.in, options.out))
    throw ToolError("OUT is the same file as IN (" + options.out + "); choose another name");

  // Only the format field can change below, so the output keeps the input's rate and channel
  // count.
  report.out_format = report.in_format;
  if (!options.format.empty())
    report.out_format.format = resolve_format(options.format, report.in_format.format);

  // Input that fits 16 bits goes through one instance as it is; wider input is split in two.
  const Resolution resolution = reader.fits_16_bits() ? Resolution::k16Bit : Resolution::k24Bit;
  Equaliser equaliser(module, reader.format().rate_hz, channels, options.block_words, resolution);
  report.values = equaliser.configure(options.settings, &report.clamps);

  SoundWriter writer(options.out, report.out_format);
  // An unset callback counts as false. Otherwise the stated length decides: with a minimum of 5
  // seconds at 48000 Hz, progress shows from 240000 frames on.
  const bool show_progress =
      options.progress &&
      static_cast<double>(report.frames) >= options.progress_min_seconds * reader.format().rate_hz;

  const auto progress = [&](int64_t done) {
    // With a minimum of 0 seconds, a file that states no frames still passes the test above, and
    // the division needs this one.
    if (show_progress && report.frames > 0)
      options.progress(static_cast<double>(done) / static_cast<double>(report.frames));
  };
  const int64_t done = filter_stream(reader, equaliser, writer, progress);
  // Not reached if any of the three threads failed, because filter_stream rethrows.
  writer.commit();
  report.frames = done;
  report.clipped = writer.clipped();
  report.samples = writer.samples();
  report.clips_in_file = writer.clips_in_file();
  report.input_over_full_scale = reader.over_full_scale();
  return report;
}

void print_process_report(const ProcessOptions& options, const ProcessReport& report,
                          std::ostream& out, std::ostream& err) {
  print_clamps(report.clamps, err);
  print_notes(design_notes(report.values, report.in_format.rate_hz), err);
  // Zero for an extension that is not known, in which case there is nothing to compare and no
  // note.
  const int named = format_for_extension(options.out);
  // The mask keeps the container and drops the sample encoding, so a 16-bit and a 24-bit WAV
  // compare as equal.
  const int written = report.out_format.format & SF_FORMAT_TYPEMASK;
  if (options.format.empty() && named != 0 && container_family(named) != container_family(written))
    err << "shelving-eq: " << options.out << " holds " << describe_format(report.out_format.format)
        << ", IN's format, whatever its name says; --format sets another\n";
  if (report.input_over_full_scale > 0)
    err << "shelving-eq: " << report.input_over_full_scale << " input samples beyond full scale "
        << "were limited to it\n";
  if (report.clipped > 0) {
    // Three significant digits keep small shares visible: 5 of 1000000 samples prints as 0.0005%.
    const double percent = 100.0 * static_cast<double>(report.clipped) /
                           static_cast<double>(std::max<uint64_t>(report.samples, 1));
    err << "shelving-eq: " << report.clipped << " of " << report.samples << " output samples "
        << (report.clips_in_file ? "clipped" : "exceed full scale (kept: floating-point output)")
        << " (" << format_number("%.3g", percent) << "%)\n";
  }
  const double seconds =
      static_cast<double>(report.frames) / static_cast<double>(report.in_format.rate_hz);
  out << "Wrote " << options.out << ": " << format_number("%.2f", seconds) << " s "
      << channels_name(report.out_format.channels) << " at " << report.out_format.rate_hz << " Hz, "
      << describe_format(report.out_format.format) << "; " << describe_values(report.values) << "; "
      << (report.clipped == 0 ? "no samples clipped" : std::to_string(report.clipped) + " clipped")
      << "\n";
}

void run_response(const Module& module, const ResponseOptions& options, std::ostream& out,
                  std::ostream& err) {
  // Tested before anything is measured or written, so that a bad plot name does not leave a
  // finished CSV behind it.
  if (!options.plot.empty() && !plot_extension_supported(options.plot))
    throw ToolError("--plot " + options.plot + ": the name must end in .png or .svg");
  std::vector<Clamp> clamps;
  const ParameterValues values = settled_values(module, options.rate_hz, options.settings, &clamps);
  print_clamps(clamps, err);
  print_notes(design_notes(values, options.rate_hz), err);
  // Measures at the settled values, after any clamping, so the measured and designed columns
  // describe the same filter.
  const ResponseCurves curves =
      measure_response(module, options.rate_hz, values, options.block_words);
  if (!curves.settled)
    err << "shelving-eq: the filter does not settle at these settings (its impulse response did "
           "not decay): the figures are not a frequency response\n";

  const double rate = options.rate_hz;
  struct Row {
    std::string what;
    double hz;
  };
  // The labels carry the corner frequencies in force: a low corner of 200 reads "200 Hz (low
  // corner)". The last row is the highest frequency the rate can represent, 24000 Hz at 48000.
  const Row rows[] = {
      {"0 Hz", 0.0},
      {format_number("%g Hz", values.low_freq()) + " (low corner)", values.low_freq()},
      {format_number("%g Hz", values.high_freq()) + " (high corner)", values.high_freq()},
      {format_number("%g Hz", rate / 2) + " (half rate)", rate / 2}};
  out << "ShelvingEQ Filter at " << options.rate_hz << " Hz: " << describe_values(values) << "\n";
  out << "  frequency                   measured   designed\n";
  for (const Row& row : rows) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-26s %+7.2f dB %+7.2f dB\n", row.what.c_str(),
                  response_db(curves.impulse, row.hz, rate),
                  designed_db(values, Stage::kBoth, row.hz, rate));
    out << line;
  }

  if (!options.csv.empty()) {
    // Written beside its target and renamed over it, so that a failed write leaves an earlier CSV
    // as it was. Being in the same directory keeps the rename within one file system.
    const std::string temp = options.csv + ".tmp";
    {
      // The inner block closes the stream before the rename.
      std::ofstream csv(temp);
      csv << "frequency_hz,both_db,low_stage_db,high_stage_db,designed_db\n";
      for (size_t i = 0; i < curves.freq_hz.size(); ++i)
        csv << format_number("%.3f", curves.freq_hz[i]) << ','
            << format_number("%.4f", curves.both_db[i]) << ','
            << format_number("%.4f", curves.low_db[i]) << ','
            << format_number("%.4f", curves.high_db[i]) << ','
            << format_number("%.4f", curves.designed_db[i]) << '\n';
      // Pushes the buffered rows out so that a full disk shows in the test below, which also
      // catches a file that could not be opened.
      csv.flush();
      if (!csv) {
        std::remove(temp.c_str());
        throw ToolError("cannot write " + options.csv);
      }
    }
    if (std::rename(temp.c_str(), options.csv.c_str()) != 0) {
      std::remove(temp.c_str());
      throw ToolError("cannot write " + options.csv);
    }
    out << "Wrote " << options.csv << "\n";
  }
  if (!options.plot.empty()) {
    write_response_plot(options.plot, curves);
    out << "Wrote " << options.plot << "\n";
  }
}

void run_info(const Module& module, int32_t rate_hz, std::ostream& out) {
  out << "Module:   " << module.path() << "\n";
  // std::hex stays in force on the stream, so without std::dec the entry counts further down would
  // print in hexadecimal.
  out << "Provider: " << module.provider_name() << ", version 0x" << std::hex
      << module.provider_version() << std::dec << "\n";

  static const std::map<uint32_t, const char*> kTypes = {{kEntryFunction, "function"},
                                                         {kEntryAttribute, "attribute"},
                                                         {kEntryPreference, "preference"}};
  static const std::map<uint32_t, const char*> kKinds = {{kValueNone, "none"},
                                                         {kValueInteger, "integer"},
                                                         {kValueFloat, "float"},
                                                         {kValueText, "text"}};
  // Codes outside the table are shown rather than hidden: an unknown 9 prints as "? (9)".
  auto name_of = [](const std::map<uint32_t, const char*>& names, uint32_t value) {
    auto found = names.find(value);
    return found != names.end() ? std::string(found->second) : "? (" + std::to_string(value) + ")";
  };

  for (const std::string& interface_name : module.interface_names()) {
    const std::vector<InterfaceEntry> entries = module.interface_entries(interface_name);
    out << "\nInterface \"" << interface_name << "\" (" << entries.size() << " entries)\n";
    out << "  type        name                            token               value\n";
    for (const InterfaceEntry& entry : entries) {
      char token[32];
      // A function's token is printed at full width in hexadecimal, any other entry's as a signed
      // 32-bit number.
      if (entry.type == kEntryFunction)
        std::snprintf(token, sizeof token, "%#zx", static_cast<size_t>(entry.token));
      else
        std::snprintf(token, sizeof token, "%d",
                      static_cast<int32_t>(static_cast<intptr_t>(entry.token)));
      char line[160];
      std::snprintf(line, sizeof line, "  %-11s %-31s %-19s %s\n",
                    name_of(kTypes, entry.type).c_str(), entry.name ? entry.name : "(null)", token,
                    name_of(kKinds, entry.subtype).c_str());
      out << line;
    }
  }

  // Parameters: float attributes that also have a preference of the same name.
  Driver driver(module, rate_hz);
  // One instance serves the whole table, so each parameter has to be put back after its range is
  // probed.
  Instance probe(driver);
  out << "\nParameters at " << rate_hz
      << " Hz (defaults read on a new instance; ranges found by setting +inf and -inf)\n";
  out << "  name                   token  default     range\n";
  for (const InterfaceEntry& entry : module.interface_entries(kSampleInterface)) {
    // The null test also protects the lookups by name that follow.
    if (entry.type != kEntryAttribute || entry.subtype != kValueFloat || entry.name == nullptr)
      continue;
    if (module.find_entry(kSampleInterface, entry.name, kEntryPreference) == nullptr) continue;
    const Parameter* known = parameter_named(entry.name);
    const std::string unit = known ? std::string(" ") + known->unit : "";
    const float initial = probe.get(entry.name);
    // What set returns is taken as the limit: a parameter that stops at 20 answers +inf with 20.
    // The default has to be read before this, since the probing overwrites it.
    const float upper = probe.set(entry.name, INFINITY);
    const float lower = probe.set(entry.name, -INFINITY);
    probe.set(entry.name, initial);
    char line[160];
    std::snprintf(line, sizeof line, "  %-22s %-6d %-11s %g .. %g%s\n", entry.name,
                  static_cast<int32_t>(static_cast<intptr_t>(entry.token)),
                  (format_number("%g", initial) + unit).c_str(), static_cast<double>(lower),
                  static_cast<double>(upper), unit.c_str());
    out << line;
  }
}

void run_demo(const Module& module, const DemoOptions& options, std::ostream& out,
              std::ostream& err) {
  fs::path directory = options.directory;
  std::error_code error;
  if (directory.empty()) {
    // Takes the first number not in use, so an earlier demo is not overwritten. An error from
    // exists also ends the search, and creating the directory then has to deal with it.
    for (int n = 1;; ++n) {
      directory = "shelving-eq-demo-" + std::to_string(n);
      if (!fs::exists(directory, error)) break;
    }
  }
  // A false result alone is no failure: it is also what an already existing directory gives, and
  // that is accepted.
  if (!fs::create_directories(directory, error) && error)
    throw ToolError("cannot create " + directory.string() + ": " + error.message());
  if (!fs::is_directory(directory, error))
    throw ToolError("cannot write into " + directory.string() + ": not a directory");

  const DemoSignal signal = make_demo_signal(kDemoRateHz);
  const std::string input_path = (directory / "input.wav").string();
  const std::string output_path = (directory / "output.wav").string();
  const std::string plot_path = (directory / "response.png").string();
  {
    // One channel, so the number of words passed to write below is also the number of frames. The
    // block ends the writer's life before process_file opens the same file.
    const AudioFormat format{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kDemoRateHz};
    SoundWriter writer(input_path, format);
    std::vector<int32_t> words(signal.samples.size());
    for (size_t i = 0; i < words.size(); ++i) words[i] = to_24_bit(signal.samples[i]);
    writer.write(words.data(), words.size());
    writer.commit();
  }
  const double seconds = static_cast<double>(signal.samples.size()) / kDemoRateHz;
  out << "Wrote " << input_path << ": " << format_number("%.2f", seconds)
      << " s mono at 44100 Hz, a log sweep from 20 Hz to 20 kHz, then tones over pink noise\n";

  // No output format is set, so output.wav takes the format of input.wav, and the settings stay as
  // a new ProcessOptions has them.
  ProcessOptions process;
  process.in = input_path;
  process.out = output_path;
  process.block_words = options.block_words;
  const ProcessReport report = process_file(module, process);
  print_process_report(process, report, out, err);

  // Uses the values of the run just made, so the plot shows the filter that produced output.wav.
  const ResponseCurves curves =
      measure_response(module, kDemoRateHz, report.values, options.block_words);
  write_response_plot(plot_path, curves);
  out << "Wrote " << plot_path << "\n\n";

  // Read both files back, as anyone checking them would.
  auto read_all = [](const std::string& path) {
    SoundReader reader(path);
    std::vector<int32_t> samples(static_cast<size_t>(reader.frames()));
    // Cut to the frames really read, in case that is fewer than the reader stated. Frames and
    // samples are the same number here because both files are mono.
    samples.resize(reader.read(samples.data(), samples.size()));
    std::vector<double> normalised(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
      normalised[i] = static_cast<double>(samples[i]) / kFullScale24;
    return normalised;
  };
  const std::vector<double> input = read_all(input_path);
  const std::vector<double> output = read_all(output_path);

  out << "Gain of output.wav against input.wav at the test tones, beside the design:\n";
  out << "   tone Hz   measured   designed   difference\n";
  for (double hz : signal.tone_hz) {
    // Both files are measured over the same span at the same frequency, so a scale factor common
    // to the two cancels in the ratio.
    const double in = tone_amplitude(input, signal.tones_begin, signal.tones_end, hz, kDemoRateHz);
    const double outp =
        tone_amplitude(output, signal.tones_begin, signal.tones_end, hz, kDemoRateHz);
    // Amplitudes, hence the factor 20: an output tone at half the input's amplitude gives about
    // -6.02 dB.
    const double measured = 20.0 * std::log10(outp / in);
    const double designed = designed_db(report.values, Stage::kBoth, hz, kDemoRateHz);
    // Shown to two decimals: keep a difference that rounds to zero from printing as -0.00.
    const double difference = std::fabs(measured - designed) < 0.005 ? 0.0 : measured - designed;
    char line[96];
    std::snprintf(line, sizeof line, "  %8g   %+6.2f dB  %+6.2f dB   %+6.2f dB\n", hz, measured,
                  designed, difference);
    out << line;
  }
}

}  // namespace shelving_eq_tool
