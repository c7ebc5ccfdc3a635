// The stand-in's merge against a frame-by-frame statement of what it must do.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "standin_host/zax_host.h"

namespace {

// Fills the words that the merge must leave alone, so that a stray write or add changes a known
// value.
constexpr int32_t kGuard = 0x5EEDF00D;

// One frame's word for a channel: a stereo source on a mono mix (channel -1) takes the mean.
int32_t frame_word(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t frame,
                   int channel) {
  const int16_t* p = pcm.data() + size_t{frame} * channels;
  if (channels == 1) return p[0];
  // The sum is formed in 32 bits, where even -65536 fits, and the division truncates towards zero:
  // -32768 and 32767 give -1 / 2 = 0, while a right shift would give -1.
  if (channel < 0) return (int32_t{p[0]} + int32_t{p[1]}) / 2;
  return p[channel];
}

int32_t wrap_add(int32_t word, int64_t contribution) {
  // Adding as unsigned makes the wrap well defined, and only the low 32 bits of the product count:
  // 32767 * 2^20 is 0x7FFF00000, which adds 0xFFF00000, or -1048576.
  return static_cast<int32_t>(static_cast<uint32_t>(word) + static_cast<uint32_t>(contribution));
}

TEST(StandInMerge, MixesWholeFramesWithVolumeAndWraps) {
  struct Case {
    const char* what;
    uint32_t channels;
    bool stereo_mix;
    uint32_t position;
    size_t span_bytes;  // from the cursor; may be no whole number of frames
    int32_t left_volume, right_volume;
  };
  const Case cases[] = {
      {"mono on mono", 1, false, 0, 40, 256, 256},
      {"stereo on stereo, left and right volumes", 2, true, 0, 64, 3, -7},
      {"stereo on mono: the mean, truncated", 2, false, 1, 24, 1, 1},
      {"mono on stereo: both sides", 1, true, 0, 48, 2, 5},
      {"span short of a frame: stereo", 2, true, 0, 7, 1, 1},
      {"span ending mid-frame", 2, true, 0, 28, 1, 1},
      {"source ends before the span", 2, true, 9, 400, 1, 1},
      {"source already at its end", 1, false, 12, 40, 1, 1},
      {"products past 32 bits wrap", 1, false, 0, 48, 1 << 20, 1 << 20},
      {"negative volume", 2, true, 2, 80, -65536, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr uint32_t kFrames = 12;
    std::vector<int16_t> pcm(kFrames * c.channels);
    // Two samples in three are the 16-bit extremes. The third runs from -1993 at i = 2 to -22930
    // at i = 23, so the cast loses nothing.
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : 1 - int(i) * 997);
    ZaxPcmSource source{pcm.data(), kFrames, c.channels, c.position, c.left_volume, c.right_volume};

    // Words already in the build buffer must be added to, and the guards past the span kept.
    std::vector<int32_t> build(256, kGuard);
    // Rounded up, so that a word the span only partly covers gets a value as well: 7 bytes give 2
    // words.
    const size_t span_words = (c.span_bytes + 3) / 4;
    for (size_t i = 0; i < span_words; ++i) build[i] = static_cast<int32_t>(i * 1000003u);
    std::vector<int32_t> want = build;
    const size_t per_frame = c.stereo_mix ? 2 : 1;
    size_t words = 0;
    uint32_t frame = c.position;
    // A frame is mixed only if all of it fits. For 28 bytes of stereo the third frame ends at byte
    // 24, the fourth would need 32, so three are mixed and 4 bytes stay unused.
    for (; frame < kFrames && (words + per_frame) * 4 <= c.span_bytes; ++frame) {
      if (c.stereo_mix) {
        want[words] =
            wrap_add(want[words], int64_t{frame_word(pcm, c.channels, frame, 0)} * c.left_volume);
        want[words + 1] = wrap_add(want[words + 1],
                                   int64_t{frame_word(pcm, c.channels, frame, 1)} * c.right_volume);
      } else {
        want[words] =
            wrap_add(want[words], int64_t{frame_word(pcm, c.channels, frame, -1)} * c.left_volume);
      }
      words += per_frame;
    }

    int32_t* cursor = build.data();
    // Counted in bytes, since the end may lie inside a word.
    void* end = reinterpret_cast<char*>(build.data()) + c.span_bytes;
    zax_merge_pcm16(reinterpret_cast<HostWord>(&source), 0, 0, &cursor, end, 0, 0, 0, 0, 0,
                    c.stereo_mix ? 1u : 0u, 0);
    EXPECT_EQ(cursor - build.data(), static_cast<ptrdiff_t>(words));
    EXPECT_EQ(source.position, frame);
    // Comparing the whole buffer checks the mixed words, the unused tail of the span and the
    // guards at once.
    EXPECT_EQ(build, want);
  }
}

TEST(StandInMerge, AnEndBelowTheCursorOrNoSourceMixesNothing) {
  std::vector<int16_t> pcm(8, 100);
  ZaxPcmSource source{pcm.data(), 8, 1, 0, 1, 1};
  std::vector<int32_t> build(8, kGuard);
  // The end lies 16 bytes below the cursor; taken as an unsigned length, that difference would
  // look like a huge span.
  int32_t* cursor = build.data() + 4;
  zax_merge_pcm16(reinterpret_cast<HostWord>(&source), 0, 0, &cursor, build.data(), 0, 0, 0, 0, 0,
                  0, 0);
  EXPECT_EQ(cursor, build.data() + 4);
  EXPECT_EQ(source.position, 0u);

  zax_merge_pcm16(0, 0, 0, &cursor, build.data() + 8, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(cursor, build.data() + 4);
  EXPECT_EQ(build, std::vector<int32_t>(8, kGuard));
}

}  // namespace
