#include "tools/shelving-eq/audio/header_mend.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace shelving_eq_tool {

namespace {

uint64_t little(const char* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

uint64_t big(const char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

void put_little(char* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

void put_big(char* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

struct Chunk {
  size_t at;  // of its id
  uint64_t size;
  size_t payload;  // offset of its first byte of payload
};

// The chunk named id among a RIFF-style file's first bytes: 4-byte ids, sizes of size_bytes
// little-endian (or big-endian), payloads padded to even lengths when pad is set.
std::optional<Chunk> find_chunk(const char* first, size_t count, size_t from, const char* id,
                                int size_bytes, bool big_endian, bool pad) {
  for (size_t at = from; at + 4 + static_cast<size_t>(size_bytes) <= count;) {
    const char* size_at = first + at + 4;
    const uint64_t size = big_endian ? big(size_at, size_bytes) : little(size_at, size_bytes);
    const size_t payload = at + 4 + static_cast<size_t>(size_bytes);
    if (std::memcmp(first + at, id, 4) == 0) return Chunk{at, size, payload};
    const uint64_t next = payload + size + (pad ? size & 1 : 0);
    if (size > count || next > count) return std::nullopt;
    at = static_cast<size_t>(next);
  }
  return std::nullopt;
}

std::string recovered_text(uint64_t bytes) {
  return "its header says it holds no audio; reading the " + std::to_string(bytes) +
         " bytes that follow the header as its audio";
}

HeaderMend mend_wav(const char* first, size_t count, sf_count_t length, bool stream) {
  HeaderMend mend;
  const std::optional<Chunk> data = find_chunk(first, count, 12, "data", 4, false, true);
  const std::optional<Chunk> fmt = find_chunk(first, count, 12, "fmt ", 4, false, true);
  // SoX, writing into a pipe, gives a length it does not know as 0x7FFFF000 bytes, rounded
  // down to whole frames (6 bytes of 24-bit stereo: 0x7FFFEFFC).
  const uint64_t frame_bytes = fmt && fmt->size >= 14 && fmt->payload + 14 <= count
                                   ? std::max<uint64_t>(little(first + fmt->payload + 12, 2), 1)
                                   : 1;
  const bool placeholder =
      data && data->size <= kSoxUnknownWavBytes && data->size + frame_bytes > kSoxUnknownWavBytes;
  if (!data || (data->size != 0 && data->size != 0xFFFFFFFF && !placeholder)) return mend;
  const bool unbounded = length == kUnboundedLength;
  const uint64_t remaining = static_cast<uint64_t>(
      std::max<sf_count_t>(length - static_cast<sf_count_t>(data->payload), 0));
  if (placeholder && !unbounded && remaining >= data->size) return mend;  // it is that long
  if (data->size == 0) {
    if (remaining == 0) return mend;  // truly empty
    if (!stream) mend.recovered = recovered_text(remaining);
  }
  if (!unbounded && remaining <= 0xFFFFFFFE) {
    mend.head.assign(first, first + data->payload);
    put_little(mend.head.data() + 4, remaining + data->payload - 8, 4);
    put_little(mend.head.data() + data->at + 4, remaining, 4);
    mend.replaced = static_cast<sf_count_t>(data->payload);
    return mend;
  }
  // Past what 32 bits hold, or unknown: the same chunks under an RF64 header, whose ds64 chunk
  // gives the audio's length in 64 bits. libsndfile reads RF64 only for sample encodings (PCM,
  // float, A-law, mu-law): other encodings keep their header, and 32 bits of length.
  const uint64_t tag =
      fmt && fmt->size >= 2 && fmt->payload + 2 <= count ? little(first + fmt->payload, 2) : 0;
  if (tag != 1 && tag != 3 && tag != 6 && tag != 7 && tag != 0xFFFE) return {};
  mend.came_as = tag == 0xFFFE ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
  const uint64_t audio_bytes = unbounded ? uint64_t{1} << 61 : remaining;
  const char ds64_chunk[8] = {'d', 's', '6', '4', 28, 0, 0, 0};
  mend.head.assign({'R', 'F', '6', '4', '\xff', '\xff', '\xff', '\xff', 'W', 'A', 'V', 'E'});
  mend.head.insert(mend.head.end(), ds64_chunk, ds64_chunk + 8);
  const size_t sizes_at = mend.head.size();
  mend.head.resize(sizes_at + 28, 0);
  mend.head.insert(mend.head.end(), first + 12, first + data->at);
  mend.head.insert(mend.head.end(), {'d', 'a', 't', 'a', '\xff', '\xff', '\xff', '\xff'});
  put_little(mend.head.data() + sizes_at, audio_bytes + mend.head.size() - 8, 8);
  put_little(mend.head.data() + sizes_at + 8, audio_bytes, 8);
  mend.replaced = static_cast<sf_count_t>(data->payload);
  return mend;
}

// RF64 written into a pipe: ds64 gives 0 for the sizes it could not know.
HeaderMend mend_rf64(const char* first, size_t count, sf_count_t length) {
  HeaderMend mend;
  const std::optional<Chunk> ds64 = find_chunk(first, count, 12, "ds64", 4, false, true);
  const std::optional<Chunk> data = find_chunk(first, count, 12, "data", 4, false, true);
  if (!ds64 || !data || ds64->size < 16 || ds64->payload + 16 > count) return mend;
  if (little(first + ds64->payload + 8, 8) != 0) return mend;
  const bool stream = length == kUnboundedLength;
  const uint64_t audio_bytes = stream ? uint64_t{1} << 61
                                      : static_cast<uint64_t>(std::max<sf_count_t>(
                                            length - static_cast<sf_count_t>(data->payload), 0));
  if (audio_bytes == 0) return mend;
  mend.head.assign(first, first + ds64->payload + 16);
  put_little(mend.head.data() + ds64->payload, audio_bytes + data->payload - 8, 8);
  put_little(mend.head.data() + ds64->payload + 8, audio_bytes, 8);
  mend.replaced = static_cast<sf_count_t>(mend.head.size());
  return mend;
}

// CAF written into a pipe: the data chunk's size is -1, "to the end of the file".
HeaderMend mend_caf(const char* first, size_t count, sf_count_t length) {
  HeaderMend mend;
  const std::optional<Chunk> data = find_chunk(first, count, 8, "data", 8, true, false);
  if (!data) return mend;
  const bool stream = length == kUnboundedLength;
  const uint64_t remaining = static_cast<uint64_t>(
      std::max<sf_count_t>(length - static_cast<sf_count_t>(data->payload), 0));
  // A file cut short: libsndfile refuses a data chunk that runs past the end as malformed, where
  // what is there can be read and the shortfall said.
  if (data->size != UINT64_MAX) {
    if (stream || data->size <= remaining) return mend;
    mend.claimed_bytes = data->size - std::min<uint64_t>(data->size, 4);  // less the edit count
  }
  const uint64_t size = stream ? uint64_t{1} << 61 : remaining;
  mend.head.assign(first, first + data->payload);
  put_big(mend.head.data() + data->at + 4, size, 8);
  mend.replaced = static_cast<sf_count_t>(data->payload);
  return mend;
}

// W64's riff id, a GUID.
constexpr char kW64Riff[16] = {'r',    'i',    'f',    'f',    '\x2e', '\x91', '\xcf', '\x11',
                               '\xa5', '\xd6', '\x28', '\xdb', '\x04', '\xc1', '\x00', '\x00'};

// W64 written into a pipe by SoX: the data chunk's size says less than its own header (it could
// not know one), and SoX, failing to go back, writes the whole header again after the first
// and once more at the end. libsndfile would read both copies as audio. The audio starts after
// the second copy; in a file, it ends before a copy at its end.
HeaderMend mend_w64(const char* first, size_t count, sf_count_t length, bool stream,
                    const std::vector<char>& tail) {
  HeaderMend mend;
  // Chunks: a 16-byte id, a 64-bit size counting the chunk's 24-byte header, 8-byte aligned.
  const auto data_chunk = [&](size_t from) -> std::optional<Chunk> {
    for (size_t at = from; at + 24 <= count;) {
      const uint64_t size = little(first + at + 16, 8);
      if (std::memcmp(first + at, "data", 4) == 0) return Chunk{at, size, at + 24};
      if (size < 24 || size > count) return std::nullopt;
      at += static_cast<size_t>((size + 7) & ~uint64_t{7});
    }
    return std::nullopt;
  };
  const std::optional<Chunk> data = data_chunk(40);
  if (!data || data->size >= 24 || data->payload + 40 > count ||
      std::memcmp(first + data->payload, kW64Riff, 16) != 0)
    return mend;
  const std::optional<Chunk> again = data_chunk(data->payload + 40);
  if (!again || again->payload - data->payload != data->payload) return mend;
  const size_t copy = data->payload;  // the header's length, each time
  mend.head.assign(first, first + data->payload);
  mend.replaced = static_cast<sf_count_t>(again->payload);
  if (stream) mend.stream_tail = static_cast<sf_count_t>(copy);
  if (!stream && length != kUnboundedLength) {
    uint64_t audio = static_cast<uint64_t>(
        std::max<sf_count_t>(length - static_cast<sf_count_t>(again->payload), 0));
    if (tail.size() >= copy && audio >= copy &&
        std::memcmp(tail.data() + tail.size() - copy, kW64Riff, 16) == 0) {
      audio -= copy;
      mend.tail_cut = static_cast<sf_count_t>(copy);
    }
    put_little(mend.head.data() + 16, audio + copy, 8);
    put_little(mend.head.data() + data->at + 16, audio + 24, 8);
  }
  return mend;
}

// FLAC: libsndfile decodes no further than STREAMINFO's total, though the frames go on. The
// total (36 bits at the end of STREAMINFO's 18th byte, 26 into the file) is given as 0, unknown.
HeaderMend mend_flac(const char* first, size_t count) {
  HeaderMend mend;
  constexpr size_t kTotalEnd = 8 + 18;
  if (count < kTotalEnd || (first[4] & 0x7F) != 0 || big(first + 5, 3) < 34) return mend;
  const uint64_t word = big(first + 18, 8);
  const uint64_t total = word & ((uint64_t{1} << 36) - 1);
  if (total == 0) return mend;
  mend.head.assign(first, first + kTotalEnd);
  put_big(mend.head.data() + 18, word & ~((uint64_t{1} << 36) - 1), 8);
  mend.replaced = static_cast<sf_count_t>(kTotalEnd);
  mend.header_frames = total;
  return mend;
}

MendedInput* input(void* user_data) { return static_cast<MendedInput*>(user_data); }

}  // namespace

HeaderMend mend_header(const char* first, size_t count, sf_count_t length, bool stream,
                       const std::vector<char>& tail) {
  if (count >= 16 && std::memcmp(first, kW64Riff, 16) == 0)
    return mend_w64(first, count, length, stream, tail);
  if (count < 12) return {};
  if (std::memcmp(first, "RIFF", 4) == 0 && std::memcmp(first + 8, "WAVE", 4) == 0)
    return mend_wav(first, count, length, stream);
  if (std::memcmp(first, "RF64", 4) == 0 && std::memcmp(first + 8, "WAVE", 4) == 0)
    return mend_rf64(first, count, length);
  if (std::memcmp(first, "caff", 4) == 0) return mend_caf(first, count, length);
  if (std::memcmp(first, "fLaC", 4) == 0) return mend_flac(first, count);
  return {};
}

MendedInput::MendedInput(const SF_VIRTUAL_IO& inner, void* inner_user, bool stream)
    : inner_(inner), inner_user_(inner_user) {
  // Every header the mend reads lies within this much of the start.
  constexpr size_t kHeadBytes = 1 << 16;
  std::vector<char> first(kHeadBytes);
  const sf_count_t length = inner_.get_filelen(inner_user_);
  sf_count_t got = 0;
  if (inner_.seek(0, SEEK_SET, inner_user_) == 0) {
    for (sf_count_t n; got < static_cast<sf_count_t>(kHeadBytes); got += n) {
      n = inner_.read(first.data() + got, static_cast<sf_count_t>(kHeadBytes) - got, inner_user_);
      if (n <= 0) break;
    }
  }
  // A file's last bytes, where a header written again may sit (W64 from SoX's pipe).
  std::vector<char> tail;
  if (!stream && length > 0 && length < kUnboundedLength && got >= 16 &&
      std::memcmp(first.data(), kW64Riff, 16) == 0) {
    tail.resize(static_cast<size_t>(std::min<sf_count_t>(length, 4096)));
    const sf_count_t from = length - static_cast<sf_count_t>(tail.size());
    sf_count_t have = 0;
    if (inner_.seek(from, SEEK_SET, inner_user_) == from)
      for (sf_count_t n; have < static_cast<sf_count_t>(tail.size()); have += n) {
        n = inner_.read(tail.data() + have, static_cast<sf_count_t>(tail.size()) - have,
                        inner_user_);
        if (n <= 0) break;
      }
    tail.resize(static_cast<size_t>(have));
  }
  mend_ = mend_header(first.data(), static_cast<size_t>(got), length, stream, tail);
  first.resize(static_cast<size_t>(got));
  first_ = std::move(first);
}

SF_VIRTUAL_IO MendedInput::callbacks() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return input(user)->length(); };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    return input(user)->seek(offset, whence);
  };
  io.read = [](void* data, sf_count_t count, void* user) { return input(user)->read(data, count); };
  io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.tell = [](void* user) { return input(user)->tell(); };
  return io;
}

sf_count_t MendedInput::length() {
  const sf_count_t inner = inner_.get_filelen(inner_user_);
  if (inner >= kUnboundedLength || inner < mend_.replaced + mend_.tail_cut) return inner;
  return inner - mend_.replaced - mend_.tail_cut + static_cast<sf_count_t>(mend_.head.size());
}

sf_count_t MendedInput::read(void* data, sf_count_t count) {
  auto* out = static_cast<char*>(data);
  const auto head_bytes = static_cast<sf_count_t>(mend_.head.size());
  sf_count_t done = 0;
  if (position_ < head_bytes && count > 0) {
    done = std::min(count, head_bytes - position_);
    std::memcpy(out, mend_.head.data() + position_, static_cast<size_t>(done));
    position_ += done;
  }
  if (done == count) return done;
  const sf_count_t inner_at = position_ - head_bytes + mend_.replaced;
  if (mend_.stream_tail > 0) {
    const sf_count_t got = read_holding_back(out + done, inner_at, count - done);
    done += got;
    position_ += got;
    return done;
  }
  if (inner_.seek(inner_at, SEEK_SET, inner_user_) != inner_at) return done;
  sf_count_t wanted = count - done;
  if (mend_.tail_cut > 0) wanted = std::clamp<sf_count_t>(length() - position_, 0, wanted);
  const sf_count_t got = wanted > 0 ? inner_.read(out + done, wanted, inner_user_) : 0;
  if (got > 0) {
    done += got;
    position_ += got;
  }
  return done;
}

// Reads at inner_at, keeping the last stream_tail bytes taken unread until more come after them:
// at the stream's end they are dropped if they are the header written again, else read.
sf_count_t MendedInput::read_holding_back(char* out, sf_count_t inner_at, sf_count_t count) {
  const auto held_end = [&] { return held_at_ + static_cast<sf_count_t>(held_.size()); };
  if (held_at_ < 0 || inner_at < held_at_ || inner_at > held_end()) {
    held_.clear();
    held_at_ = inner_at;
  } else {
    held_.erase(held_.begin(), held_.begin() + (inner_at - held_at_));
    held_at_ = inner_at;
  }
  const sf_count_t tail = mend_.stream_tail;
  bool ended = false;
  if (count > 0 && static_cast<sf_count_t>(held_.size()) < count + tail) {
    if (inner_.seek(held_end(), SEEK_SET, inner_user_) != held_end()) return 0;
    while (static_cast<sf_count_t>(held_.size()) < count + tail) {
      const size_t at = held_.size();
      held_.resize(static_cast<size_t>(count + tail));
      const sf_count_t got =
          inner_.read(held_.data() + at, count + tail - static_cast<sf_count_t>(at), inner_user_);
      held_.resize(at + static_cast<size_t>(std::max<sf_count_t>(got, 0)));
      if (got <= 0) {
        ended = true;
        break;
      }
    }
  }
  auto ready = static_cast<sf_count_t>(held_.size()) - tail;
  if (ended && static_cast<sf_count_t>(held_.size()) >= tail &&
      std::memcmp(held_.data() + held_.size() - static_cast<size_t>(tail), kW64Riff, 16) != 0)
    ready = static_cast<sf_count_t>(held_.size());  // no header at the end: all of it is audio
  const sf_count_t n = std::clamp<sf_count_t>(ready, 0, count);
  std::memcpy(out, held_.data(), static_cast<size_t>(n));
  return n;
}

// Where the input says a walk through its header has met its end, so does this.
sf_count_t MendedInput::tell() const {
  if (position_ >= static_cast<sf_count_t>(mend_.head.size()) &&
      inner_.tell(inner_user_) >= kUnboundedLength)
    return kUnboundedLength;
  return position_;
}

sf_count_t MendedInput::seek(sf_count_t offset, int whence) {
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = position_;
  if (whence == SEEK_END) {
    base = length();
    if (base >= kUnboundedLength) return -1;
  }
  sf_count_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kUnboundedLength)
    return -1;
  position_ = target;
  return position_;
}

}  // namespace shelving_eq_tool
