#include "tools/shelving-eq/audio/stream_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace shelving_eq_tool {

namespace {

uint64_t number_at(const char* at, int bytes, bool big_endian) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(at[big_endian ? i : bytes - 1 - i]);
    value = value << 8 | byte;
  }
  return value;
}

// How one container lays out its chunks.
struct ChunkLayout {
  size_t first;          // offset of the first chunk
  const char* audio_id;  // the audio chunk's id
  size_t id_bytes;       // 4, or a 16-byte GUID
  int size_bytes;        // 4 or 8
  bool big_endian;
  bool size_counts_header;  // W64's sizes include the chunk's own id and size
  size_t align;             // chunks start at multiples of this (1: no padding)
  size_t audio_skip;        // bytes of the audio chunk before its samples
  bool offset_first;        // those bytes start with a 32-bit offset to the samples (AIFF)
};

// Walks the chunks, taking the stream as it goes, to the audio chunk's samples.
std::optional<sf_count_t> walk(StreamSource& stream, const ChunkLayout& layout) {
  const size_t header_bytes = layout.id_bytes + static_cast<size_t>(layout.size_bytes);
  for (size_t at = layout.first; at + header_bytes <= StreamSource::kKeptBytes;) {
    const std::vector<char>& kept = stream.take_kept(static_cast<sf_count_t>(at + header_bytes));
    if (kept.size() < at + header_bytes) return std::nullopt;
    const size_t payload = at + header_bytes;
    if (std::memcmp(kept.data() + at, layout.audio_id, layout.id_bytes) == 0) {
      uint64_t start = payload + layout.audio_skip;
      // AIFF's sound data starts at an offset that its chunk gives first.
      if (layout.offset_first) {
        if (stream.take_kept(static_cast<sf_count_t>(payload + 4)).size() < payload + 4)
          return std::nullopt;
        start += number_at(stream.take_kept(0).data() + payload, 4, true);
      }
      if (start > StreamSource::kKeptBytes ||
          stream.take_kept(static_cast<sf_count_t>(start)).size() < start)
        return std::nullopt;
      return static_cast<sf_count_t>(start);
    }
    uint64_t size =
        number_at(kept.data() + at + layout.id_bytes, layout.size_bytes, layout.big_endian);
    if (layout.size_counts_header) {
      if (size < header_bytes) return std::nullopt;
      size -= header_bytes;
    }
    if (size > StreamSource::kKeptBytes) return std::nullopt;
    uint64_t next = payload + size;
    if (layout.align > 1) next = (next + layout.align - 1) / layout.align * layout.align;
    at = static_cast<size_t>(next);
  }
  return std::nullopt;
}

const char kW64Riff[16] = {'r',    'i',    'f',    'f',    '\x2E', '\x91', '\xCF', '\x11',
                           '\xA5', '\xD6', '\x28', '\xDB', '\x04', '\xC1', '\x00', '\x00'};
const char kW64Data[16] = {'d',    'a',    't',    'a',    '\xF3', '\xAC', '\xD3', '\x11',
                           '\x8C', '\xD1', '\x00', '\xC0', '\x4F', '\x8E', '\xDB', '\x8A'};

}  // namespace

std::optional<sf_count_t> streamed_audio_start(StreamSource& stream) {
  const std::vector<char>& kept = stream.take_kept(40);
  if (kept.size() < 24) return std::nullopt;
  const auto is = [&](size_t at, const char* id) {
    return std::memcmp(kept.data() + at, id, std::strlen(id)) == 0;
  };
  const bool wave = is(8, "WAVE");
  if ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && wave)
    return walk(stream, {12, "data", 4, 4, false, false, 2, 0, false});
  if (is(0, "RIFX") && wave) return walk(stream, {12, "data", 4, 4, true, false, 2, 0, false});
  if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
    return walk(stream, {12, "SSND", 4, 4, true, false, 2, 8, true});
  if (is(0, "caff")) return walk(stream, {8, "data", 4, 8, true, false, 1, 4, false});
  if (kept.size() >= 40 && std::memcmp(kept.data(), kW64Riff, 16) == 0)
    return walk(stream, {40, kW64Data, 16, 8, false, true, 8, 0, false});
  // AU: its header says where the audio starts.
  if (is(0, ".snd") || is(0, "dns.")) {
    const uint64_t start = number_at(kept.data() + 4, 4, is(0, ".snd"));
    if (start < 24 || start > StreamSource::kKeptBytes) return std::nullopt;
    if (stream.take_kept(static_cast<sf_count_t>(start)).size() < start) return std::nullopt;
    return static_cast<sf_count_t>(start);
  }
  return std::nullopt;
}

bool decodes_as_it_arrives(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return true;
    default: return false;
  }
}

int unnamed_temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = std::string(dir) + "/.shelving-eq-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

}  // namespace shelving_eq_tool
