// A seekable file behind libsndfile's virtual I/O, with one buffer that reads ahead or writes
// behind. libsndfile moves samples in pieces of a few kilobytes, one system call each; through
// this buffer a long file costs a few hundred calls instead of tens of thousands.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <memory>

namespace shelving_eq_tool {

class BufferedFile {
 public:
  // fd: a regular file, open for reading or writing; it stays the caller's to close.
  explicit BufferedFile(int fd);
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Callbacks for sf_open_virtual; user_data is the file.
  static SF_VIRTUAL_IO callbacks();

  // Writes out what the buffer holds. False when that or an earlier write failed.
  bool flush();
  // errno of the first failed read or write, 0 while none has failed.
  int error() const { return error_; }
  // True once a read has met the end of the file: a decoder that stopped had nothing left.
  bool reached_end() const { return reached_end_; }
  // Where the last read or seek left off, and the file's length (with what the buffer holds to
  // write).
  sf_count_t position() const { return position_; }
  sf_count_t length() const { return length_; }

 private:
  sf_count_t read(void* data, sf_count_t count);
  sf_count_t write(const void* data, sf_count_t count);
  sf_count_t seek(sf_count_t offset, int whence);
  // pread or pwrite of all of count at offset; false (error_ set) on failure, and got < count
  // only at the end of the file.
  bool read_at(char* data, size_t count, sf_count_t offset, size_t* got);
  bool write_at(const char* data, size_t count, sf_count_t offset);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  sf_count_t buffer_at_ = 0;  // file offset of the buffer's first byte
  size_t buffered_ = 0;       // bytes the buffer holds from there
  bool dirty_ = false;        // they are bytes to write, not bytes read
  sf_count_t position_ = 0;
  sf_count_t length_ = 0;  // the file's, with what the buffer holds to write
  int error_ = 0;
  bool reached_end_ = false;
};

}  // namespace shelving_eq_tool
