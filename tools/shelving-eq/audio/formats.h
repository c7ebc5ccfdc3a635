// Audio formats by name: what --format and OUT's extension say, and how a format is described.
#pragma once

#include <string>

namespace shelving_eq_tool {

struct AudioFormat {
  int format = 0;  // libsndfile's major | subtype
  int channels = 0;
  int rate_hz = 0;
};

// "WAV, 16-bit PCM"
std::string describe_format(int format);

// OUT's format: the container its extension names (standard output: WAV; no extension: IN's),
// or --format's (wanted: "wav", "flac", "pcm24", "float", "wav:pcm24", ...; empty: none); the
// encoding --format names, else IN's where the container holds it. An unknown extension without
// --format, and a --format that contradicts the extension, are UsageErrors.
int output_format(const std::string& out_path, const std::string& wanted, int input_format);
// The same for --format alone.
int resolve_format(const std::string& wanted, int input_format);
// Throws UsageError unless wanted is a --format value.
void check_format_option(const std::string& wanted);

// The major format an extension such as ".flac" names, or 0.
int format_for_extension(const std::string& path);

// Bits of an integer output format (8, 16, 24, 32), or 0 for floating-point output.
int integer_bits(int format);

}  // namespace shelving_eq_tool
