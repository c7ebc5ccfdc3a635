// Start count, error text, driver records and the scratch buffer.
#include <climits>
#include <cstring>
#include <string>

#include "driver/driver_entries.h"
#include "driver/driver_state.h"
#include "support/loaded_module.h"

class DriverTest : public LoadedModule {
 protected:
  // A std::string must not be built from a null pointer, so null gets a visible marker, which also
  // keeps "no text" distinct from an empty text.
  std::string error_text() {
    const char* text = entries_.error();
    return text ? text : "<null>";
  }
};

// 2^31 starts would take minutes through the entries: the count is set near its end directly, on
// the module's objects linked into this test.
TEST(StartCount, HoldsAtItsMaximum) {
  // The count is shared by everything linked into this test program, so the whole state is copied
  // here and put back at the end. The checks in between are EXPECTs, which carry on after a
  // failure, so the restore is still reached.
  const ModuleState saved = g_module;
  // One below the maximum: the first start reaches INT32_MAX by counting, and the three after it
  // must stay there.
  g_module.start_count = INT32_MAX - 1;
  EXPECT_EQ(FLT_startup(), kResultAlreadyStarted);
  EXPECT_EQ(g_module.start_count, INT32_MAX);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FLT_startup(), kResultAlreadyStarted) << "never wraps to a first start";
    EXPECT_EQ(g_module.start_count, INT32_MAX);
    EXPECT_STREQ(FLT_error(), "Already started");
  }
  // Starts made at the maximum are not remembered: four starts were made above, yet one shutdown
  // already brings the count to INT32_MAX - 1.
  EXPECT_EQ(FLT_shutdown(), kResultOk);
  EXPECT_EQ(g_module.start_count, INT32_MAX - 1);
  g_module = saved;
}

// The count runs 0, 1, 2, 1, 0 through the first four calls that succeed; the third shutdown is
// refused at 0, and the next start is a first start again.
TEST_F(DriverTest, StartAndShutdownCountEveryStart) {
  EXPECT_EQ(error_text(), "<null>");
  EXPECT_EQ(entries_.startup(), kResultOk);
  EXPECT_EQ(error_text(), "<null>");
  EXPECT_EQ(entries_.startup(), kResultAlreadyStarted);
  EXPECT_EQ(error_text(), "Already started");
  EXPECT_EQ(entries_.shutdown(), kResultOk);
  EXPECT_EQ(error_text(), "Already started") << "a successful shutdown leaves the text";
  EXPECT_EQ(entries_.shutdown(), kResultOk);
  EXPECT_EQ(entries_.shutdown(), kResultNotInitialized);
  EXPECT_EQ(error_text(), "Not initialized");
  EXPECT_EQ(entries_.startup(), kResultOk);
  EXPECT_EQ(error_text(), "<null>") << "a first start empties the text";
}

TEST_F(DriverTest, ShutdownBeforeStartDoesNotGoBelowZero) {
  EXPECT_EQ(entries_.shutdown(), kResultNotInitialized);
  EXPECT_EQ(entries_.shutdown(), kResultNotInitialized);
  EXPECT_EQ(error_text(), "Not initialized");
  // Had the refused shutdowns taken the count to -2, this start would not be a first one, which
  // returns kResultOk and empties the text.
  EXPECT_EQ(entries_.startup(), kResultOk);
  EXPECT_EQ(entries_.error(), nullptr);
}

TEST_F(DriverTest, ErrorHandsOutTheSameTextEveryTime) {
  entries_.startup();
  // The second start is what sets a text; after one start both pointers would be null and the
  // comparison would prove nothing.
  entries_.startup();
  const char* first = entries_.error();
  EXPECT_EQ(first, entries_.error());
}

TEST_F(DriverTest, OpenWithoutStartStoresArgumentsAndRate) {
  struct Case {
    int32_t rate;
    float expected;
  };
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  for (Case c : {Case{44100, 44100.0f}, Case{22050, 22050.0f}, Case{8000, 8000.0f},
                 Case{192000, 192000.0f}, Case{16777217, 16777216.0f}}) {
    SCOPED_TRACE(c.rate);
    // The rate is set under the same word that the open passes as its first argument.
    zax_set_driver_rate(0x1001, c.rate);
    DriverState* driver = entries_.open_driver(0x1001, 0x2002, 0x3003);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->output_driver, 0x1001u);
    EXPECT_EQ(driver->open_argument_2, 0x2002u);
    EXPECT_EQ(driver->open_argument_3, 0x3003u);
    EXPECT_EQ(bits_of(driver->output_rate), bits_of(c.expected));
    EXPECT_EQ(entries_.close_driver(driver), kResultOk);
  }
  EXPECT_EQ(entries_.error(), nullptr);
  // Five opens and closes have run by now, so a record kept by a close would raise this count.
  EXPECT_EQ(live_blocks_since_start(), 1) << "only the scratch buffer stays";
}

TEST_F(DriverTest, ScratchBufferIsMadeOnceAndKeptAfterEveryClose) {
  DriverState* first = open_driver(1, 44100);
  ASSERT_NE(first, nullptr);
  // The scratch buffer is asked for before the record; the test that refuses the second request
  // relies on this order.
  ASSERT_EQ(zax_alloc_request_count(), 2u);
  EXPECT_EQ(zax_alloc_request_bytes(0), kScratchBytes);
  EXPECT_EQ(zax_alloc_request_bytes(1), sizeof(DriverState));
  entries_.close_driver(first);
  zax_alloc_clear_log();
  DriverState* second = open_driver(1, 48000);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(zax_alloc_request_count(), 1u);
  EXPECT_EQ(zax_alloc_request_bytes(0), sizeof(DriverState));
  entries_.close_driver(second);
  EXPECT_EQ(live_blocks_since_start(), 1);
}

TEST_F(DriverTest, RefusedScratchBufferIsAskedForAgain) {
  zax_set_driver_rate(1, 44100);
  zax_alloc_fail_size(kScratchBytes);
  EXPECT_EQ(entries_.open_driver(1, 0, 0), nullptr);
  EXPECT_EQ(error_text(), "Out of memory");
  // The open gives up at the scratch buffer, so no record is left behind either.
  EXPECT_EQ(live_blocks_since_start(), 0);
  zax_alloc_fail_size(0);
  zax_alloc_clear_log();
  DriverState* driver = entries_.open_driver(1, 0, 0);
  ASSERT_NE(driver, nullptr);
  // The first request is for the scratch buffer again: a refusal must not be remembered as a
  // buffer already made.
  EXPECT_EQ(zax_alloc_request_bytes(0), kScratchBytes);
  EXPECT_EQ(error_text(), "Out of memory") << "success leaves the last message";
  entries_.close_driver(driver);
}

TEST_F(DriverTest, RefusedRecordKeepsTheNewScratchBuffer) {
  zax_set_driver_rate(1, 44100);
  // The second request of a first open is the record, so the scratch buffer has been made by the
  // time the open fails.
  zax_alloc_fail_nth(2);
  EXPECT_EQ(entries_.open_driver(1, 0, 0), nullptr);
  EXPECT_EQ(error_text(), "Out of memory");
  EXPECT_EQ(live_blocks_since_start(), 1);
  zax_alloc_clear_log();
  DriverState* driver = entries_.open_driver(1, 0, 0);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(zax_alloc_request_count(), 1u) << "only a record is asked for";
  entries_.close_driver(driver);
  EXPECT_EQ(live_blocks_since_start(), 1);
}

TEST_F(DriverTest, DriverWithoutARateIsRefused) {
  struct Case {
    const char* what;
    bool written;
    int32_t rate;
  };
  for (Case c : {Case{"nothing written", false, 0}, Case{"zero", true, 0},
                 Case{"negative", true, -44100}, Case{"most negative", true, INT32_MIN}}) {
    SCOPED_TRACE(c.what);
    if (c.written)
      zax_set_driver_rate(7, c.rate);
    else
      zax_forget_driver(7);
    EXPECT_EQ(entries_.open_driver(7, 0, 0), nullptr);
    EXPECT_EQ(error_text(), "Invalid output rate");
    // The count stays at 1 on every pass: the first refused open makes the scratch buffer, later
    // ones reuse it, and each record is released before the open returns null.
    EXPECT_EQ(live_blocks_since_start(), 1) << "record given back, scratch buffer kept";
  }
  EXPECT_EQ(zax_alloc_stats().bad_frees, baseline_.bad_frees);
}

TEST_F(DriverTest, ProviderPreferenceAndMixHooksDoNothing) {
  const float value = 1.0f;
  // 0 to 3 are valid tokens for a sample's parameters, but at provider level they get the same -1
  // as tokens out of range, with or without a value.
  for (int32_t token : {0, 1, 2, 3, -1, 1000}) {
    EXPECT_EQ(entries_.set_provider_preference(token, &value), -1);
    EXPECT_EQ(entries_.set_provider_preference(token, nullptr), -1);
  }
  entries_.premix(0);
  entries_.postmix(12345);
  EXPECT_EQ(entries_.error(), nullptr);
  EXPECT_EQ(zax_alloc_stats().requests, baseline_.requests);
}
