// The death-test style for tests whose child must not inherit the parent's threads or state.
#pragma once

// "threadsafe" starts the test program again for each death test, which a user-mode emulator
// cannot do for the program it runs (the kernel does not know the target's executables): there the
// child is a plain fork.
#if defined(SHELVING_EQ_UNDER_EMULATOR)
constexpr const char* kDeathTestStyle = "fast";
#else
constexpr const char* kDeathTestStyle = "threadsafe";
#endif
