#include "tools/shelving-eq/audio/formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace {

struct Named {
  const char* name;
  int format;
};

// Containers by the names and extensions people use for them.
constexpr Named kMajors[] = {
    {"wav", SF_FORMAT_WAV},   {"wave", SF_FORMAT_WAV}, {"wavex", SF_FORMAT_WAVEX},
    {"aiff", SF_FORMAT_AIFF}, {"aif", SF_FORMAT_AIFF}, {"aifc", SF_FORMAT_AIFF},
    {"au", SF_FORMAT_AU},     {"snd", SF_FORMAT_AU},   {"caf", SF_FORMAT_CAF},
    {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG},  {"oga", SF_FORMAT_OGG},
    {"opus", SF_FORMAT_OGG},  {"w64", SF_FORMAT_W64},  {"rf64", SF_FORMAT_RF64},
    {"raw", SF_FORMAT_RAW},   {"pcm", SF_FORMAT_RAW},  {"mp3", SF_FORMAT_MPEG},
};

// Header-less samples by the names FFmpeg gives them (-f s16le): each implies the raw container.
constexpr Named kRawEncodings[] = {
    {"s16le", SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE}, {"s16be", SF_FORMAT_PCM_16 | SF_ENDIAN_BIG},
    {"s24le", SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE}, {"s24be", SF_FORMAT_PCM_24 | SF_ENDIAN_BIG},
    {"s32le", SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE}, {"s32be", SF_FORMAT_PCM_32 | SF_ENDIAN_BIG},
    {"f32le", SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE},  {"f32be", SF_FORMAT_FLOAT | SF_ENDIAN_BIG},
    {"f64le", SF_FORMAT_DOUBLE | SF_ENDIAN_LITTLE}, {"f64be", SF_FORMAT_DOUBLE | SF_ENDIAN_BIG},
};

constexpr Named kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8},         {"s8", SF_FORMAT_PCM_S8},
    {"u8", SF_FORMAT_PCM_U8},           {"pcm16", SF_FORMAT_PCM_16},
    {"pcm24", SF_FORMAT_PCM_24},        {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},         {"double", SF_FORMAT_DOUBLE},
    {"ulaw", SF_FORMAT_ULAW},           {"alaw", SF_FORMAT_ALAW},
    {"vorbis", SF_FORMAT_VORBIS},       {"opus", SF_FORMAT_OPUS},
    {"ima-adpcm", SF_FORMAT_IMA_ADPCM}, {"ms-adpcm", SF_FORMAT_MS_ADPCM},
    {"gsm610", SF_FORMAT_GSM610},       {"g721", SF_FORMAT_G721_32},
    {"g723-24", SF_FORMAT_G723_24},     {"g723-40", SF_FORMAT_G723_40},
    {"vox-adpcm", SF_FORMAT_VOX_ADPCM},
};

// The encodings that FFmpeg also names as raw samples (-f u8, -f alaw): where nothing names a
// container, they are raw, as s16le is.
constexpr const char* kOneByteRawNames[] = {"u8", "s8", "ulaw", "alaw"};

int find_named(const Named* table, size_t size, const std::string& name) {
  for (size_t i = 0; i < size; ++i)
    if (name == table[i].name) return table[i].format;
  return 0;
}

// Encodings whose samples have a byte order (the codecs and one-byte samples have none).
bool has_byte_order(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return true;
    default: return false;
  }
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool valid(int format) {
  SF_INFO info{};
  info.format = format;
  info.channels = 1;
  info.samplerate = 44100;
  return sf_format_check(&info) != 0;
}

std::string format_name(int format, int command) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) return "?";
  return info.name;
}

}  // namespace

std::string describe_format(int format) {
  std::string text = format_name(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
                     format_name(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
  // Header-less samples say their byte order, as nothing in the file does.
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW && has_byte_order(format))
    text += (format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ? ", big-endian" : ", little-endian";
  return text;
}

std::string describe_container(int format) {
  return format_name(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO);
}

namespace {

// The names of a table, space-separated.
std::string names_of(const Named* table, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += (i == 0 ? "" : " ") + std::string(table[i].name);
  return text;
}

// The first name a table gives format.
std::string name_of(const Named* table, size_t size, int format) {
  for (size_t i = 0; i < size; ++i)
    if (table[i].format == format) return table[i].name;
  return "?";
}

// Every container by its first name, for messages: "wav wavex aiff ...".
std::string container_names() {
  std::string text;
  for (size_t i = 0; i < std::size(kMajors); ++i)
    if (i == 0 || kMajors[i].format != kMajors[i - 1].format || kMajors[i].format == SF_FORMAT_OGG)
      text += (text.empty() ? "" : " ") + std::string(kMajors[i].name);
  return text;
}

std::string known_formats() {
  return "containers: " + container_names() +
         "; encodings: " + names_of(kSubtypes, std::size(kSubtypes)) +
         "; raw: " + names_of(kRawEncodings, std::size(kRawEncodings));
}

// The names that begin with what was typed ("s16": s16le s16be), for a hint.
std::string names_beginning(const std::string& typed) {
  std::string text;
  for (const auto& [table, size] :
       {std::pair{kMajors, std::size(kMajors)}, std::pair{kSubtypes, std::size(kSubtypes)},
        std::pair{kRawEncodings, std::size(kRawEncodings)}})
    for (size_t i = 0; i < size; ++i)
      if (!typed.empty() && std::string_view(table[i].name).substr(0, typed.size()) == typed)
        text += (text.empty() ? "" : " or ") + std::string(table[i].name);
  return text;
}

// WAV and its extended forms count as one container here.
int container_family(int major) {
  return major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ? SF_FORMAT_WAV : major;
}

struct Wanted {
  int major = 0;
  int subtype = 0;        // with the byte order, for raw samples that name it
  bool raw_name = false;  // the encoding is one of kOneByteRawNames
};

// A --format value's parts: a container, an encoding, or both as CONTAINER:ENCODING; a raw
// encoding (s16le, ...) alone names the raw container too. What is wrong goes to problem.
Wanted parse_parts(const std::string& wanted, std::string* problem) {
  Wanted parsed;
  if (wanted.empty()) {
    *problem =
        "empty; give a container, an encoding or CONTAINER:ENCODING, e.g. flac, pcm24, "
        "wav:float (see shelving-eq help formats)";
    return parsed;
  }
  std::string rest = lower(wanted);
  for (bool more = true; more;) {
    const size_t colon = rest.find(':');
    const std::string part = rest.substr(0, colon);
    more = colon != std::string::npos;
    rest = more ? rest.substr(colon + 1) : "";
    const int major = find_named(kMajors, std::size(kMajors), part);
    const int subtype = find_named(kSubtypes, std::size(kSubtypes), part);
    const int raw = find_named(kRawEncodings, std::size(kRawEncodings), part);
    if (major != 0 && parsed.major == 0) {
      parsed.major = major;
      if (part == "opus") parsed.subtype = SF_FORMAT_OPUS;
    } else if (subtype != 0 && parsed.subtype == 0) {
      parsed.subtype = subtype;
      parsed.raw_name = std::find_if(std::begin(kOneByteRawNames), std::end(kOneByteRawNames),
                                     [&](const char* name) { return part == name; }) !=
                        std::end(kOneByteRawNames);
    } else if (raw != 0 && parsed.subtype == 0 &&
               (parsed.major == 0 || parsed.major == SF_FORMAT_RAW)) {
      parsed.major = SF_FORMAT_RAW;
      parsed.subtype = raw;
    } else if (raw != 0 && parsed.subtype == 0) {
      *problem = "\"" + part + "\" is header-less raw samples, which " +
                 format_name(parsed.major, SFC_GET_FORMAT_INFO) +
                 " does not hold; give an encoding such as pcm16, or raw:" + part;
      return parsed;
    } else if (major != 0 || subtype != 0 || raw != 0) {
      *problem = "\"" + part + "\" repeats what an earlier part said; give CONTAINER:ENCODING";
      return parsed;
    } else {
      const std::string close = names_beginning(part);
      *problem =
          part.empty() ? "an empty part; give CONTAINER:ENCODING, e.g. wav:float"
          : close.empty()
              ? "\"" + part + "\" is not a container or an encoding (" + known_formats() + ")"
              : "\"" + part + "\" is not a container or an encoding; did you mean " + close +
                    "? (see shelving-eq help formats)";
      return parsed;
    }
  }
  return parsed;
}

Wanted parse_format(const std::string& wanted) {
  if (wanted.empty()) return {};  // none given
  std::string problem;
  const Wanted parsed = parse_parts(wanted, &problem);
  if (!problem.empty()) throw UsageError("--format " + wanted + ": " + problem);
  return parsed;
}

std::string extension_of(const std::string& path) {
  const std::string extension = lower(std::filesystem::path(path).extension().string());
  return extension.empty() ? extension : extension.substr(1);
}

}  // namespace

int format_for_extension(const std::string& path) {
  const std::string extension = extension_of(path);
  return extension.empty() ? 0 : find_named(kMajors, std::size(kMajors), extension);
}

int raw_encoding(const std::string& name) {
  const std::string wanted = lower(name);
  if (const int raw = find_named(kRawEncodings, std::size(kRawEncodings), wanted)) return raw;
  const int subtype = find_named(kSubtypes, std::size(kSubtypes), wanted);
  if (subtype == 0 || !valid(SF_FORMAT_RAW | subtype)) return 0;
  return subtype | (has_byte_order(subtype) ? int{SF_ENDIAN_LITTLE} : 0);
}

std::string raw_encoding_names() {
  std::string text = names_of(kRawEncodings, std::size(kRawEncodings));
  for (const Named& named : kSubtypes)
    if (integer_bits(named.format) == 8 || named.format == SF_FORMAT_ULAW ||
        named.format == SF_FORMAT_ALAW)
      text += std::string(" ") + named.name;
  return text;
}

std::string raw_encoding_examples() {
  // Little-endian 16-bit, 24-bit and float, a big-endian one, then the one-byte encodings met most.
  constexpr int kShownRaw[] = {
      SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE,
      SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE, SF_FORMAT_PCM_16 | SF_ENDIAN_BIG};
  constexpr int kShownOneByte[] = {SF_FORMAT_PCM_U8, SF_FORMAT_ULAW};
  std::string text;
  for (const int format : kShownRaw)
    text += (text.empty() ? "" : ", ") + name_of(kRawEncodings, std::size(kRawEncodings), format);
  for (const int format : kShownOneByte)
    text += ", " + name_of(kSubtypes, std::size(kSubtypes), format);
  return text;
}

std::string format_table() {
  std::string text = "Containers: OUT's extension, or --format NAME (the first of a line):\n";
  for (size_t i = 0; i < std::size(kMajors);) {
    const int major = kMajors[i].format;
    std::string names = "  ";
    size_t j = i;
    // "opus" is the Ogg container with the Opus encoding: a line of its own.
    do {
      names += std::string(j == i ? "" : " ") + "." + kMajors[j].name;
      ++j;
    } while (j < std::size(kMajors) && kMajors[j].format == major &&
             std::string(kMajors[j].name) != "opus" && std::string(kMajors[i].name) != "opus");
    names.resize(std::max<size_t>(names.size() + 2, 22), ' ');
    text += names + describe_container(major) +
            (std::string(kMajors[i].name) == "opus" ? ", Opus" : "") + "\n";
    i = j;
  }
  text += "Encodings: --format ENCODING, or CONTAINER:ENCODING:\n";
  for (const Named& named : kSubtypes) {
    std::string name = std::string("  ") + named.name;
    name.resize(22, ' ');
    text += name + format_name(named.format, SFC_GET_FORMAT_INFO) + "\n";
  }
  text += "Raw samples, no header: --format NAME, and --encoding NAME for a raw IN:\n";
  for (const Named& named : kRawEncodings) {
    std::string name = std::string("  ") + named.name;
    name.resize(22, ' ');
    text +=
        name + format_name(named.format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO) +
        ((named.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ? ", big-endian" : ", little-endian") +
        "\n";
  }
  return text;
}

namespace {

bool lossy(int subtype) {
  return subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
         subtype == SF_FORMAT_MPEG_LAYER_III || subtype == SF_FORMAT_VORBIS ||
         subtype == SF_FORMAT_OPUS;
}

// The lossy codecs of the sample containers: encoded again they add their noise a second time,
// and their blocks may pad the length.
bool lossy_block_codec(int subtype) {
  switch (subtype) {
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32: return true;
    default: return false;
  }
}

// ".wav .wave ... .rf64": every extension OUT may have.
std::string known_extensions() {
  std::string text;
  for (const Named& named : kMajors) text += std::string(text.empty() ? "." : " .") + named.name;
  return text;
}

// The encoding for the container major: subtype when given (checked), else IN's where the
// container holds it. MP3, Vorbis and Opus are kept only in their own container: libsndfile
// passes MP3 in WAV as a format it then cannot write, and a lossless OUT wants samples. Those
// inputs, like floating-point ones, are decoded to floating point: 24 bits keep all of that with
// no dither. The block codecs (ADPCM, GSM, G.72x) are never kept unless named: they decode to
// 16-bit samples, which 16-bit PCM holds whole.
// Raw samples are little-endian unless they say otherwise (or raw IN did).
int encoding_for(int major, int subtype, int input_format, const std::string& what) {
  const auto ordered = [&](int format) {
    if (major != SF_FORMAT_RAW || (format & SF_FORMAT_ENDMASK) != 0 || !has_byte_order(format))
      return format;
    const int input_order =
        (input_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW ? input_format & SF_FORMAT_ENDMASK : 0;
    return format | (input_order != 0 ? input_order : int{SF_ENDIAN_LITTLE});
  };
  if (subtype != 0) {
    // WAV keeps 8-bit samples unsigned.
    if (subtype == SF_FORMAT_PCM_S8 && !valid(major | subtype)) subtype = SF_FORMAT_PCM_U8;
    if (!valid(major | subtype))
      throw UsageError(what + ": " + format_name(major, SFC_GET_FORMAT_INFO) + " cannot hold " +
                       format_name(subtype & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO) +
                       " (see shelving-eq help formats)");
    return ordered(major | subtype);
  }
  const int input_subtype = input_format & SF_FORMAT_SUBMASK;
  const bool keep_input = !lossy_block_codec(input_subtype) &&
                          (!lossy(input_subtype) || major == (input_format & SF_FORMAT_TYPEMASK));
  const bool fine_input = integer_bits(input_format) == 0 || integer_bits(input_format) > 16;
  for (const int candidate :
       {keep_input ? input_subtype : 0, fine_input ? int{SF_FORMAT_PCM_24} : int{SF_FORMAT_PCM_16},
        int{SF_FORMAT_PCM_16}, int{SF_FORMAT_VORBIS}, int{SF_FORMAT_MPEG_LAYER_III},
        int{SF_FORMAT_FLOAT}})
    if (candidate != 0 && valid(major | candidate)) return ordered(major | candidate);
  throw UsageError(what + ": no encoding of " + format_name(major, SFC_GET_FORMAT_INFO) + " fits");
}

// The first name of a container, for a suggested file name.
const char* name_of_container(int major) {
  for (const Named& named : kMajors)
    if (named.format == major) return named.name;
  return "wav";
}

}  // namespace

int output_format(const std::string& out_path, const std::string& wanted, int input_format) {
  const Wanted parsed = parse_format(wanted);
  const bool standard_output = out_path == "-";
  const std::string extension = standard_output ? "" : extension_of(out_path);
  const int named = extension.empty() ? 0 : find_named(kMajors, std::size(kMajors), extension);
  // The name decides the container: a file whose name does not say it would be read back as
  // whatever its bytes happen to be.
  // u8, s8, ulaw and alaw with no container named are raw samples, as s16le is.
  const bool one_byte_raw = named == 0 && parsed.major == 0 && parsed.raw_name;
  if (!standard_output && named == 0 && parsed.major == 0 && !one_byte_raw)
    throw UsageError("OUT " + out_path + ": " +
                     (extension.empty() ? std::string("no extension")
                                        : "no format known by the extension ." + extension) +
                     "; name it with one of " + known_extensions() +
                     ", or give --format a container");
  const auto renamed = [&](const char* container) {
    return std::filesystem::path(out_path).replace_extension(container).string();
  };
  if (named != 0 && parsed.major != 0 && container_family(named) != container_family(parsed.major))
    throw UsageError("--format " + wanted + " contradicts OUT's extension ." + extension + " (" +
                     out_path + "); name OUT " + renamed(name_of_container(parsed.major)) +
                     ", or leave --format out");
  int subtype = parsed.subtype;
  // .opus is Ogg with Opus in it, and only that.
  if (extension == "opus") {
    if (subtype != 0 && subtype != SF_FORMAT_OPUS)
      throw UsageError("--format " + wanted + " contradicts OUT's extension .opus (" + out_path +
                       "), which holds Opus; name OUT " + renamed("ogg") +
                       " for Ogg with another encoding, or leave --format out");
    subtype = SF_FORMAT_OPUS;
  }
  // Standard output has no name: WAV, unless --format says otherwise.
  const int major = parsed.major   ? parsed.major
                    : named        ? named
                    : one_byte_raw ? int{SF_FORMAT_RAW}
                                   : int{SF_FORMAT_WAV};
  return encoding_for(major, subtype, input_format,
                      wanted.empty() ? "OUT " + out_path : "--format " + wanted);
}

int resolve_format(const std::string& wanted, int input_format) {
  const Wanted parsed = parse_format(wanted);
  return encoding_for(parsed.major ? parsed.major : input_format & SF_FORMAT_TYPEMASK,
                      parsed.subtype, input_format, "--format " + wanted);
}

namespace {

// A file libsndfile writes nowhere: for asking an encoder whether it takes a rate and channels.
struct NullFile {
  sf_count_t position = 0;
  sf_count_t length = 0;
};

SF_VIRTUAL_IO null_io() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* data) { return static_cast<NullFile*>(data)->length; };
  io.seek = [](sf_count_t offset, int whence, void* data) {
    auto* file = static_cast<NullFile*>(data);
    file->position = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? file->position + offset
                                          : file->length + offset;
    return file->position;
  };
  io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
  io.write = [](const void*, sf_count_t count, void* data) {
    auto* file = static_cast<NullFile*>(data);
    file->position += count;
    file->length = std::max(file->length, file->position);
    return count;
  };
  io.tell = [](void* data) { return static_cast<NullFile*>(data)->position; };
  return io;
}

// Whether libsndfile writes format at this rate and channel count; "" if so, else its reason.
// The codecs in Ogg and FLAC decide only when their encoder starts: one is started on nothing.
std::string refusal(int format, int channels, int rate_hz) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate_hz;
  if (!sf_format_check(&info)) return "not taken";
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_OGG && major != SF_FORMAT_FLAC && major != SF_FORMAT_MPEG) return "";
  // Starting an encoder costs a Vorbis run a few milliseconds: only what lies beyond the rates
  // and channels every encoder here takes is tried (Opus has five rates, by its design).
  const bool opus = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
  const bool opus_rate = rate_hz == 8000 || rate_hz == 12000 || rate_hz == 16000 ||
                         rate_hz == 24000 || rate_hz == 48000;
  if (major != SF_FORMAT_MPEG &&
      (opus ? opus_rate && channels <= 8 : rate_hz <= 192000 && channels <= 8))
    return "";
  NullFile nowhere;
  SF_VIRTUAL_IO io = null_io();
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &nowhere);
  if (file == nullptr) return sf_strerror(nullptr);
  // Vorbis sets its encoder up at the first write.
  std::vector<float> frame(static_cast<size_t>(channels), 0.0f);
  std::string reason;
  if (sf_writef_float(file, frame.data(), 1) != 1) reason = sf_strerror(file);
  sf_close(file);
  return reason;
}

}  // namespace

void check_output_fits(const std::string& out_shown, int format, int channels, int rate_hz) {
  if (refusal(format, channels, rate_hz).empty()) return;
  const std::string layout = (channels == 1   ? std::string("mono")
                              : channels == 2 ? "stereo"
                                              : std::to_string(channels) + " channels") +
                             " at " + std::to_string(rate_hz) + " Hz";
  std::string hint;
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS && refusal(format, channels, 48000).empty()) {
    hint =
        "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz: resample IN first (sox -r 48000, "
        "ffmpeg -ar 48000), or choose .ogg or .flac";
  } else {
    std::string takers;
    for (const int major : {int{SF_FORMAT_WAV}, int{SF_FORMAT_W64}, int{SF_FORMAT_CAF},
                            int{SF_FORMAT_FLAC}, int{SF_FORMAT_RF64}, int{SF_FORMAT_AIFF}})
      if (major != (format & SF_FORMAT_TYPEMASK) &&
          refusal(major | SF_FORMAT_PCM_24, channels, rate_hz).empty())
        takers += std::string(takers.empty() ? "." : ", .") + name_of_container(major);
    hint = takers.empty() ? "no container here takes it" : "choose one that does: " + takers;
  }
  throw UsageError(out_shown + ": " + describe_format(format) + " cannot hold " + layout + "; " +
                   hint);
}

namespace {

// A file libsndfile writes into memory and reads back.
struct MemoryFile {
  std::vector<char> bytes;
  sf_count_t position = 0;
};

SF_VIRTUAL_IO memory_io() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* data) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(data)->bytes.size());
  };
  io.seek = [](sf_count_t offset, int whence, void* data) {
    auto* file = static_cast<MemoryFile*>(data);
    const auto length = static_cast<sf_count_t>(file->bytes.size());
    file->position = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? file->position + offset
                                          : length + offset;
    return file->position;
  };
  io.read = [](void* out, sf_count_t count, void* data) {
    auto* file = static_cast<MemoryFile*>(data);
    const auto length = static_cast<sf_count_t>(file->bytes.size());
    const sf_count_t got = std::clamp<sf_count_t>(length - file->position, 0, count);
    std::copy_n(file->bytes.data() + file->position, got, static_cast<char*>(out));
    file->position += got;
    return got;
  };
  io.write = [](const void* in, sf_count_t count, void* data) {
    auto* file = static_cast<MemoryFile*>(data);
    const auto end = static_cast<size_t>(file->position + count);
    if (file->bytes.size() < end) file->bytes.resize(end);
    std::copy_n(static_cast<const char*>(in), count, file->bytes.data() + file->position);
    file->position += count;
    return count;
  };
  io.tell = [](void* data) { return static_cast<MemoryFile*>(data)->position; };
  return io;
}

}  // namespace

int64_t block_frames(int format, int channels, int rate_hz) {
  if (!lossy_block_codec(format & SF_FORMAT_SUBMASK)) return 1;
  // One frame written: libsndfile fills the block it starts and reads the whole block back.
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate_hz;
  MemoryFile memory;
  SF_VIRTUAL_IO io = memory_io();
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (file == nullptr) return 1;
  const std::vector<short> frame(static_cast<size_t>(channels), 0);
  sf_writef_short(file, frame.data(), 1);
  sf_close(file);
  memory.position = 0;
  SF_INFO read_info = info;
  if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) read_info = {};
  file = sf_open_virtual(&io, SFM_READ, &read_info, &memory);
  if (file == nullptr) return 1;
  std::vector<short> samples(static_cast<size_t>(channels) * 4096);
  int64_t frames = 0;
  for (sf_count_t got; (got = sf_readf_short(file, samples.data(), 4096)) > 0;) frames += got;
  sf_close(file);
  return std::max<int64_t>(frames, 1);
}

SizePlan plan_for_size(int format, std::optional<uint64_t> data_bytes) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int rf64 = SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
  SizePlan plan;
  plan.format = format;
  const bool fits = data_bytes && *data_bytes <= kSize32Limit;
  if ((major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && !fits && valid(rf64)) {
    // libsndfile writes RF64 and, if the end comes before 4 GiB, makes it a RIFF file again.
    plan.format = rf64;
    plan.auto_downgrade = true;
  } else if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF) {
    plan.limit_bytes = kSize32Limit;
    plan.fits = !data_bytes || *data_bytes <= kSize32Limit;
  }
  return plan;
}

std::string size_limit_problem(int format, std::optional<uint64_t> data_bytes) {
  return plan_for_size(format, data_bytes).fits ? "" : size_limit_text(format, data_bytes);
}

std::string size_limit_text(int format, std::optional<uint64_t> data_bytes) {
  char size[32] = "";
  if (data_bytes)
    std::snprintf(size, sizeof size, "%.2f GB", static_cast<double>(*data_bytes) / 1e9);
  return describe_container(format) +
         " holds at most 4 GiB of audio (its sizes are 32-bit), and IN's " +
         (data_bytes ? std::string("comes to ") + size : std::string("goes on past that")) +
         "; choose .rf64, .w64, .caf or .flac";
}

std::string format_option_problem(const std::string& wanted) {
  std::string problem;
  parse_parts(wanted, &problem);
  return problem;
}

int integer_bits(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_DPCM_8: return 8;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_DWVW_N: return 32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return 0;
    default: return 16;  // 16-bit PCM and the codecs libsndfile feeds with 16-bit samples
  }
}

}  // namespace shelving_eq_tool
