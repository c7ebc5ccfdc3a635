#include "tools/shelving-eq/commands/filter_stream.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/shelving-eq/commands/hand_off.h"

namespace shelving_eq_tool {

namespace {

// Frames per file read and write; the module still gets host-sized spans of them. Small enough
// that the buffers of a short file cost few page faults, large enough for the threads to stream.
constexpr size_t kChunkFrames = 16384;
// One being read, one filtered, one written, and one spare so that no stage waits for another
// to hand a chunk back.
constexpr size_t kChunksInFlight = 4;

// Buffers sized to the stream (a short file needs no 65536-frame chunks) and left
// uninitialised: zero-filling pages that the reader overwrites costs a short run most of its time.
struct Chunk {
  std::unique_ptr<int16_t[]> pcm16;  // 16-bit input
  std::unique_ptr<int32_t[]> input;  // input as mix words
  std::unique_ptr<int32_t[]> words;  // filtered
  size_t frames = 0;
};

}  // namespace

int64_t filter_stream(SoundReader& reader, Equaliser& equaliser, SoundWriter& writer,
                      const std::function<void(int64_t)>& chunk_done, const WordStep& before,
                      const WordStep& after) {
  const bool pcm16 = reader.kind() == InputKind::kPcm16;
  const auto channels = static_cast<size_t>(reader.format().channels);
  const size_t chunk_frames =
      reader.frames() ? std::clamp<size_t>(static_cast<size_t>(*reader.frames()), 1, kChunkFrames)
                      : kChunkFrames;
  const size_t chunk_words = chunk_frames * channels;
  // A short file (no more than the chunks in flight would hold) is read, filtered and written in
  // turn on this thread, through one chunk: starting two threads would cost it more than their
  // overlap saves.
  const bool in_turn =
      reader.frames() && static_cast<size_t>(*reader.frames()) <= kChunksInFlight * chunk_frames;
  const size_t in_flight = in_turn ? 1 : kChunksInFlight;
  std::vector<Chunk> chunks(in_flight);
  HandOff<Chunk> empty, filled, filtered;
  for (Chunk& chunk : chunks) {
    if (pcm16 && !before)
      chunk.pcm16.reset(new int16_t[chunk_words]);
    else
      chunk.input.reset(new int32_t[chunk_words]);
    chunk.words.reset(new int32_t[chunk_words]);
    empty.push(&chunk);
  }

  // One chunk's frames from the reader, as the filter takes them.
  auto read_into = [&](Chunk& chunk) {
    if (chunk.pcm16) {
      chunk.frames = reader.read_pcm16(chunk.pcm16.get(), chunk_frames);
    } else if (pcm16) {
      // 16-bit input under a step of its own: made into the words the PCM16 merge would mix.
      auto* narrow = reinterpret_cast<int16_t*>(chunk.words.get());
      chunk.frames = reader.read_pcm16(narrow, chunk_frames);
      for (size_t i = 0; i < chunk.frames * channels; ++i)
        chunk.input[i] = int32_t{narrow[i]} * kPcm16Volume;
    } else {
      chunk.frames = reader.read_words(chunk.input.get(), chunk_frames);
    }
  };
  int64_t done = 0;
  auto filter = [&](Chunk& chunk) {
    const size_t count = chunk.frames * channels;
    if (chunk.pcm16) {
      equaliser.run_pcm16(chunk.pcm16.get(), chunk.frames, chunk.words.get());
    } else {
      if (before) before(chunk.input.get(), count);
      equaliser.run_words(chunk.input.get(), chunk.frames, chunk.words.get());
    }
    if (after) after(chunk.words.get(), count);
    done += static_cast<int64_t>(chunk.frames);
    chunk_done(done);
  };
  if (in_turn) {
    Chunk& chunk = chunks.front();
    for (read_into(chunk); chunk.frames > 0; read_into(chunk)) {
      filter(chunk);
      writer.write(chunk.words.get(), chunk.frames);
    }
    return done;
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
        read_into(*chunk);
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
        writer.write(chunk->words.get(), chunk->frames);
        empty.push(chunk);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };

  std::thread reading;
  std::thread writing;
  try {
    reading = std::thread(read_chunks);
    writing = std::thread(write_chunks);
    while (Chunk* chunk = filled.pop()) {
      filter(*chunk);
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
