/*
 * Copies a sound file's side data from one libsndfile handle to another, and names in words what
 * could not be carried over. read_metadata pulls the items into a Metadata that owns its copies,
 * leaving absent ones empty; write_metadata offers them to the output and fills a MetadataKept;
 * its lost() turns the flags into a phrase. Two sources decide whether an item counts as kept: the
 * table in holds(), asked first, and libsndfile's own answer. A channel map is neither set nor
 * counted as lost when the container implies it.
 */
#include "tools/shelving-eq/audio/metadata.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace shelving_eq_tool {

namespace {

// The SF_STR_ numbers are small, so each has its own place in 32 bits; a number of 32 or more
// would make the shift undefined.
constexpr uint32_t bit(int id) { return uint32_t{1} << id; }
constexpr uint32_t kAllStrings = bit(SF_STR_TITLE) | bit(SF_STR_COPYRIGHT) | bit(SF_STR_SOFTWARE) |
                                 bit(SF_STR_ARTIST) | bit(SF_STR_COMMENT) | bit(SF_STR_DATE) |
                                 bit(SF_STR_ALBUM) | bit(SF_STR_LICENSE) | bit(SF_STR_TRACKNUMBER) |
                                 bit(SF_STR_GENRE);

// What libsndfile 1.2 writes of each item per container, read back from the files it made. It
// takes cue points and an instrument for RF64, AIFF and CAF, and the strings AIFF and WAV have
// no chunk for, without a word, and writes nothing of them.
struct Holds {
  // One bit for each SF_STR_ number, as bit() sets it.
  uint32_t strings = 0;
  bool layout = false;
  bool broadcast = false;
  bool cues = false;
  bool instrument = false;
};

// The braces fill Holds by position: strings, layout, broadcast, cues, instrument. Moving a field
// there would shift these flags without a compile error. A container not listed holds nothing, so
// whatever is offered to it is reported lost.
Holds holds(int major) {
  switch (major) {
    case SF_FORMAT_WAV: return {kAllStrings & ~bit(SF_STR_LICENSE), false, true, true, true};
    case SF_FORMAT_WAVEX: return {kAllStrings & ~bit(SF_STR_LICENSE), true, true, true, true};
    case SF_FORMAT_RF64: return {kAllStrings & ~bit(SF_STR_LICENSE), true, true, false, false};
    case SF_FORMAT_AIFF:
      return {bit(SF_STR_TITLE) | bit(SF_STR_COPYRIGHT) | bit(SF_STR_SOFTWARE) |
                  bit(SF_STR_ARTIST) | bit(SF_STR_COMMENT),
              true, false, false, false};
    case SF_FORMAT_CAF: return {kAllStrings, true, false, false, false};
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG: return {kAllStrings, false, false, false, false};
    default: return {};
  }
}

const char* string_name(int id) {
  switch (id) {
    case SF_STR_TITLE: return "title";
    case SF_STR_COPYRIGHT: return "copyright";
    case SF_STR_SOFTWARE: return "software";
    case SF_STR_ARTIST: return "artist";
    case SF_STR_COMMENT: return "comment";
    case SF_STR_DATE: return "date";
    case SF_STR_ALBUM: return "album";
    case SF_STR_LICENSE: return "license";
    case SF_STR_TRACKNUMBER: return "track number";
    case SF_STR_GENRE: return "genre";
    // Keeps a string with an unlisted number in the report, if without its own name.
    default: return "other";
  }
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  // An empty list gives an empty text, which lost() passes on as "all kept".
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// The channel orders FLAC and Vorbis (and Opus in Ogg) define for 3 to 8 channels.
enum : int {
  L = SF_CHANNEL_MAP_LEFT,
  R = SF_CHANNEL_MAP_RIGHT,
  C = SF_CHANNEL_MAP_CENTER,
  LFE = SF_CHANNEL_MAP_LFE,
  BL = SF_CHANNEL_MAP_REAR_LEFT,
  BR = SF_CHANNEL_MAP_REAR_RIGHT,
  BC = SF_CHANNEL_MAP_REAR_CENTER,
  SL = SF_CHANNEL_MAP_SIDE_LEFT,
  SR = SF_CHANNEL_MAP_SIDE_RIGHT,
};

// Two orders have six channels, so a map is looked up as a whole and not by its channel count.
const std::vector<std::vector<int>>& flac_orders() {
  static const std::vector<std::vector<int>> orders = {
      {L, R, C},
      {L, R, BL, BR},
      {L, R, C, BL, BR},
      {L, R, C, LFE, BL, BR},
      {L, R, C, LFE, SL, SR},  // surround: back or side
      {L, R, C, LFE, BC, SL, SR},
      {L, R, C, LFE, BL, BR, SL, SR},
  };
  return orders;
}

// Here the centre comes second and the LFE last: L, R, C, LFE, BL, BR is implied in FLAC but not
// in this table.
const std::vector<std::vector<int>>& vorbis_orders() {
  static const std::vector<std::vector<int>> orders = {
      {L, C, R},
      {L, R, BL, BR},
      {L, C, R, BL, BR},
      {L, C, R, BL, BR, LFE},
      {L, C, R, SL, SR, BC, LFE},
      {L, C, R, SL, SR, BL, BR, LFE},
  };
  return orders;
}

}  // namespace

Metadata read_metadata(SNDFILE* file, int channels) {
  Metadata metadata;
  // Ascending numbers leave the strings sorted by number. Numbers the library does not use yield
  // null and are skipped, as are empty strings.
  for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
    if (const char* text = sf_get_string(file, id); text != nullptr && *text != '\0')
      metadata.strings.emplace_back(id, text);

  std::vector<int> map(static_cast<size_t>(channels));
  // One position that is invalid discards the whole map, since a partial layout could not be
  // matched or written as one.
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int))) == SF_TRUE &&
      std::none_of(map.begin(), map.end(), [](int m) { return m == SF_CHANNEL_MAP_INVALID; }))
    metadata.channel_map = std::move(map);

  // The coding history may run to the 16 KiB libsndfile keeps of it.
  using Broadcast = SF_BROADCAST_INFO_VAR(16384);
  std::vector<char> broadcast(sizeof(Broadcast));
  if (sf_command(file, SFC_GET_BROADCAST_INFO, broadcast.data(),
                 static_cast<int>(broadcast.size())) == SF_TRUE) {
    // info points into the buffer being cut, so the history size is read before resize. What stays
    // is the fixed part plus the history in use: with 100 bytes of history, the offset of
    // coding_history plus 100. The minimum keeps a larger stated size within the buffer.
    const auto* info = reinterpret_cast<const Broadcast*>(broadcast.data());
    broadcast.resize(offsetof(Broadcast, coding_history) +
                     std::min<size_t>(info->coding_history_size, 16384));
    metadata.broadcast = std::move(broadcast);
  }

  uint32_t cue_count = 0;
  if (sf_command(file, SFC_GET_CUE_COUNT, &cue_count, sizeof cue_count) == SF_TRUE &&
      cue_count > 0) {
    // The size follows the file's own cue count, not the fixed array in SF_CUES. Words of uint32_t
    // give the block its alignment and make cues[0] the cue count; the division rounds up, so 10
    // bytes would take 3 words.
    const size_t bytes = offsetof(SF_CUES, cue_points) + cue_count * sizeof(SF_CUE_POINT);
    std::vector<uint32_t> cues((bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t));
    if (sf_command(file, SFC_GET_CUE, cues.data(), static_cast<int>(bytes)) == SF_TRUE &&
        cues[0] > 0)
      metadata.cues = std::move(cues);
  }

  SF_INSTRUMENT instrument{};
  if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE)
    metadata.instrument = instrument;
  return metadata;
}

bool holds_layout(int major) { return holds(major).layout; }

// Mono passes as either mono or centre, stereo only as left then right. An empty map matches no
// order and gives false.
bool layout_implied(int major, const std::vector<int>& map) {
  if (map.size() == 1) return map[0] == SF_CHANNEL_MAP_MONO || map[0] == SF_CHANNEL_MAP_CENTER;
  if (map.size() == 2) return map[0] == L && map[1] == R;
  // The empty vector in the last branch makes the whole expression a temporary, so the chosen
  // table is copied and the reference keeps that copy alive until the return. Other containers
  // search an empty table and get false for three channels or more.
  const auto& orders = major == SF_FORMAT_FLAC  ? flac_orders()
                       : major == SF_FORMAT_OGG ? vorbis_orders()
                                                : std::vector<std::vector<int>>{};
  return std::find(orders.begin(), orders.end(), map) != orders.end();
}

MetadataKept write_metadata(SNDFILE* file, int format, int channels, const Metadata& metadata) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const Holds can = holds(major);
  MetadataKept kept;
  for (const auto& [id, text] : metadata.strings) {
    // sf_set_string reports success as 0, unlike the sf_command calls below, which answer SF_TRUE.
    if ((can.strings & bit(id)) != 0 && sf_set_string(file, id, text.c_str()) == 0)
      ++kept.strings;
    else
      kept.lost_strings.push_back(id);
  }
  if (!metadata.channel_map.empty() && !layout_implied(major, metadata.channel_map)) {
    std::vector<int> map = metadata.channel_map;
    // The map must have one entry for each output channel: two entries for four channels gain two
    // invalid ones, and surplus entries are cut off.
    map.resize(static_cast<size_t>(channels), SF_CHANNEL_MAP_INVALID);
    // RF64 answers false to a map it takes and writes; its table entry is trusted there.
    kept.lost_layout =
        !can.layout || (sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                                   static_cast<int>(map.size() * sizeof(int))) != SF_TRUE &&
                        major != SF_FORMAT_RF64);
  }
  if (!metadata.broadcast.empty()) {
    std::vector<char> broadcast = metadata.broadcast;  // libsndfile's copy of it is its own
    kept.lost_broadcast =
        !can.broadcast || sf_command(file, SFC_SET_BROADCAST_INFO, broadcast.data(),
                                     static_cast<int>(broadcast.size())) != SF_TRUE;
  }
  if (!metadata.cues.empty()) {
    std::vector<uint32_t> cues = metadata.cues;
    kept.lost_cues =
        !can.cues || sf_command(file, SFC_SET_CUE, cues.data(),
                                static_cast<int>(cues.size() * sizeof(uint32_t))) != SF_TRUE;
  }
  if (metadata.instrument) {
    // sf_command takes a non-const pointer, so it gets a copy and the caller's metadata stays
    // untouched.
    SF_INSTRUMENT instrument = *metadata.instrument;
    kept.lost_instrument = !can.instrument || sf_command(file, SFC_SET_INSTRUMENT, &instrument,
                                                         sizeof instrument) != SF_TRUE;
  }
  return kept;
}

std::string MetadataKept::lost() const {
  std::vector<std::string> items;
  // No string kept means all were lost, so a single one is named and several become just "the
  // strings". Once some were kept, the lost ones are named: date and genre give "the date and
  // genre strings".
  if (!lost_strings.empty() && strings == 0) {
    items.emplace_back(lost_strings.size() == 1
                           ? "the " + std::string(string_name(lost_strings[0])) + " string"
                           : "the strings");
  } else if (!lost_strings.empty()) {
    std::vector<std::string> names;
    for (const int id : lost_strings) names.emplace_back(string_name(id));
    items.push_back("the " + listed(names) + (names.size() == 1 ? " string" : " strings"));
  }
  if (lost_layout) items.emplace_back("the channel layout");
  if (lost_broadcast) items.emplace_back("the broadcast info");
  if (lost_cues) items.emplace_back("the cue points");
  if (lost_instrument) items.emplace_back("the instrument and loops");
  return listed(items);
}

}  // namespace shelving_eq_tool
