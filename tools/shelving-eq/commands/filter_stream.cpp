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

// Buffers sized to the stream (a short file needs no full-sized chunks) and left uninitialised:
// zero-filling pages that the reader overwrites costs a short run most of its time.
struct Chunk {
  std::unique_ptr<int16_t[]> pcm16;  // 16-bit input
  std::unique_ptr<int32_t[]> input;  // input as mix words
  std::unique_ptr<int32_t[]> words;  // filtered
  size_t frames = 0;
};

// One stream's reading into chunks and filtering of them, whichever thread does each.
class ChunkedStream {
 public:
  ChunkedStream(SoundReader& reader, Equaliser& equaliser,
                const std::function<void(int64_t)>& chunk_done, const WordStep& before,
                const WordStep& after)
      : reader_(reader),
        equaliser_(equaliser),
        chunk_done_(chunk_done),
        before_(before),
        after_(after),
        pcm16_(reader.kind() == InputKind::kPcm16),
        channels_(static_cast<size_t>(reader.format().channels)),
        chunk_frames_(reader.frames() ? std::clamp<size_t>(static_cast<size_t>(*reader.frames()), 1,
                                                           kChunkFrames)
                                      : kChunkFrames) {}

  // A short file (no more than the chunks in flight would hold) is read, filtered and written in
  // turn on this thread, through one chunk: starting two threads would cost it more than their
  // overlap saves.
  bool in_turn() const {
    return reader_.frames() &&
           static_cast<size_t>(*reader_.frames()) <= kChunksInFlight * chunk_frames_;
  }

  std::vector<Chunk> make_chunks(size_t count) const {
    const size_t chunk_words = chunk_frames_ * channels_;
    std::vector<Chunk> chunks(count);
    for (Chunk& chunk : chunks) {
      if (pcm16_ && !before_)
        chunk.pcm16.reset(new int16_t[chunk_words]);
      else
        chunk.input.reset(new int32_t[chunk_words]);
      chunk.words.reset(new int32_t[chunk_words]);
    }
    return chunks;
  }

  // One chunk's frames from the reader, as the filter takes them; none at the stream's end.
  void read_into(Chunk& chunk) {
    if (chunk.pcm16) {
      chunk.frames = reader_.read_pcm16(chunk.pcm16.get(), chunk_frames_);
    } else if (pcm16_) {
      // 16-bit input under a step of its own: made into the words the PCM16 merge would mix.
      auto* narrow = reinterpret_cast<int16_t*>(chunk.words.get());
      chunk.frames = reader_.read_pcm16(narrow, chunk_frames_);
      for (size_t i = 0; i < chunk.frames * channels_; ++i)
        chunk.input[i] = int32_t{narrow[i]} * kPcm16Volume;
    } else {
      chunk.frames = reader_.read_words(chunk.input.get(), chunk_frames_);
    }
  }

  // The module's call, and the steps around it; on one thread only.
  void filter(Chunk& chunk) {
    const size_t count = chunk.frames * channels_;
    if (chunk.pcm16) {
      equaliser_.run_pcm16(chunk.pcm16.get(), chunk.frames, chunk.words.get());
    } else {
      if (before_) before_(chunk.input.get(), count);
      equaliser_.run_words(chunk.input.get(), chunk.frames, chunk.words.get());
    }
    if (after_) after_(chunk.words.get(), count);
    done_ += static_cast<int64_t>(chunk.frames);
    chunk_done_(done_);
  }

  int64_t done() const { return done_; }

 private:
  SoundReader& reader_;
  Equaliser& equaliser_;
  const std::function<void(int64_t)>& chunk_done_;
  const WordStep& before_;
  const WordStep& after_;
  const bool pcm16_;
  const size_t channels_;
  const size_t chunk_frames_;
  int64_t done_ = 0;
};

void filter_in_turn(ChunkedStream& stream, SoundWriter& writer) {
  std::vector<Chunk> chunks = stream.make_chunks(1);
  Chunk& chunk = chunks.front();
  for (stream.read_into(chunk); chunk.frames > 0; stream.read_into(chunk)) {
    stream.filter(chunk);
    writer.write(chunk.words.get(), chunk.frames);
  }
}

// Reading and writing on threads of their own, filtering on this one. The first failure aborts
// every hand-off, so that no thread waits for a chunk that will not come.
class Pipeline {
 public:
  Pipeline(ChunkedStream& stream, SoundWriter& writer)
      : stream_(stream), writer_(writer), chunks_(stream.make_chunks(kChunksInFlight)) {
    for (Chunk& chunk : chunks_) empty_.push(&chunk);
  }

  void run() {
    std::thread reading;
    std::thread writing;
    try {
      reading = std::thread([this] { guarded([this] { read_chunks(); }); });
      writing = std::thread([this] { guarded([this] { write_chunks(); }); });
      filter_chunks();
    } catch (...) {
      fail(std::current_exception());
    }
    if (reading.joinable()) reading.join();
    if (writing.joinable()) writing.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void read_chunks() {
    while (Chunk* chunk = empty_.pop()) {
      stream_.read_into(*chunk);
      if (chunk->frames == 0) break;
      filled_.push(chunk);
    }
    filled_.close();
  }

  void filter_chunks() {
    while (Chunk* chunk = filled_.pop()) {
      stream_.filter(*chunk);
      filtered_.push(chunk);
    }
    filtered_.close();
  }

  void write_chunks() {
    while (Chunk* chunk = filtered_.pop()) {
      writer_.write(chunk->words.get(), chunk->frames);
      empty_.push(chunk);
    }
  }

  template <typename Stage>
  void guarded(Stage stage) {
    try {
      stage();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr error) {
    {
      const std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = error;
    }
    empty_.abort();
    filled_.abort();
    filtered_.abort();
  }

  ChunkedStream& stream_;
  SoundWriter& writer_;
  std::vector<Chunk> chunks_;
  HandOff<Chunk> empty_, filled_, filtered_;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

}  // namespace

int64_t filter_stream(SoundReader& reader, Equaliser& equaliser, SoundWriter& writer,
                      const std::function<void(int64_t)>& chunk_done, const WordStep& before,
                      const WordStep& after) {
  ChunkedStream stream(reader, equaliser, chunk_done, before, after);
  if (stream.in_turn())
    filter_in_turn(stream, writer);
  else
    Pipeline(stream, writer).run();
  return stream.done();
}

}  // namespace shelving_eq_tool
