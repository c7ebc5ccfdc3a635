#include "tools/shelving-eq/commands/filter_stream.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/shelving-eq/commands/hand_off.h"

namespace shelving_eq_tool {

namespace {

// Frames per file read and write; the module still gets host-sized spans of them.
constexpr size_t kChunkFrames = 65536;
// One being read, one filtered, one written, and one spare so that no stage waits for another
// to hand a chunk back.
constexpr size_t kChunksInFlight = 4;

}  // namespace

int64_t filter_stream(SoundReader& reader, Equaliser& equaliser, SoundWriter& writer,
                      const std::function<void(int64_t)>& chunk_done) {
  const Resolution resolution = equaliser.resolution();
  struct Chunk {
    std::vector<int16_t> pcm16;    // 16-bit input
    std::vector<int32_t> samples;  // 24-bit input
    std::vector<int32_t> words;
    size_t frames = 0;
  };
  const size_t chunk_words = kChunkFrames * static_cast<size_t>(reader.format().channels);
  std::vector<Chunk> chunks(kChunksInFlight);
  HandOff<Chunk> empty, filled, filtered;
  for (Chunk& chunk : chunks) {
    if (resolution == Resolution::k16Bit)
      chunk.pcm16.resize(chunk_words);
    else
      chunk.samples.resize(chunk_words);
    chunk.words.resize(chunk_words);
    empty.push(&chunk);
  }

  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto fail = [&](std::exception_ptr error) {
    {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = error;
    }
    empty.abort();
    filled.abort();
    filtered.abort();
  };
  auto read_chunks = [&] {
    try {
      while (Chunk* chunk = empty.pop()) {
        chunk->frames = resolution == Resolution::k16Bit
                            ? reader.read_pcm16(chunk->pcm16.data(), kChunkFrames)
                            : reader.read(chunk->samples.data(), kChunkFrames);
        if (chunk->frames == 0) break;
        filled.push(chunk);
      }
      filled.close();
    } catch (...) {
      fail(std::current_exception());
    }
  };
  auto write_chunks = [&] {
    try {
      while (Chunk* chunk = filtered.pop()) {
        writer.write(chunk->words.data(), chunk->frames);
        empty.push(chunk);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };

  int64_t done = 0;
  std::thread reading;
  std::thread writing;
  try {
    reading = std::thread(read_chunks);
    writing = std::thread(write_chunks);
    while (Chunk* chunk = filled.pop()) {
      if (resolution == Resolution::k16Bit)
        equaliser.run_pcm16(chunk->pcm16.data(), chunk->frames, chunk->words.data());
      else
        equaliser.run(chunk->samples.data(), chunk->frames, chunk->words.data());
      done += static_cast<int64_t>(chunk->frames);
      chunk_done(done);
      filtered.push(chunk);
    }
    filtered.close();
  } catch (...) {
    fail(std::current_exception());
  }
  if (reading.joinable()) reading.join();
  if (writing.joinable()) writing.join();
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace shelving_eq_tool
