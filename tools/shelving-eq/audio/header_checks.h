// What a header says that libsndfile does not check, or reads past: a rate that is none (0, a
// denormal, NaN, infinity), and AIFF's frame count beside the audio its sound data holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/shelving-eq/audio/header_mend.h"

namespace shelving_eq_tool {

// The rate a header gives (AIFF's 80-bit COMM rate, CAF's double, IRCAM's float; the whole
// numbers of WAV, RF64, W64 and AU), where the first bytes hold it: "" when it is a rate, else
// what is wrong ("no rate: its header says 0 Hz"). libsndfile makes whole numbers of the
// floating-point ones (0 and denormals 1 Hz, NaN 67108864 Hz) and refuses a whole 0 opaquely.
std::string rate_problem(const char* first, size_t count);

// The frames an AIFF's COMM chunk promises, where the first bytes hold it.
std::optional<uint64_t> aiff_comm_frames(const char* first, size_t count);

// One warning where COMM's count and the frames the sound data holds disagree (nothing where
// they agree, or COMM holds SoX's placeholder for an unknown length); audio_frames wins.
std::string comm_disagreement(const std::string& shown, std::optional<uint64_t> comm_frames,
                              int64_t audio_frames, int frame_bytes, int rate_hz);

// The warning for an input whose audio went on past the frames its header promised (a FLAC's
// STREAMINFO total): all of it is filtered.
std::string longer_than_header(const std::string& shown, int64_t frames, int64_t promised,
                               int rate_hz);

// The same, for what SoundReader holds: the input's first bytes as the mend saw them.
inline std::string header_rate_problem(const MendedInput& input) {
  return rate_problem(input.first_bytes().data(), input.first_bytes().size());
}
inline std::string header_count_disagreement(const MendedInput& input, const std::string& shown,
                                             int64_t audio_frames, int frame_bytes, int rate_hz) {
  return comm_disagreement(shown,
                           aiff_comm_frames(input.first_bytes().data(), input.first_bytes().size()),
                           audio_frames, frame_bytes, rate_hz);
}

}  // namespace shelving_eq_tool
