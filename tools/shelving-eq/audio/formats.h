// Audio formats by name: what --format and OUT's extension say, and how a format is described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace shelving_eq_tool {

struct AudioFormat {
  int format = 0;  // libsndfile's major | subtype
  int channels = 0;
  int rate_hz = 0;
};

// "WAV, 16-bit PCM"
std::string describe_format(int format);
// "WAV (Microsoft)"
std::string describe_container(int format);

// OUT's format: the container its extension names (standard output: WAV), or --format's
// (wanted: "wav", "flac", "pcm24", "float", "wav:pcm24", ...; empty: none); the encoding
// --format names, else IN's where the container holds it (a lossy one only in its own
// container), else 24-bit PCM for floating-point and lossy IN. A name with no known extension
// and no container in --format, and a --format that contradicts the extension, are UsageErrors.
int output_format(const std::string& out_path, const std::string& wanted, int input_format);
// The same for --format alone, in IN's container when it names none.
int resolve_format(const std::string& wanted, int input_format);

// The audio bytes a container with 32-bit sizes (WAV, AIFF) is given at most: 1 MiB under
// 4 GiB leaves room for its header and chunks.
inline constexpr uint64_t kSize32Limit = 0xFFFFFFFFull - (uint64_t{1} << 20);

// How a file (not a stream) of the given format holds data_bytes of audio (unknown: nullopt).
struct SizePlan {
  int format = 0;               // what is written: WAV that may not fit becomes RF64
  bool auto_downgrade = false;  // RF64 that libsndfile leaves plain WAV if it ends small
  uint64_t limit_bytes = 0;     // the audio bytes the container holds; 0: no limit
  bool fits = true;             // false: known in advance not to fit
};
SizePlan plan_for_size(int format, std::optional<uint64_t> data_bytes);
// Why format cannot hold data_bytes of audio (unknown: nullopt, said as going past the limit),
// or "" when it can: the words a refusal gives, in advance or when the limit is reached.
std::string size_limit_problem(int format, std::optional<uint64_t> data_bytes);
// The same words, whether it fits or not (for a limit met while writing).
std::string size_limit_text(int format, std::optional<uint64_t> data_bytes);
// What is wrong with a --format value, without the option's name ("" when nothing is).
std::string format_option_problem(const std::string& wanted);

// A raw encoding by name, with its byte order: FFmpeg's (s16le, f32be, ...) or one of ours that
// raw samples take (u8, pcm16: little-endian, ulaw, ...); 0 when it names none.
int raw_encoding(const std::string& name);
// Every name raw_encoding takes, for messages.
std::string raw_encoding_names();
// The few of them a help line shows: "s16le, s24le, f32le, s16be, u8, ulaw".
std::string raw_encoding_examples();
// Every container (with its extensions), encoding and raw encoding, a line each, for the help.
std::string format_table();

// Throws UsageError, with what would work, unless libsndfile writes format at this channel count
// and rate (Opus takes five rates; Vorbis and FLAC have their limits). out_shown names OUT.
void check_output_fits(const std::string& out_shown, int format, int channels, int rate_hz);

// The major format an extension such as ".flac" names, or 0.
int format_for_extension(const std::string& path);

// The frames a block codec written by libsndfile (IMA and MS ADPCM, GSM, G.72x, ...) is read
// back in whole multiples of: the last block is filled with silence. 1 for other formats.
int64_t block_frames(int format, int channels, int rate_hz);

// Bits of an integer output format (8, 16, 24, 32), or 0 for floating-point output.
int integer_bits(int format);

}  // namespace shelving_eq_tool
