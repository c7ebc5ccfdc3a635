// Which streams are read as they arrive, and a copy for the rest. A stream of samples in a
// container whose header comes before its audio (WAV, RF64, W64, AIFF, AU, CAF) is decoded as
// it comes: its output starts before its input ends. Everything else (compressed codecs, whose
// readers need the length or seek far, and containers known by their length or walked to their
// end) is copied whole into an unnamed temporary file and decoded from there, as a file.
#pragma once

#include <sndfile.h>

#include <optional>

#include "tools/shelving-eq/audio/stream_source.h"

namespace shelving_eq_tool {

// Takes the stream through its header, up to where its audio starts, and returns that offset;
// nullopt where the stream is not of a container read as it arrives, or its header does not
// end within the kept stretch.
std::optional<sf_count_t> streamed_audio_start(StreamSource& stream);

// True for the encodings decoded as they arrive: PCM, floating point, A-law, mu-law.
bool decodes_as_it_arrives(int format);

// An unnamed temporary file in TMPDIR (else /tmp), open for reading and writing, which the kernel
// frees however the process ends; where the file system cannot make one, a named file removed
// at once. -1 with errno set.
int unnamed_temporary_file();

}  // namespace shelving_eq_tool
