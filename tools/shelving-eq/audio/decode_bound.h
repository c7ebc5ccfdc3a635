// The most frames an input's bytes can hold in its encoding: a decoder that gives more is making
// them up (a block codec read past its audio repeats its last blocks for ever).
#pragma once

#include <sndfile.h>

#include <cstdint>

namespace shelving_eq_tool {

// For `bytes` of input in libsndfile's format (its subtype decides) with `channels` channels.
int64_t most_frames_in(int64_t bytes, int format, int channels);

}  // namespace shelving_eq_tool
