// What libsndfile keeps beside the audio: the strings, the channel layout, the broadcast (bext)
// chunk, cue points, and the instrument with its loops. Read from IN's open file and set on OUT's
// before its first frame, where OUT's container holds them.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shelving_eq_tool {

struct Metadata {
  std::vector<std::pair<int, std::string>> strings;  // by SF_STR_ number
  std::vector<int> channel_map;                      // SF_CHANNEL_MAP_*, one a channel; or none
  std::vector<char> broadcast;                       // an SF_BROADCAST_INFO_VAR, whole; or none
  std::vector<uint32_t> cues;                        // an SF_CUES_VAR, whole; or none
  std::optional<SF_INSTRUMENT> instrument;
};

// All of it that file holds, whether opened by name, through virtual I/O or on a stream.
Metadata read_metadata(SNDFILE* file, int channels);

// What OUT kept of IN's metadata.
struct MetadataKept {
  size_t strings = 0;
  std::vector<int> lost_strings;  // SF_STR_ numbers
  bool lost_layout = false;
  bool lost_broadcast = false;
  bool lost_cues = false;
  bool lost_instrument = false;
  // "the date and genre strings, the broadcast info and the cue points", or empty: all kept.
  std::string lost() const;
};

// Sets on file, of the given major | subtype, what its container holds; before the first write.
// libsndfile takes some items it then never writes: a table of what each container keeps decides
// those.
MetadataKept write_metadata(SNDFILE* file, int format, int channels, const Metadata& metadata);

// True when the container gives the channels no positions of its own, yet map is the order it
// implies for that many channels (mono or stereo anywhere; FLAC's and Vorbis' orders).
bool layout_implied(int major, const std::vector<int>& map);
// True when the container writes a channel layout (WAVEX, RF64, AIFF, CAF).
bool holds_layout(int major);

}  // namespace shelving_eq_tool
