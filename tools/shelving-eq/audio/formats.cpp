#include "tools/shelving-eq/audio/formats.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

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
};

constexpr Named kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8},  {"s8", SF_FORMAT_PCM_S8},     {"u8", SF_FORMAT_PCM_U8},
    {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24},  {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE}, {"ulaw", SF_FORMAT_ULAW},
    {"alaw", SF_FORMAT_ALAW},    {"vorbis", SF_FORMAT_VORBIS}, {"opus", SF_FORMAT_OPUS},
};

int find_named(const Named* table, size_t size, const std::string& name) {
  for (size_t i = 0; i < size; ++i)
    if (name == table[i].name) return table[i].format;
  return 0;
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
  return format_name(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
         format_name(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
}

namespace {

constexpr char kKnownFormats[] =
    "containers: wav aiff au caf flac ogg opus w64 rf64; encodings: pcm8 u8 pcm16 pcm24 pcm32 "
    "float double ulaw alaw vorbis opus";

// WAV and its extended forms count as one container here.
int container_family(int major) {
  return major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ? SF_FORMAT_WAV : major;
}

struct Wanted {
  int major = 0;
  int subtype = 0;
};

// A --format value's parts: a container, an encoding, or both as CONTAINER:ENCODING.
Wanted parse_format(const std::string& wanted) {
  Wanted parsed;
  std::string rest = lower(wanted);
  bool first = true;
  while (!rest.empty() || first) {
    if (wanted.empty()) break;
    first = false;
    const size_t colon = rest.find(':');
    const std::string part = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (const int m = find_named(kMajors, std::size(kMajors), part); m != 0 && !parsed.major) {
      parsed.major = m;
      if (part == "opus") parsed.subtype = SF_FORMAT_OPUS;
    } else if (const int s = find_named(kSubtypes, std::size(kSubtypes), part);
               s != 0 && !parsed.subtype) {
      parsed.subtype = s;
    } else {
      throw UsageError("--format " + wanted + ": unknown or repeated part \"" + part + "\" (" +
                       kKnownFormats + ")");
    }
  }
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

int output_format(const std::string& out_path, const std::string& wanted, int input_format) {
  const Wanted parsed = parse_format(wanted);
  const bool standard_output = out_path == "-";
  const std::string extension = standard_output ? "" : extension_of(out_path);
  const int named = extension.empty() ? 0 : find_named(kMajors, std::size(kMajors), extension);
  if (!extension.empty() && named == 0 && parsed.major == 0)
    throw UsageError("OUT " + out_path + ": no format known by the extension ." + extension +
                     "; name it .wav, .flac, .aiff, ... or give --format (" + kKnownFormats + ")");
  if (named != 0 && parsed.major != 0 && container_family(named) != container_family(parsed.major))
    throw UsageError("--format " + wanted + " contradicts OUT's extension ." + extension + " (" +
                     out_path + ")");
  const int major = parsed.major      ? parsed.major
                    : named           ? named
                    : standard_output ? int{SF_FORMAT_WAV}
                                      : input_format & SF_FORMAT_TYPEMASK;
  int subtype = parsed.subtype;
  if (subtype == 0 && !parsed.major && extension == "opus") subtype = SF_FORMAT_OPUS;
  const std::string what = wanted.empty() ? "OUT " + out_path : "--format " + wanted;
  if (subtype != 0) {
    // WAV keeps 8-bit samples unsigned.
    if (subtype == SF_FORMAT_PCM_S8 && !valid(major | subtype)) subtype = SF_FORMAT_PCM_U8;
    if (!valid(major | subtype))
      throw UsageError(what + ": " + format_name(major, SFC_GET_FORMAT_INFO) + " cannot hold " +
                       format_name(subtype, SFC_GET_FORMAT_INFO));
    return major | subtype;
  }
  const int input_subtype = input_format & SF_FORMAT_SUBMASK;
  const bool fine_input = integer_bits(input_format) == 0 || integer_bits(input_format) > 16;
  for (const int candidate :
       {input_subtype, fine_input ? int{SF_FORMAT_PCM_24} : int{SF_FORMAT_PCM_16},
        int{SF_FORMAT_PCM_16}, int{SF_FORMAT_VORBIS}, int{SF_FORMAT_FLOAT}})
    if (valid(major | candidate)) return major | candidate;
  throw UsageError(what + ": no encoding of " + format_name(major, SFC_GET_FORMAT_INFO) + " fits");
}

int resolve_format(const std::string& wanted, int input_format) {
  return output_format("", wanted, input_format);
}

void check_format_option(const std::string& wanted) { parse_format(wanted); }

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
