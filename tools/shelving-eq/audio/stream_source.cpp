#include "tools/shelving-eq/audio/stream_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace shelving_eq_tool {

namespace {

// Enough for any header libsndfile reads twice.
constexpr size_t kKeptBytes = 1 << 20;
constexpr size_t kReadBytes = 1 << 16;
// What a long stream's length reads as: unknown, and never shorter than what a header says.
constexpr sf_count_t kUnknownLength = sf_count_t{1} << 62;

StreamSource* source(void* user_data) { return static_cast<StreamSource*>(user_data); }

}  // namespace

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
  io.tell = [](void* user) { return source(user)->position_; };
  return io;
}

bool StreamSource::fill() {
  if (ended_) return false;
  char buffer[kReadBytes];
  ssize_t got;
  do {
    got = ::read(fd_, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  const auto bytes = static_cast<size_t>(got);
  size_t into_kept = 0;
  if (kept_.size() < kKeptBytes && pending_.empty()) {
    into_kept = std::min(bytes, kKeptBytes - kept_.size());
    kept_.insert(kept_.end(), buffer, buffer + into_kept);
  }
  if (into_kept < bytes) {
    if (pending_.empty()) pending_at_ = received_ + static_cast<sf_count_t>(into_kept);
    pending_.insert(pending_.end(), buffer + into_kept, buffer + bytes);
  }
  received_ += got;
  return true;
}

// libsndfile walks a header's chunks up to the length it is given: a short stream that claimed
// the unknown length could keep a crafted header's walk going for ever past its end.
sf_count_t StreamSource::length() {
  while (!ended_ && received_ < static_cast<sf_count_t>(kKeptBytes) && fill()) {
  }
  return ended_ ? received_ : kUnknownLength;
}

sf_count_t StreamSource::read(void* data, sf_count_t count) {
  auto* out = static_cast<char*>(data);
  sf_count_t done = 0;
  while (done < count) {
    const auto kept_end = static_cast<sf_count_t>(kept_.size());
    if (position_ < kept_end) {
      const sf_count_t n = std::min(count - done, kept_end - position_);
      std::memcpy(out + done, kept_.data() + position_, static_cast<size_t>(n));
      done += n;
      position_ += n;
      continue;
    }
    if (!pending_.empty() && position_ >= pending_at_ &&
        position_ < pending_at_ + static_cast<sf_count_t>(pending_.size())) {
      const auto offset = static_cast<size_t>(position_ - pending_at_);
      const sf_count_t n =
          std::min(count - done, static_cast<sf_count_t>(pending_.size() - offset));
      std::memcpy(out + done, pending_.data() + offset, static_cast<size_t>(n));
      done += n;
      position_ += n;
      // Read past: what lies behind is gone for good.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(offset + n));
      pending_at_ = position_;
      continue;
    }
    if (!pending_.empty() && position_ >= pending_at_ + static_cast<sf_count_t>(pending_.size())) {
      pending_.clear();  // sought past: skipped
      pending_at_ = received_;
    }
    if (position_ < received_) break;  // behind what was kept: cannot go back there
    if (!fill()) break;
  }
  return done;
}

sf_count_t StreamSource::seek(sf_count_t offset, int whence) {
  sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? position_ + offset : -1;
  if (whence == SEEK_END) {
    while (fill()) {
      if (pending_.size() > kKeptBytes) return -1;  // a seek to the end of a long stream
    }
    target = received_ + offset;
  }
  if (target < 0) return -1;
  // Behind the kept stretch and the pending bytes: gone.
  if (target >= static_cast<sf_count_t>(kept_.size()) && target < received_ &&
      (pending_.empty() || target < pending_at_))
    return -1;
  position_ = target;
  return position_;
}

}  // namespace shelving_eq_tool
