// The process command's pipeline: reading, filtering and writing on threads of their own.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/shelving-eq/audio/sound_reader.h"
#include "tools/shelving-eq/audio/sound_writer.h"
#include "tools/shelving-eq/runner/equaliser.h"

namespace shelving_eq_tool {

// A step applied to each chunk's mix words before the filter (the --gain) or after it (the
// dither), on the filtering thread; may be empty.
using WordStep = std::function<void(int32_t* words, size_t count)>;

// Reads, filters and writes the whole stream on three threads, a chunk at a time, so that the
// file I/O overlaps the module's work. The module is called from this thread only, one call at a
// time, as its contract asks; so is chunk_done, with the frames filtered so far. Returns the
// frames filtered. Rethrows the first failure of any thread, once all have stopped.
int64_t filter_stream(SoundReader& reader, Equaliser& equaliser, SoundWriter& writer,
                      const std::function<void(int64_t)>& chunk_done, const WordStep& before = {},
                      const WordStep& after = {});

}  // namespace shelving_eq_tool
