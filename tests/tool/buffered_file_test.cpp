// The buffer between libsndfile and a file: any mix of seeks, reads and writes, short and longer
// than the buffer, must leave the file (and hand back) exactly what unbuffered calls would.
#include "tools/shelving-eq/audio/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "tool_fixture.h"

namespace tool_test {
namespace {

using shelving_eq_tool::BufferedFile;

class BufferedFileTest : public ToolTest {
 protected:
  // Opens name (created empty, or holding contents) for reading and writing.
  int open_file(const std::string& name, const std::string& contents = {}) {
    std::ofstream(file(name), std::ios::binary) << contents;
    const int fd = open(file(name).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
};

std::string random_bytes(std::mt19937& random, size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Where two byte strings first differ (npos when equal): a failure names an offset instead of
// printing megabytes.
size_t first_difference(const std::string& a, const std::string& b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return at_a == a.end() && at_b == b.end() ? std::string::npos
                                            : static_cast<size_t>(at_a - a.begin());
}

// Sizes around the buffer's 64 KiB: single bytes, header-sized pieces, and runs across and
// beyond a whole buffer.
size_t random_size(std::mt19937& random) {
  const size_t kinds[] = {1, 4, 44, 4096, 65535, 65536, 65537, 200000};
  const size_t size = kinds[random() % std::size(kinds)];
  return std::max<size_t>(1, size - random() % (size / 2 + 1));
}

TEST_F(BufferedFileTest, MixedCallsMatchAPlainModel) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string model = random_bytes(random, seed % 2 ? 300000 : 0);
    const int fd = open_file("f" + std::to_string(seed), model);
    {
      BufferedFile buffered(fd);
      SF_VIRTUAL_IO io = BufferedFile::callbacks();
      sf_count_t position = 0;
      for (int step = 0; step < 400; ++step) {
        const auto length = static_cast<sf_count_t>(model.size());
        ASSERT_EQ(io.get_filelen(&buffered), length);
        switch (random() % 4) {
          case 0: {  // seek: from the start, from here or from the end
            const int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            const int whence = whences[random() % 3];
            const sf_count_t target = static_cast<sf_count_t>(random() % (model.size() + 1));
            const sf_count_t offset = whence == SEEK_SET   ? target
                                      : whence == SEEK_CUR ? target - position
                                                           : target - length;
            position = target;
            ASSERT_EQ(io.seek(offset, whence, &buffered), position);
            break;
          }
          case 1: {
            const size_t count = random_size(random);
            std::string got(count, '\0');
            const sf_count_t read = io.read(got.data(), static_cast<sf_count_t>(count), &buffered);
            const size_t expected =
                std::min(count, model.size() - static_cast<size_t>(std::min(position, length)));
            ASSERT_EQ(read, static_cast<sf_count_t>(expected));
            ASSERT_EQ(first_difference(got.substr(0, expected),
                                       model.substr(static_cast<size_t>(position), expected)),
                      std::string::npos);
            position += read;
            break;
          }
          default: {
            const std::string bytes = random_bytes(random, random_size(random));
            ASSERT_EQ(io.write(bytes.data(), static_cast<sf_count_t>(bytes.size()), &buffered),
                      static_cast<sf_count_t>(bytes.size()));
            const auto at = static_cast<size_t>(position);
            if (model.size() < at + bytes.size()) model.resize(at + bytes.size());
            model.replace(at, bytes.size(), bytes);
            position += static_cast<sf_count_t>(bytes.size());
          }
        }
        ASSERT_EQ(io.tell(&buffered), position);
      }
      EXPECT_TRUE(buffered.flush());
    }
    close(fd);
    EXPECT_EQ(first_difference(slurp(file("f" + std::to_string(seed))), model), std::string::npos);
  }
}

// A write the file refuses is reported with its errno, by the write when it goes straight through
// and by the flush when it sat in the buffer.
TEST_F(BufferedFileTest, RefusedWritesKeepTheirReason) {
  for (const size_t bytes : {size_t{100}, size_t{100000}}) {
    SCOPED_TRACE(bytes);
    std::ofstream(file("read-only"), std::ios::binary) << "x";
    const int fd = open(file("read-only").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BufferedFile buffered(fd);
    SF_VIRTUAL_IO io = BufferedFile::callbacks();
    const std::string data(bytes, 'a');
    const sf_count_t written = io.write(data.data(), static_cast<sf_count_t>(bytes), &buffered);
    EXPECT_FALSE(buffered.flush());
    EXPECT_EQ(buffered.error(), EBADF);
    EXPECT_EQ(written, bytes < 65536 ? static_cast<sf_count_t>(bytes) : 0);
    close(fd);
  }
}

}  // namespace
}  // namespace tool_test
