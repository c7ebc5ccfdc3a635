#include "tools/shelving-eq/audio/stream_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/shelving-eq/audio/header_mend.h"

namespace shelving_eq_tool {

namespace {

StreamSource* source(void* user_data) { return static_cast<StreamSource*>(user_data); }

}  // namespace

// The kept stretch is reserved whole: pages it never fills cost nothing, and a growing vector
// would copy it and hold twice its size at its peak.
StreamSource::StreamSource(int fd) : fd_(fd), window_(new char[kReadBytes]) {
  kept_.reserve(kKeptBytes);
}

SF_VIRTUAL_IO StreamSource::callbacks() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return source(user)->length(); };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    return source(user)->seek(offset, whence);
  };
  io.read = [](void* data, sf_count_t count, void* user) {
    return source(user)->read(data, count);
  };
  io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.tell = [](void* user) { return source(user)->tell(); };
  return io;
}

bool StreamSource::fill() {
  if (ended_) return false;
  const bool into_kept = kept_.size() < kKeptBytes;
  const size_t old_size = kept_.size();
  if (into_kept) kept_.resize(old_size + kReadBytes);
  char* into = into_kept ? kept_.data() + old_size : window_.get();
  // A whole block, however the stream hands it over: what is taken never depends on timing.
  size_t bytes = 0;
  while (bytes < kReadBytes) {
    const ssize_t got = ::read(fd_, into + bytes, kReadBytes - bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    if (got <= 0) {
      ended_ = true;
      break;
    }
    bytes += static_cast<size_t>(got);
  }
  if (into_kept) {
    kept_.resize(old_size + bytes);
  } else if (bytes > 0) {
    window_at_ = received_;
    window_bytes_ = bytes;
  }
  received_ += static_cast<sf_count_t>(bytes);
  return bytes > 0;
}

const std::vector<char>& StreamSource::take_kept(sf_count_t bytes) {
  while (received_ < bytes && kept_.size() < kKeptBytes && fill()) {
  }
  return kept_;
}

bool StreamSource::drain_to(int out_fd) {
  if (lost_ || received_ != static_cast<sf_count_t>(kept_.size())) {
    errno = ESPIPE;
    return false;
  }
  const auto put = [out_fd](const char* from, size_t count) {
    for (size_t done = 0; done < count;) {
      const ssize_t wrote = ::write(out_fd, from + done, count - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return false;
      if (wrote == 0) {
        errno = EIO;
        return false;
      }
      done += static_cast<size_t>(wrote);
    }
    return true;
  };
  if (!put(kept_.data(), kept_.size())) return false;
  // The rest goes straight through: none of it is kept here.
  constexpr size_t kCopyBytes = size_t{1} << 20;
  std::unique_ptr<char[]> copy(new char[kCopyBytes]);
  while (!ended_) {
    const ssize_t got = ::read(fd_, copy.get(), kCopyBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = errno;
      return false;
    }
    if (got == 0) break;
    if (!put(copy.get(), static_cast<size_t>(got))) return false;
    received_ += got;
  }
  ended_ = true;
  return true;
}

// Never waited for: what was taken so far, for the header's sake, decides.
sf_count_t StreamSource::length() {
  if (!length_said_) {
    length_said_ = true;
    length_ = ended_ ? received_ : kUnboundedLength;
  }
  return length_;
}

sf_count_t StreamSource::read(void* data, sf_count_t count) {
  auto* out = static_cast<char*>(data);
  sf_count_t done = 0;
  while (done < count) {
    const auto kept_end = static_cast<sf_count_t>(kept_.size());
    const sf_count_t window_end = window_at_ + static_cast<sf_count_t>(window_bytes_);
    const char* from = nullptr;
    sf_count_t available = 0;
    if (position_ < kept_end) {
      from = kept_.data() + position_;
      available = kept_end - position_;
    } else if (position_ >= window_at_ && position_ < window_end) {
      from = window_.get() + (position_ - window_at_);
      available = window_end - position_;
    }
    if (from != nullptr) {
      const sf_count_t n = std::min(count - done, available);
      std::memcpy(out + done, from, static_cast<size_t>(n));
      done += n;
      position_ += n;
      continue;
    }
    if (position_ < received_) {
      lost_ = true;  // behind the window: read past and gone
      break;
    }
    // Ahead of what was taken: a header's walk past the audio, which it reads as the end.
    // Taking the stream up to there would lose the audio on the way, or keep a live stream's
    // output waiting for all of it.
    if (position_ > received_ || !taking_) {
      walked_ += count - done;
      break;
    }
    if (!fill()) break;
  }
  return done;
}

// Some headers' walks step on through nothing until the length they were given: one that has
// found nothing ahead of the stream for a while is told it is at the end.
sf_count_t StreamSource::tell() const {
  constexpr sf_count_t kWalkBytes = 1 << 16;
  return walked_ > kWalkBytes && position_ > received_ ? kUnboundedLength : position_;
}

sf_count_t StreamSource::seek(sf_count_t offset, int whence) {
  if (whence == SEEK_END && length() == kUnboundedLength) return -1;  // not known yet
  const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length() : 0;
  sf_count_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kUnboundedLength)
    return -1;
  position_ = target;
  if (position_ <= received_) walked_ = 0;
  return position_;
}

}  // namespace shelving_eq_tool
