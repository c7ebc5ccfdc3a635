#include "tools/shelving-eq/audio/formats.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>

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

std::string describe_container(int format) {
  return format_name(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO);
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

namespace {

bool lossy(int subtype) {
  return subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
         subtype == SF_FORMAT_MPEG_LAYER_III || subtype == SF_FORMAT_VORBIS ||
         subtype == SF_FORMAT_OPUS;
}

// ".wav .wave ... .rf64": every extension OUT may have.
std::string known_extensions() {
  std::string text;
  for (const Named& named : kMajors) text += std::string(text.empty() ? "." : " .") + named.name;
  return text;
}

// The encoding for the container major: subtype when given (checked), else IN's where the
// container holds it. A lossy codec is kept only in its own container: libsndfile passes MP3 in
// WAV as a format it then cannot write, and a lossless OUT wants samples. Those inputs, like
// floating-point ones, are decoded to floating point: 24 bits keep all of that with no dither.
int encoding_for(int major, int subtype, int input_format, const std::string& what) {
  if (subtype != 0) {
    // WAV keeps 8-bit samples unsigned.
    if (subtype == SF_FORMAT_PCM_S8 && !valid(major | subtype)) subtype = SF_FORMAT_PCM_U8;
    if (!valid(major | subtype))
      throw UsageError(what + ": " + format_name(major, SFC_GET_FORMAT_INFO) + " cannot hold " +
                       format_name(subtype, SFC_GET_FORMAT_INFO));
    return major | subtype;
  }
  const int input_subtype = input_format & SF_FORMAT_SUBMASK;
  const bool keep_input = !lossy(input_subtype) || major == (input_format & SF_FORMAT_TYPEMASK);
  const bool fine_input = integer_bits(input_format) == 0 || integer_bits(input_format) > 16;
  for (const int candidate :
       {keep_input ? input_subtype : 0, fine_input ? int{SF_FORMAT_PCM_24} : int{SF_FORMAT_PCM_16},
        int{SF_FORMAT_PCM_16}, int{SF_FORMAT_VORBIS}, int{SF_FORMAT_FLOAT}})
    if (candidate != 0 && valid(major | candidate)) return major | candidate;
  throw UsageError(what + ": no encoding of " + format_name(major, SFC_GET_FORMAT_INFO) + " fits");
}

}  // namespace

int output_format(const std::string& out_path, const std::string& wanted, int input_format) {
  const Wanted parsed = parse_format(wanted);
  const bool standard_output = out_path == "-";
  const std::string extension = standard_output ? "" : extension_of(out_path);
  const int named = extension.empty() ? 0 : find_named(kMajors, std::size(kMajors), extension);
  // The name decides the container: a file whose name does not say it would be read back as
  // whatever its bytes happen to be.
  if (!standard_output && named == 0 && parsed.major == 0)
    throw UsageError("OUT " + out_path + ": " +
                     (extension.empty() ? std::string("no extension")
                                        : "no format known by the extension ." + extension) +
                     "; name it with one of " + known_extensions() +
                     ", or give --format a container");
  if (named != 0 && parsed.major != 0 && container_family(named) != container_family(parsed.major))
    throw UsageError("--format " + wanted + " contradicts OUT's extension ." + extension + " (" +
                     out_path + ")");
  // Standard output has no name: WAV, unless --format says otherwise.
  const int major = parsed.major ? parsed.major : named ? named : int{SF_FORMAT_WAV};
  int subtype = parsed.subtype;
  if (subtype == 0 && !parsed.major && extension == "opus") subtype = SF_FORMAT_OPUS;
  return encoding_for(major, subtype, input_format,
                      wanted.empty() ? "OUT " + out_path : "--format " + wanted);
}

int resolve_format(const std::string& wanted, int input_format) {
  const Wanted parsed = parse_format(wanted);
  return encoding_for(parsed.major ? parsed.major : input_format & SF_FORMAT_TYPEMASK,
                      parsed.subtype, input_format, "--format " + wanted);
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
