// What OUT's container gets: IN's layout and tags wherever it holds them (and one note naming
// what it cannot), a size its header can say (RF64 past 4 GiB, a refusal where the sizes are
// 32-bit), the container OUT's extension names, and samples for lossy IN.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_size.h"
#include "tool_fixture.h"
#include "tools/shelving-eq/audio/formats.h"

namespace {

using namespace tool_test;

constexpr int kRate = 48000;
// With 24-bit samples a frame takes 18 bytes, so the 288000 frames below make 5184000 bytes of
// audio, above the 4194304 that the pipe test asserts. Fewer channels or seconds could bring the
// file under that mark.
constexpr int kChannels = 6;
// More than the 4 MiB a stream's first stretch is kept for, and than every file buffer.
constexpr sf_count_t kFrames = 6 * kRate;
// Listed in the bit order of a WAVE channel mask. The mask says which speakers are present, not
// their order, so a list in another order would not read back equal.
const std::vector<int> kFiveOne = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,
                                   SF_CHANNEL_MAP_CENTER,    SF_CHANNEL_MAP_LFE,
                                   SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
// Kept in ascending order of id: the ids read back come out of a std::map sorted, and the two
// lists are compared element by element.
const std::vector<int> kStrings = {SF_STR_TITLE,  SF_STR_COPYRIGHT,   SF_STR_SOFTWARE,
                                   SF_STR_ARTIST, SF_STR_COMMENT,     SF_STR_DATE,
                                   SF_STR_ALBUM,  SF_STR_TRACKNUMBER, SF_STR_GENRE};
// Frame positions in ascending order, all below the file's 288000 frames; read back they are
// compared in this order.
const std::vector<uint32_t> kCuePositions = {100, 48000, 200000};

// The text carries its id, so a string stored under the wrong id shows up: SF_STR_TITLE, which is
// 1, gives "value 1".
std::string string_value(int id) { return "value " + std::to_string(id); }

// What libsndfile reads of a file beside its audio.
struct Found {
  int format = 0;
  std::map<int, std::string> strings;
  // Stays empty when libsndfile reports no map, which is what a container without a layout is
  // expected to give.
  std::vector<int> map;
  // Null when the file has no broadcast info at all, which is told apart from an empty
  // description.
  std::optional<std::string> bext_description;
  std::vector<uint32_t> cues;
  std::optional<std::pair<int, std::vector<uint32_t>>> instrument;  // base note, loop bounds
  std::vector<int32_t> samples;
};

// Asks libsndfile for one kind of metadata after another; a query that finds nothing leaves its
// field at the default, so absence can be compared like any value. A file that does not open
// records a failure and gives an empty Found.
Found read_found(const fs::path& path) {
  Found found;
  // Zeroed because sf_open in read mode wants format to be 0 unless the file is raw.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // EXPECT and a return by hand, since ASSERT macros work only in functions that return void.
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return found;
  found.format = info.format;
  // Goes over the whole range of ids, not just those in kStrings, so a string the tool added under
  // another id would show too. Ids that are absent or unassigned give null.
  for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
    if (const char* text = sf_get_string(file, id)) found.strings[id] = text;
  std::vector<int> map(static_cast<size_t>(info.channels));
  // The size passed has to be exactly one int per channel, or libsndfile refuses the query.
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
    found.map = map;
  SF_BROADCAST_INFO bext{};
  if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
    found.bext_description = bext.description;
  SF_CUES cues{};
  if (sf_command(file, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE)
    for (uint32_t i = 0; i < cues.cue_count; ++i)
      found.cues.push_back(static_cast<uint32_t>(cues.cue_points[i].sample_offset));
  SF_INSTRUMENT instrument{};
  if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
    std::vector<uint32_t> bounds;
    // Flattens the loops into start, end, start, end: loops 1000 to 9000 and 20000 to 90000 become
    // {1000, 9000, 20000, 90000}.
    for (int i = 0; i < instrument.loop_count; ++i)
      bounds.insert(bounds.end(), {instrument.loops[i].start, instrument.loops[i].end});
    found.instrument = std::make_pair(instrument.basenote, bounds);
  }
  found.samples.resize(static_cast<size_t>(info.frames * info.channels));
  // Reads integers at 32-bit full scale whatever the file's width or byte order, so 24-bit samples
  // from a little-endian WAV and a big-endian AIFF can be compared bit for bit.
  sf_read_int(file, found.samples.data(), static_cast<sf_count_t>(found.samples.size()));
  sf_close(file);
  return found;
}

// A 5.1 WAVE_FORMAT_EXTENSIBLE file with every kind of metadata libsndfile carries.
void write_tagged_five_one(const fs::path& path) {
  SF_INFO info{};
  // WAVEX and not WAV, because the plain WAV header has no channel mask to hold the layout.
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
  info.channels = kChannels;
  info.samplerate = kRate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // All metadata is set before the first sample is written. libsndfile then puts it in the header
  // ahead of the audio, which the pipe test depends on, and some of these commands are refused
  // once audio has been written.
  for (const int id : kStrings) sf_set_string(file, id, string_value(id).c_str());
  // A copy, since sf_command takes a pointer to non-const data.
  std::vector<int> map = kFiveOne;
  ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                       static_cast<int>(map.size() * sizeof(int))),
            SF_TRUE);
  SF_BROADCAST_INFO bext{};
  std::strcpy(bext.description, "Room A, take 3");
  std::strcpy(bext.originator, "shelving-eq tests");
  std::strcpy(bext.origination_date, "2026-12-23");
  bext.time_reference_low = 1234567;
  ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
  SF_CUES cues{};
  cues.cue_count = static_cast<uint32_t>(kCuePositions.size());
  for (size_t i = 0; i < kCuePositions.size(); ++i) {
    cues.cue_points[i].indx = static_cast<int32_t>(i + 1);
    cues.cue_points[i].position = kCuePositions[i];
    cues.cue_points[i].sample_offset = kCuePositions[i];
    // Stored little-endian, the value's bytes are 64 61 74 61, which spell the chunk's name in
    // file order.
    cues.cue_points[i].fcc_chunk = 0x61746164;  // "data"
  }
  ASSERT_EQ(sf_command(file, SFC_SET_CUE, &cues, sizeof cues), SF_TRUE);
  SF_INSTRUMENT instrument{};
  instrument.basenote = 57;
  // With the low ends left at 0, 127 opens the full MIDI range of velocities and keys.
  instrument.velocity_hi = 127;
  instrument.key_hi = 127;
  instrument.loop_count = 2;
  instrument.loops[0] = {SF_LOOP_FORWARD, 1000, 9000, 0};
  instrument.loops[1] = {SF_LOOP_FORWARD, 20000, 90000, 0};
  ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
  std::vector<double> samples(static_cast<size_t>(kFrames * kChannels));
  uint64_t seed = 7;
  for (double& s : samples) {
    // A linear congruential generator that wraps modulo 2^64. The fixed seed makes the same file
    // on each run, and as one sequence runs across the interleaved channels, swapped or dropped
    // channels would change the comparison.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves the top 24 bits, so the quotient lies in [0, 1) and the sample in [-0.25,
    // 0.25), about 12 dB below full scale.
    s = static_cast<double>(seed >> 40) / 16777216.0 * 0.5 - 0.25;
  }
  // The writef call counts frames, not single samples, both in its argument and in what it
  // returns.
  ASSERT_EQ(sf_writef_double(file, samples.data(), kFrames), kFrames);
  sf_close(file);
}

// A 16-bit WAV whose header promises frames of silence, made sparse: no disk taken for it.
void write_sparse_silence(const fs::path& path, int channels, int rate, uint64_t frames) {
  const uint64_t data = frames * static_cast<uint64_t>(channels) * 2;
  // The RIFF size field holds 36 + data in 32 bits. The largest file made here has 69000000 * 8 *
  // 2 = 1104000000 bytes of data, well within that.
  ASSERT_LT(data, uint64_t{0xFFFFFFFF} - 36);
  std::vector<unsigned char> header(44);
  // Writes the low bytes of value in little-endian order: 192000 is 0x2EE00 and goes out in 4
  // bytes as 00 EE 02 00.
  auto put = [&](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      header[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  };
  std::memcpy(&header[0], "RIFF", 4);
  // A RIFF size leaves out the 8 bytes of the id and the size itself, hence 44 - 8 = 36 bytes of
  // header plus the data.
  put(4, 36 + data, 4);
  std::memcpy(&header[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  // Format tag 1 is integer PCM.
  put(20, 1, 2);
  put(22, static_cast<uint64_t>(channels), 2);
  put(24, static_cast<uint64_t>(rate), 4);
  // Bytes per second, then bytes per frame: 8 channels at 192 kHz give 3072000 and 16.
  put(28, static_cast<uint64_t>(rate * channels * 2), 4);
  put(32, static_cast<uint64_t>(channels * 2), 2);
  put(34, 16, 2);
  std::memcpy(&header[36], "data", 4);
  put(40, data, 4);
  // The stream is a temporary that closes at the end of this statement, so the header is in the
  // file before the next line extends it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), 44);
  // The bytes added by growing the file read as zeros, which are silence in 16-bit PCM.
  fs::resize_file(path, 44 + data);
}

// Looks through PATH one directory at a time for an executable of this name. An unset PATH counts
// as empty and gives false; empty entries are passed over.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Adds standard input from a pipe to the tool's fixture, for input whose length the tool cannot
// look up. run_piped starts the tool, lets a feed function write, closes the pipe and collects the
// result; the feed helpers below supply a whole file or a stream of silence.
class OutContainerTest : public ToolTest {
 protected:
  // The tool with a pipe as its standard input; feed writes into the pipe's other end.
  ToolRun run_piped(const std::vector<std::string>& args, const std::function<void(int)>& feed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The function passed here runs in the child before the tool does.
    const pid_t pid = start(args, {}, [&] {
      dup2(fds[0], 0);
      close(fds[0]);
      // The child must drop its copy of the writing end, or the tool would keep its own input open
      // and never reach the end of it.
      close(fds[1]);
    });
    // With the parent's reading end closed, a write after the tool has quit fails at once instead
    // of blocking on a full pipe.
    close(fds[0]);
    // Changed only after the child is started, because an ignored signal stays ignored across exec
    // and the tool would inherit it.
    const auto old = std::signal(SIGPIPE, SIG_IGN);  // the tool may stop reading first
    feed(fds[1]);
    // Gives the tool its end of input. This has to come before finish, which would otherwise wait
    // for a tool that is itself waiting for more bytes.
    close(fds[1]);
    std::signal(SIGPIPE, old);
    return finish(pid);
  }
  // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
  // stopped. An error just ends the feeding: the caller judges the tool by its status and output.
  static void feed_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t put = write(fd, data, size);
      if (put <= 0) return;
      data += put;
      size -= static_cast<size_t>(put);
    }
  }
  // A streamed WAV (sizes unknown) of frames of 16-bit silence.
  static void feed_unknown_length_silence(int fd, int channels, int rate, uint64_t frames) {
    std::vector<char> header(44, 0);
    auto put = [&](size_t at, uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i)
        header[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    };
    std::memcpy(&header[0], "RIFF", 4);
    // Here and in the data chunk's size below, all bits set stand for a length not known when the
    // header was written.
    put(4, 0xFFFFFFFF, 4);
    std::memcpy(&header[8], "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, static_cast<uint32_t>(channels), 2);
    put(24, static_cast<uint32_t>(rate), 4);
    put(28, static_cast<uint32_t>(rate * channels * 2), 4);
    put(32, static_cast<uint32_t>(channels * 2), 2);
    put(34, 16, 2);
    std::memcpy(&header[36], "data", 4);
    put(40, 0xFFFFFFFF, 4);
    feed_all(fd, header.data(), header.size());
    // One block of 1 MiB is written over and over, so a stream of 1104000000 bytes needs no more
    // memory than a short one.
    const std::vector<char> zeros(1 << 20, 0);
    for (uint64_t left = frames * static_cast<uint64_t>(channels) * 2; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      const ssize_t put_bytes = write(fd, zeros.data(), n);
      if (put_bytes <= 0) return;
      // Subtracts what the pipe took, not what was offered, so the stream has its exact length
      // even after short writes.
      left -= static_cast<uint64_t>(put_bytes);
    }
  }
};

// Every output container keeps what it holds of a fully tagged 5.1 file, the audio is the same in
// each, and one note names what was not kept.
TEST_F(OutContainerTest, MetadataIsKeptWhereTheContainerHoldsIt) {
  write_tagged_five_one(file("in.wav"));
  const std::vector<int> aiff_strings = {SF_STR_TITLE, SF_STR_COPYRIGHT, SF_STR_SOFTWARE,
                                         SF_STR_ARTIST, SF_STR_COMMENT};
  struct Case {
    const char* out;
    int major;
    bool layout;  // read back as IN's map
    bool bext, cues, instrument;
    std::vector<int> strings;
    const char* lost;  // the note's list; empty: no note
  };
  const std::string rest = "the broadcast info, the cue points and the instrument and loops";
  const Case cases[] = {
      {"out.wav", SF_FORMAT_WAVEX, true, true, true, true, kStrings, ""},
      {"out.rf64", SF_FORMAT_RF64, true, true, false, false, kStrings,
       "the cue points and the instrument and loops"},
      {"out.aiff", SF_FORMAT_AIFF, true, false, false, false, aiff_strings, nullptr},
      {"out.caf", SF_FORMAT_CAF, true, false, false, false, kStrings, nullptr},
      // FLAC's own order for six channels is 5.1's: the layout is kept without a word of it.
      {"out.flac", SF_FORMAT_FLAC, false, false, false, false, kStrings, nullptr},
      {"out.ogg", SF_FORMAT_OGG, false, false, false, false, kStrings, nullptr},
      {"out.w64", SF_FORMAT_W64, false, false, false, false, {}, nullptr},
      {"out.au", SF_FORMAT_AU, false, false, false, false, {}, nullptr},
  };
  const std::map<std::string, std::string> lost = {
      {"out.aiff", "the date, album, track number and genre strings, " + rest},
      {"out.caf", rest},
      {"out.flac", rest},
      {"out.ogg", "the channel layout, " + rest},
      {"out.w64", "the strings, the channel layout, " + rest},
      {"out.au", "the strings, the channel layout, " + rest},
  };
  const Found in = read_found(file("in.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ToolRun result = run({"process", file("in.wav"), file(c.out)});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string note = c.lost ? c.lost : lost.at(c.out);
    EXPECT_EQ(result.err, note.empty() ? std::string()
                                       : "shelving-eq: warning: " + file(c.out).string() +
                                             " cannot hold " + note + "; not kept\n");
    const Found out = read_found(file(c.out));
    EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.major);
    std::vector<int> kept;
    for (const auto& [id, text] : out.strings) {
      kept.push_back(id);
      // libsndfile adds its own name to the software string it writes.
      if (id == SF_STR_SOFTWARE)
        EXPECT_EQ(text.rfind(string_value(id), 0), 0u) << text;
      else
        EXPECT_EQ(text, string_value(id));
    }
    EXPECT_EQ(kept, c.strings);
    EXPECT_EQ(out.map, c.layout ? kFiveOne : std::vector<int>{});
    EXPECT_EQ(out.bext_description,
              c.bext ? std::optional<std::string>("Room A, take 3") : std::nullopt);
    EXPECT_EQ(out.cues, c.cues ? kCuePositions : std::vector<uint32_t>{});
    ASSERT_EQ(out.instrument.has_value(), c.instrument);
    if (c.instrument) {
      EXPECT_EQ(out.instrument->first, 57);
      EXPECT_EQ(out.instrument->second, (std::vector<uint32_t>{1000, 9000, 20000, 90000}));
    }
    // The same 24-bit samples in every lossless container.
    if (c.major != SF_FORMAT_OGG) {
      ASSERT_EQ(out.samples.size(), in.samples.size());
      const Found reference = read_found(file("out.wav"));
      EXPECT_TRUE(out.samples == reference.samples);
    }
  }
}

// IN on a pipe: what lies ahead of the audio is read there and kept as from a file, and the
// audio is the file path's.
TEST_F(OutContainerTest, MetadataComesThroughAPipe) {
  write_tagged_five_one(file("in.wav"));
  // The run from a file sets the reference; the piped run below differs from it only in how IN
  // arrives.
  ASSERT_EQ(run({"process", file("in.wav"), file("from_file.wav")}).status, 0);
  const std::string bytes = slurp(file("in.wav"));
  ASSERT_GT(bytes.size(), size_t{4} << 20);  // past the stretch a stream keeps
  const ToolRun piped = run_piped({"process", "-", file("from_pipe.wav")},
                                  [&](int fd) { feed_all(fd, bytes.data(), bytes.size()); });
  ASSERT_EQ(piped.status, 0) << piped.err;
  const Found from_file = read_found(file("from_file.wav"));
  const Found from_pipe = read_found(file("from_pipe.wav"));
  EXPECT_EQ(from_pipe.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
  EXPECT_EQ(from_pipe.map, kFiveOne);
  EXPECT_EQ(from_pipe.strings, from_file.strings);
  EXPECT_EQ(from_pipe.bext_description, from_file.bext_description);
  EXPECT_EQ(from_pipe.cues, from_file.cues);
  EXPECT_EQ(from_pipe.instrument, from_file.instrument);
  // 288000 * 6 = 1728000 samples. Checked against the constants and not the other run, so that two
  // runs cut short alike would not pass.
  EXPECT_EQ(from_pipe.samples.size(), static_cast<size_t>(kFrames * kChannels));
  EXPECT_TRUE(from_pipe.samples == from_file.samples);
}

// WAVE_FORMAT_EXTENSIBLE files made by a peer: their channel masks survive into OUT.
TEST_F(OutContainerTest, PeerMadeExtensibleLayoutsAreKept) {
  if (!on_path("sox")) GTEST_SKIP() << "sox is not installed";
  struct Case {
    int channels;
    std::vector<int> want;
  };
  const Case cases[] = {
      {6, kFiveOne},
      {4,
       {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
        SF_CHANNEL_MAP_REAR_RIGHT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::string command = "sox -n -r 48000 -b 24 -c " + std::to_string(c.channels) + " " +
                                file("peer.wav").string() + " synth 1 sine 300 gain -10";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Checks the premise before the tool is run: if the installed sox writes another layout, the
    // test stops here with its own message and the tool is not blamed.
    ASSERT_EQ(read_found(file("peer.wav")).map, c.want) << "sox wrote another mask";
    for (const char* out : {"out.wav", "out.caf", "out.aiff"}) {
      SCOPED_TRACE(out);
      const ToolRun result = run({"process", file("peer.wav"), file(out)});
      ASSERT_EQ(result.status, 0) << result.err;
      // All three containers hold these layouts, so no note about anything lost may appear.
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_found(file(out)).map, c.want);
    }
  }
}

// Lossy IN into a lossless container: 24-bit PCM, the same samples whichever the container.
TEST_F(OutContainerTest, LossyInputBecomesTwentyFourBitPcm) {
  struct Input {
    const char* name;
    int format;
  };
  const Input inputs[] = {{"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
                          {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                          {"in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS}};
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    // Two frequencies make two channels, 3 s long.
    write_tones(file(input.name), input.format, kRate, {440, 3000}, 0.4, 3.0);
    std::vector<int32_t> reference;
    for (const char* out : {"out.wav", "out.aiff", "out.caf", "out.flac", "out.w64", "out.au"}) {
      SCOPED_TRACE(out);
      const ToolRun result = run({"process", file(input.name), file(out)});
      ASSERT_EQ(result.status, 0) << result.err;
      const Found found = read_found(file(out));
      EXPECT_EQ(found.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
      // A lower bound of 2 s in stereo, 192000 samples, since a lossy codec's delay and padding
      // can change the exact length. It also ensures that the reference taken next is not empty.
      ASSERT_GT(found.samples.size(), size_t{2 * kRate * 2});
      // The first container sets the reference for this input and the rest are compared with it.
      if (reference.empty()) reference = found.samples;
      EXPECT_TRUE(found.samples == reference);
      // The next input uses the same names, so a file left here could be taken for its output.
      fs::remove(file(out));
    }
  }
}

// OUT's name says its container: no extension is a command-line error unless --format names one,
// even when IN is a format the tool cannot write; standard output is WAV unless --format.
TEST_F(OutContainerTest, OutsExtensionDecidesTheContainer) {
  write_tones(file("in.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kRate, {440}, 0.3, 0.5);
  for (const char* out : {"noext", "out.xyz"}) {
    SCOPED_TRACE(out);
    const ToolRun result = run({"process", file("in.mp3"), file(out)});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(file(out).string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(".wav"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(".flac"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file(out)));
  }
  // .mp3 names MPEG Layer III, which MP3 IN keeps.
  const ToolRun mp3 = run({"process", file("in.mp3"), file("out.mp3")});
  ASSERT_EQ(mp3.status, 0) << mp3.err;
  EXPECT_EQ(read_found(file("out.mp3")).format, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  const ToolRun named = run({"process", file("in.mp3"), file("noext"), "--format", "flac"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(read_found(file("noext")).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  struct Stdout {
    const char* format;  // null: none
    const char* magic;
  };
  for (const Stdout& c : {Stdout{nullptr, "RIFF"}, Stdout{"flac", "fLaC"}, Stdout{"caf", "caff"}}) {
    SCOPED_TRACE(c.format ? c.format : "none");
    std::vector<std::string> args{"process", file("in.mp3"), "-"};
    if (c.format) args.insert(args.end(), {"--format", c.format});
    const ToolRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, 4), c.magic);
  }
}

// Tests the choice of container as a pure calculation from format and size, so the limits can be
// probed to the byte without writing gigabytes.
TEST(OutContainerPlan, WavPastFourGibBecomesRf64AndAiffIsRefused) {
  using shelving_eq_tool::plan_for_size;
  constexpr uint64_t kGB = 1000000000;
  constexpr uint64_t kLimit = shelving_eq_tool::kSize32Limit;
  struct Case {
    const char* what;
    int format;
    // Null when the size is not known in advance, as for IN on a pipe.
    std::optional<uint64_t> bytes;
    int want_major;
    // True where the plan itself turned a WAV into RF64, which may still become plain RIFF if it
    // ends small; false where RF64 was asked for by name.
    bool downgrade;
    // Whether a byte limit applies while writing. An AIFF of unknown size is accepted but limited,
    // so it can still be refused part of the way through.
    bool limited;
    bool fits;
  };
  const int pcm24 = SF_FORMAT_PCM_24;
  // 4420 * kGB / 1000 is 4420000000 bytes, just above 2^32 = 4294967296; multiplying first keeps
  // the integer division exact.
  const Case cases[] = {
      {"small WAV", SF_FORMAT_WAV | pcm24, kGB, SF_FORMAT_WAV, false, true, true},
      {"WAV at the limit", SF_FORMAT_WAV | pcm24, kLimit, SF_FORMAT_WAV, false, true, true},
      {"WAV a byte past it", SF_FORMAT_WAV | pcm24, kLimit + 1, SF_FORMAT_RF64, true, false, true},
      {"4.42 GB WAV", SF_FORMAT_WAV | pcm24, 4420 * kGB / 1000, SF_FORMAT_RF64, true, false, true},
      {"WAV of unknown size", SF_FORMAT_WAV | pcm24, std::nullopt, SF_FORMAT_RF64, true, false,
       true},
      {"WAVEX past 4 GiB", SF_FORMAT_WAVEX | pcm24, 5 * kGB, SF_FORMAT_RF64, true, false, true},
      {"RF64 named", SF_FORMAT_RF64 | pcm24, kGB, SF_FORMAT_RF64, false, false, true},
      {"ADPCM WAV: no RF64 of it", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, std::nullopt, SF_FORMAT_WAV,
       false, true, true},
      {"small AIFF", SF_FORMAT_AIFF | pcm24, kGB, SF_FORMAT_AIFF, false, true, true},
      {"AIFF of unknown size", SF_FORMAT_AIFF | pcm24, std::nullopt, SF_FORMAT_AIFF, false, true,
       true},
      {"4.42 GB AIFF", SF_FORMAT_AIFF | pcm24, 4420 * kGB / 1000, SF_FORMAT_AIFF, false, true,
       false},
      {"CAF: 64-bit sizes", SF_FORMAT_CAF | pcm24, 9 * kGB, SF_FORMAT_CAF, false, false, true},
      {"W64: 64-bit sizes", SF_FORMAT_W64 | pcm24, 9 * kGB, SF_FORMAT_W64, false, false, true},
      {"AU: size marked unknown", SF_FORMAT_AU | pcm24, 9 * kGB, SF_FORMAT_AU, false, false, true},
      {"FLAC", SF_FORMAT_FLAC | pcm24, 9 * kGB, SF_FORMAT_FLAC, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = plan_for_size(c.format, c.bytes);
    // Changing the container must leave the sample format as it was.
    EXPECT_EQ(plan.format, c.want_major | (c.format & SF_FORMAT_SUBMASK));
    EXPECT_EQ(plan.auto_downgrade, c.downgrade);
    EXPECT_EQ(plan.limit_bytes != 0, c.limited);
    EXPECT_EQ(plan.fits, c.fits);
  }
}

// The real thing: 4.4 GB of OUT from a sparse 1.1 GB IN (8 channels at 192 kHz, as 64-bit float
// to take the fewest samples), by file and by pipe. WAV comes out RF64 holding every frame;
// AIFF is refused, in advance or as its limit is reached, and leaves no file. Each path is a case
// of its own, so that the walks of 4 GiB run side by side. Its subject is the size, so it cannot
// take a smaller one: a reduced build (the emulated and the sanitized suites, where each path
// takes minutes of a core) leaves it to the native suite; the plan at these sizes is checked on
// every build above.
struct PastFourGibCase {
  const char* name;
  bool piped;       // the input on a pipe, its length unknown; else a file
  const char* out;  // the output's name
  const char* format;
  bool refused;  // else RF64
};

void PrintTo(const PastFourGibCase& c, std::ostream* out) { *out << c.name; }

class OutPastFourGib : public OutContainerTest,
                       public ::testing::WithParamInterface<PastFourGibCase> {};

TEST_P(OutPastFourGib, IsRf64OrRefused) {
  if (test_size_scale() < 1) GTEST_SKIP() << "4 GiB of output: the native suite's";
  constexpr int kBigRate = 192000;
  constexpr int kBigChannels = 8;
  constexpr uint64_t kBigFrames = 69000000;  // 4.416 GB of doubles
  const PastFourGibCase& c = GetParam();
  write_sparse_silence(file("big.wav"), kBigChannels, kBigRate, kBigFrames);
  const std::vector<std::string> args = {"process", c.piped ? "-" : file("big.wav"), file(c.out),
                                         "--format", c.format};
  const ToolRun result =
      c.piped ? run_piped(args,
                          [&](int fd) {
                            feed_unknown_length_silence(fd, kBigChannels, kBigRate, kBigFrames);
                          })
              : run(args);
  if (c.refused) {
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("holds at most 4 GiB"), std::string::npos) << result.err;
    EXPECT_EQ(left(), std::set<std::string>{"big.wav"});
    return;
  }
  ASSERT_EQ(result.status, 0) << result.err;
  if (!c.piped) {
    EXPECT_NE(result.out.find("RF64"), std::string::npos) << result.out;
  }
  SF_INFO info{};
  SNDFILE* out = sf_open(file(c.out).c_str(), SFM_READ, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(kBigFrames));
  std::vector<double> chunk(size_t{1} << 20);
  uint64_t got = 0, loud = 0;
  for (sf_count_t n; (n = sf_read_double(out, chunk.data(), 1 << 20)) > 0;) {
    got += static_cast<uint64_t>(n);
    for (sf_count_t i = 0; i < n; ++i) loud += chunk[static_cast<size_t>(i)] != 0.0;
  }
  sf_close(out);
  EXPECT_EQ(got, kBigFrames * kBigChannels);
  EXPECT_EQ(loud, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    OutContainerTest, OutPastFourGib,
    ::testing::Values(PastFourGibCase{"WavFromAFile", false, "out.wav", "wav:double", false},
                      PastFourGibCase{"WavFromAPipe", true, "out.wav", "wav:double", false},
                      PastFourGibCase{"AiffFromAFileRefusedBeforeWriting", false, "out.aiff",
                                      "aiff:double", true},
                      PastFourGibCase{"AiffFromAPipeRefusedAtItsLimit", true, "out.aiff",
                                      "aiff:double", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A WAV of unknown length that ends small is RF64 made plain RIFF again, every frame in it.
TEST_F(OutContainerTest, UnknownLengthWavThatEndsSmallStaysRiff) {
  constexpr uint64_t kSmallFrames = 3 * 1000000;  // 12 MB: past every buffer
  const ToolRun result = run_piped({"process", "-", file("out.wav")}, [&](int fd) {
    feed_unknown_length_silence(fd, 2, kRate, kSmallFrames);
  });
  ASSERT_EQ(result.status, 0) << result.err;
  // An RF64 file would begin with "RF64", so these four bytes show that the header was turned
  // back.
  EXPECT_EQ(slurp(file("out.wav")).substr(0, 4), "RIFF");
  const Found found = read_found(file("out.wav"));
  EXPECT_EQ(found.samples.size(), kSmallFrames * 2);
}

}  // namespace
