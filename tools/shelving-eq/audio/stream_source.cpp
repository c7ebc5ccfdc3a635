#include "tools/shelving-eq/audio/stream_source.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  const bool into_kept = received_ < static_cast<sf_count_t>(kKeptBytes);
  const size_t room = into_kept ? std::min(kReadBytes, kKeptBytes - kept_.size()) : kReadBytes;
  const size_t old_size = kept_.size();
  if (into_kept) kept_.resize(old_size + room);
  char* into = into_kept ? kept_.data() + old_size : window_.get();
  ssize_t got;
  do {
    got = ::read(fd_, into, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) error_ = errno;
  const size_t bytes = got > 0 ? static_cast<size_t>(got) : 0;
  if (into_kept) {
    kept_.resize(old_size + bytes);
  } else if (bytes > 0) {
    window_at_ = received_;
    window_bytes_ = bytes;
  }
  if (bytes == 0) {
    ended_ = true;
    return false;
  }
  received_ += static_cast<sf_count_t>(bytes);
  return true;
}

// libsndfile walks a header's chunks up to the length it is given: a short stream that claimed
// the unknown length could keep a crafted header's walk going for ever past its end.
bool StreamSource::arriving(int milliseconds) const {
  pollfd ready{fd_, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, milliseconds);
  } while (polled < 0 && errno == EINTR);
  return polled != 0;  // where poll cannot tell, a read will
}

// What is on its way is waited for, briefly: a live stream must not wait for 4 MiB before its
// output starts, while a stream from a file arrives faster than that deadline.
sf_count_t StreamSource::length() {
  if (!probed_) {
    probed_ = true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeMilliseconds);
    while (received_ < static_cast<sf_count_t>(kKeptBytes) && !ended_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!arriving(static_cast<int>(std::max<int64_t>(left.count(), 0))) || !fill()) break;
    }
  }
  return ended_ ? received_ : kUnboundedLength;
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
    // A seek ahead past the kept stretch: a header walk that went past the audio, which it reads
    // as the end. Taking the stream up to there would lose the audio on the way.
    // So is one within it that the stream is slow to reach: a live stream whose header says
    // how long it will be must not keep its output waiting for all of it.
    if (position_ > received_ &&
        (position_ > static_cast<sf_count_t>(kKeptBytes) || !arriving(kGapMilliseconds))) {
      walked_ += count - done;
      break;
    }
    if (!fill()) break;
  }
  return done;
}

// Some headers' walks step on through nothing until the length they were given: one that has
// found nothing past the kept stretch for a while is told it is at the end.
sf_count_t StreamSource::tell() const {
  constexpr sf_count_t kWalkBytes = 1 << 16;
  return walked_ > kWalkBytes && position_ > received_ ? kUnboundedLength : position_;
}

sf_count_t StreamSource::seek(sf_count_t offset, int whence) {
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = position_;
  if (whence == SEEK_END) {
    // Only a stream that ends within the kept stretch has a known end.
    if (length() == kUnboundedLength) return -1;
    base = received_;
  }
  sf_count_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kUnboundedLength)
    return -1;
  position_ = target;
  if (position_ <= received_) walked_ = 0;
  return position_;
}

}  // namespace shelving_eq_tool
