// The stand-in allocator's guard mode: a byte outside a block, before or after it, or a block used
// after its free, stops the process at once; blocks in bounds behave as ordinary ones.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver_state.h"
#include "support/death_test_style.h"
#include "support/loaded_module.h"

namespace {

// Restores the mode the run started in (ZAX_ALLOC_GUARD may have set it).
class GuardMode : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zax_alloc_guard_pages();
    // The mode is read before it is overwritten, because TearDown can put back only what was saved
    // here.
    zax_alloc_set_guard_pages(true);
    GTEST_FLAG_SET(death_test_style, kDeathTestStyle);
  }
  void TearDown() override { zax_alloc_set_guard_pages(saved_); }
  bool saved_ = false;
};

// Volatile so that the compiler keeps the stray access.
void poke(void* block, ptrdiff_t offset) { static_cast<volatile char*>(block)[offset] = 1; }
// Reads through a volatile pointer, as poke writes, so the load takes place even though the caller
// drops the result with a cast to void.
char peek(const void* block, ptrdiff_t offset) {
  return static_cast<const volatile char*>(block)[offset];
}

}  // namespace

TEST_F(GuardMode, BlocksInBoundsAreFreshAlignedAndCounted) {
  const ZaxAllocStats before = zax_alloc_stats();
  // The sizes sit on both sides of two limits: 15 and 16 around the 16-byte alignment, 4095 to
  // 4097 around a 4096-byte page. Zero must still give a block that is not null, is aligned and
  // counts as live.
  for (uint32_t bytes : {0u, 1u, 15u, 16u, 28u, 136u, 144u, 4095u, 4096u, 4097u, kScratchBytes}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(QOR_mem_alloc_lock(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (uint32_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], 0xCD) << i;
    // Writing every byte shows that the whole block is usable. It also means that memory handed
    // out again without a new 0xCD fill would show 0x11 in a later round.
    if (bytes > 0) std::memset(block, 0x11, bytes);
    EXPECT_EQ(zax_alloc_stats().live_blocks, before.live_blocks + 1);
    QOR_mem_free_lock(block);
  }
  EXPECT_EQ(zax_alloc_stats().live_blocks, before.live_blocks);
  EXPECT_EQ(zax_alloc_stats().bad_frees, before.bad_frees);
}

TEST_F(GuardMode, BlocksMadeInOneModeAreFreedInTheOther) {
  const ZaxAllocStats before = zax_alloc_stats();
  void* guarded = QOR_mem_alloc_lock(100);
  zax_alloc_set_guard_pages(false);
  void* plain = QOR_mem_alloc_lock(100);
  // The guarded block is freed with the mode off and the plain one with it on, so a free has to go
  // by how the block was made and not by the current mode.
  QOR_mem_free_lock(guarded);
  zax_alloc_set_guard_pages(true);
  QOR_mem_free_lock(plain);
  EXPECT_EQ(zax_alloc_stats().live_blocks, before.live_blocks);
  EXPECT_EQ(zax_alloc_stats().bad_frees, before.bad_frees);
}

TEST_F(GuardMode, StrayAccessStopsTheProcess) {
  struct Case {
    const char* what;
    uint32_t bytes;
    ptrdiff_t offset;  // from the block's start
    bool write;
  };
  // Most offsets are the first byte outside the block. The 28-byte record differs: its start is a
  // multiple of 16, so its end is 12 past one and cannot meet a page boundary. Offset 28 therefore
  // falls in slack that only a check at the free can catch.
  const Case cases[] = {
      {"write just past a page-sized block", 4096, 4096, true},
      {"read just past a page-sized block", 4096, 4096, false},
      {"write just past the scratch buffer", kScratchBytes, kScratchBytes, true},
      {"write just before a page-sized block", 4096, -1, true},
      {"read just before the scratch buffer", kScratchBytes, -1, false},
      {"write into the slack after an odd-sized record", 28, 28, true},
      {"write far before a small block", 28, -4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process, so the parent's allocator is untouched and the loop
    // can go on to the next case. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
          void* block = QOR_mem_alloc_lock(c.bytes);
          if (c.write)
            poke(block, c.offset);
          else
            (void)peek(block, c.offset);
          QOR_mem_free_lock(block);  // the slack check runs here at the latest
        },
        "");
  }
}

TEST_F(GuardMode, UseAfterFreeStopsTheProcess) {
  EXPECT_DEATH(
      {
        void* block = QOR_mem_alloc_lock(sizeof(DriverState));
        QOR_mem_free_lock(block);
        poke(block, 0);
      },
      "");
}

// The module under guard pages: a span of the whole scratch buffer uses its last word and no more.
class GuardedModule : public LoadedModule {
 protected:
  void SetUp() override {
    saved_ = zax_alloc_guard_pages();
    // Guarding starts before the base class loads the module, so that blocks allocated from the
    // load onwards are guarded too.
    zax_alloc_set_guard_pages(true);
    LoadedModule::SetUp();
  }
  void TearDown() override {
    LoadedModule::TearDown();
    zax_alloc_set_guard_pages(saved_);
  }
  bool saved_ = false;
};

TEST_F(GuardedModule, FullAndOversizedSpansStayInsideTheScratchBuffer) {
  DriverState* driver = open_driver(0x31, 48000);
  ASSERT_NE(driver, nullptr);
  SampleState* sample = entries_.open_sample(driver, 1);
  ASSERT_NE(sample, nullptr);
  for (size_t words :
       {size_t{kScratchWords}, size_t{kScratchWords} + 1, size_t{kScratchWords} * 2}) {
    SCOPED_TRACE(words);
    std::vector<int16_t> pcm(words, 1000);
    ZaxPcmSource source{pcm.data(), static_cast<uint32_t>(words), 1, 0, 1, 1};
    std::vector<int32_t> build(words, 0);
    int32_t* cursor = build.data();
    // One mono frame makes one word, so build has room for the whole source. Cursor and position
    // must still stop at kScratchWords, even with one word more or twice as many on offer.
    entries_.sample_process(sample, reinterpret_cast<HostWord>(&source), 0, 0, &cursor,
                            build.data() + words, 0, 0, 0, 0, 0, 0, zax_mixer_record(), 0);
    EXPECT_EQ(cursor - build.data(), static_cast<ptrdiff_t>(kScratchWords));
    EXPECT_EQ(source.position, kScratchWords);
  }
  entries_.close_sample(sample);
  entries_.close_driver(driver);
  // With sample and driver closed, one block is still live: the scratch buffer, which outlasts
  // them.
  EXPECT_EQ(live_blocks_since_start(), 1);
}
