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

// Resolves a --format value: "wav", "flac", "pcm24", "float", "wav:pcm24", ... Parts not given
// are taken from the input's format where the container allows them. Throws ToolError.
int resolve_format(const std::string& wanted, int input_format);

// The major format an extension such as ".flac" names, or 0.
int format_for_extension(const std::string& path);

// Bits of an integer output format (8, 16, 24, 32), or 0 for floating-point output.
int integer_bits(int format);

}  // namespace shelving_eq_tool
