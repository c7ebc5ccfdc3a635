/*
 * Gives libsndfile a virtual file to write to while the bytes go one way into an OutputFile. The
 * callbacks share two offsets: position_, where libsndfile believes it is, and emitted_, how far
 * the output has got. Until release is called, writes gather in held_ and nothing is sent; release
 * patches the sizes in those bytes and sends them, and later writes go out as they come. A failed
 * write leaves its reason in error_, because a callback can return only a count.
 */
#include "tools/shelving-eq/audio/stream_sink.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace shelving_eq_tool {

namespace {

void put_le32(unsigned char* at, uint64_t value) {
  // A value past 32 bits becomes 0xFFFFFFFF, the mark for an unknown size; a plain cast would wrap
  // 4294967296 to 0.
  const auto v = static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_le32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

RiffStreamSink* sink(void* user_data) { return static_cast<RiffStreamSink*>(user_data); }

}  // namespace

int riff_bytes_per_sample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
  }
}

SF_VIRTUAL_IO RiffStreamSink::callbacks() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) -> sf_count_t {
    return std::max(sink(user)->position_, sink(user)->emitted_);
  };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    return sink(user)->seek(offset, whence);
  };
  io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.write = [](const void* data, sf_count_t count, void* user) {
    return sink(user)->write(data, count);
  };
  io.tell = [](void* user) { return sink(user)->position_; };
  return io;
}

sf_count_t RiffStreamSink::seek(sf_count_t offset, int whence) {
  const sf_count_t end = std::max(position_, emitted_);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : end;
  if (base + offset < 0) return -1;
  position_ = base + offset;
  return position_;
}

// Called from within libsndfile: a failure is kept for the writer, never thrown through it.
sf_count_t RiffStreamSink::write(const void* data, sf_count_t count) {
  try {
    return pass_on(data, count);
  } catch (const std::exception& e) {
    error_ = e.what();
    return 0;
  }
}

sf_count_t RiffStreamSink::pass_on(const void* data, sf_count_t count) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!released_) {
    const auto end = static_cast<size_t>(position_ + count);
    // Grows only: going back to rewrite the start of the header must not cut off what follows it.
    if (held_.size() < end) held_.resize(end);
    std::memcpy(held_.data() + position_, bytes, static_cast<size_t>(count));
    position_ += count;
    return count;
  }
  // What lies before the bytes already sent is the header rewritten at the end: dropped.
  sf_count_t skip = std::clamp<sf_count_t>(emitted_ - position_, 0, count);
  // A stream cannot have a hole, so a seek ahead is filled with zeros and later bytes keep their
  // offsets.
  if (position_ > emitted_) {
    const std::vector<unsigned char> gap(static_cast<size_t>(position_ - emitted_), 0);
    output_->write(gap.data(), gap.size());
    emitted_ = position_;
  }
  // With 100 bytes sent, 30 bytes written at position 90 give a skip of 10: the last 20 go out and
  // emitted_ becomes 120.
  output_->write(bytes + skip, static_cast<size_t>(count - skip));
  position_ += count;
  emitted_ = std::max(emitted_, position_);
  return count;
}

void RiffStreamSink::release(std::optional<uint64_t> data_bytes, std::optional<uint64_t> frames) {
  released_ = true;
  // Held bytes that do not begin with RIFF go out unchanged. Chunks start at 12, after the RIFF
  // tag, its size and the form type.
  if (held_.size() >= 12 && std::memcmp(held_.data(), "RIFF", 4) == 0) {
    const uint64_t unknown = 0xFFFFFFFFu;
    for (size_t at = 12; at + 8 <= held_.size();) {
      const uint32_t size = get_le32(held_.data() + at + 4);
      if (std::memcmp(held_.data() + at, "data", 4) == 0) {
        put_le32(held_.data() + at + 4, data_bytes.value_or(unknown));
        // The RIFF size leaves out its own first 8 bytes and counts the pad byte after odd audio:
        // a data chunk at 36 with 1001 bytes gives 36 + 8 + 1001 + 1 - 8 = 1038.
        const uint64_t riff = data_bytes ? at + 8 + *data_bytes + (*data_bytes & 1) - 8 : unknown;
        put_le32(held_.data() + 4, riff);
        break;
      }
      if (std::memcmp(held_.data() + at, "fact", 4) == 0 && size >= 4 && at + 12 <= held_.size())
        put_le32(held_.data() + at + 8, frames.value_or(unknown));
      at += 8 + size + (size & 1);
    }
  }
  output_->write(held_.data(), held_.size());
  emitted_ = static_cast<sf_count_t>(held_.size());
  held_.clear();
}

}  // namespace shelving_eq_tool
