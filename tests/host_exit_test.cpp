// A host program may exit with providers still loaded: their detach then runs during the
// process's own shutdown and must find the stand-in host intact.
#include "support/death_test_style.h"
#include "support/loaded_module.h"

TEST(HostExit, ExitWithAProviderStillLoadedIsClean) {
  GTEST_FLAG_SET(death_test_style, kDeathTestStyle);
  EXPECT_EXIT(
      {
        const HostWord provider = zax_load_provider(module_path().c_str(), nullptr, 0);
        if (provider == 0) std::exit(3);
        zax_set_driver_rate(0x61, 44100);
        const ModuleEntries e = find_entries(provider);
        if (e.open_driver(0x61, 0, 0) == nullptr) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
