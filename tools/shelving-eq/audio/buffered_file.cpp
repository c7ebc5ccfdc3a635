#include "tools/shelving-eq/audio/buffered_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace shelving_eq_tool {

namespace {

// Large enough that system calls cost little beside the copying, and small enough to stay in the
// processor's cache: at a megabyte the copies through it cost more than the calls saved.
constexpr size_t kBufferBytes = size_t{1} << 16;
// Far past any file (4 EiB), and far enough from the top of the range for any sum with it.
constexpr sf_count_t kMaxOffset = sf_count_t{1} << 62;

BufferedFile* file(void* user_data) { return static_cast<BufferedFile*>(user_data); }

}  // namespace

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(new char[kBufferBytes]) {
  struct stat status {};
  if (fstat(fd, &status) == 0) length_ = status.st_size;
}

SF_VIRTUAL_IO BufferedFile::callbacks() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return file(user)->length_; };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    return file(user)->seek(offset, whence);
  };
  io.read = [](void* data, sf_count_t count, void* user) { return file(user)->read(data, count); };
  io.write = [](const void* data, sf_count_t count, void* user) {
    return file(user)->write(data, count);
  };
  io.tell = [](void* user) { return file(user)->position_; };
  return io;
}

bool BufferedFile::read_at(char* data, size_t count, sf_count_t offset, size_t* got) {
  *got = 0;
  while (*got < count) {
    const ssize_t done = pread(fd_, data + *got, count - *got, offset + static_cast<off_t>(*got));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      if (error_ == 0) error_ = errno;
      return false;
    }
    if (done == 0) {
      reached_end_ = true;
      break;
    }
    *got += static_cast<size_t>(done);
  }
  return true;
}

bool BufferedFile::write_at(const char* data, size_t count, sf_count_t offset) {
  for (size_t put = 0; put < count;) {
    const ssize_t done = pwrite(fd_, data + put, count - put, offset + static_cast<off_t>(put));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (error_ == 0) error_ = done < 0 ? errno : EIO;
      return false;
    }
    put += static_cast<size_t>(done);
  }
  return true;
}

bool BufferedFile::flush() {
  // A failed write_at records its errno in error_.
  if (dirty_ && buffered_ > 0) write_at(buffer_.get(), buffered_, buffer_at_);
  buffered_ = 0;
  dirty_ = false;
  return error_ == 0;
}

sf_count_t BufferedFile::read(void* data, sf_count_t count) {
  if (dirty_ && !flush()) return 0;
  auto* out = static_cast<char*>(data);
  size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  size_t served = 0;
  while (wanted > 0) {
    if (position_ >= buffer_at_ && position_ < buffer_at_ + static_cast<sf_count_t>(buffered_)) {
      const auto from = static_cast<size_t>(position_ - buffer_at_);
      const size_t taken = std::min(wanted, buffered_ - from);
      std::memcpy(out + served, buffer_.get() + from, taken);
      served += taken;
      wanted -= taken;
      position_ += static_cast<sf_count_t>(taken);
      continue;
    }
    size_t got = 0;
    if (wanted >= kBufferBytes) {
      // A long read goes straight into the caller's memory.
      if (!read_at(out + served, wanted, position_, &got)) break;
      served += got;
      position_ += static_cast<sf_count_t>(got);
      break;
    }
    buffered_ = 0;
    buffer_at_ = position_;
    if (!read_at(buffer_.get(), kBufferBytes, position_, &got) || got == 0) break;
    buffered_ = got;
  }
  return static_cast<sf_count_t>(served);
}

sf_count_t BufferedFile::write(const void* data, sf_count_t count) {
  if (count <= 0) return 0;
  const auto* in = static_cast<const char*>(data);
  const auto bytes = static_cast<size_t>(count);
  // Into the buffer where the bytes land within it or right after its end, and fit. Anything
  // else flushes it first, which also drops what was read ahead (it would go stale).
  const bool joins = dirty_ && position_ >= buffer_at_ &&
                     position_ <= buffer_at_ + static_cast<sf_count_t>(buffered_) &&
                     position_ + count <= buffer_at_ + static_cast<sf_count_t>(kBufferBytes);
  if (!joins && !flush()) return 0;
  if (!joins && bytes >= kBufferBytes) {
    if (!write_at(in, bytes, position_)) return 0;
  } else {
    if (!joins) {
      buffer_at_ = position_;
      dirty_ = true;
    }
    const auto from = static_cast<size_t>(position_ - buffer_at_);
    std::memcpy(buffer_.get() + from, in, bytes);
    buffered_ = std::max(buffered_, from + bytes);
  }
  position_ += count;
  length_ = std::max(length_, position_);
  return count;
}

sf_count_t BufferedFile::seek(sf_count_t offset, int whence) {
  const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length_ : 0;
  sf_count_t target = 0;
  // A header's sizes are anyone's numbers: a target past any real file is refused, so that the
  // position plus a read's or the buffer's length can never overflow.
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kMaxOffset) {
    errno = EINVAL;
    return -1;
  }
  position_ = target;
  return position_;
}

}  // namespace shelving_eq_tool
