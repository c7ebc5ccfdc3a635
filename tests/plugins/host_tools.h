// What the tests that run other people's hosts share: finding a tool, quoting for the shell,
// numbers as hosts read them, and the test signal as a WAV.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "test_signal.h"
#include "wav_file.h"

inline bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

#define REQUIRE_TOOL(name, package)                                                \
  do {                                                                             \
    if (!have_tool(name)) GTEST_SKIP() << name " not found (Debian: " package ")"; \
  } while (0)

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Enough digits that the host reads back the same float.
inline std::string number(float value) {
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

inline WavData signal(int channels, uint32_t rate, size_t frames, float amplitude) {
  return WavData{channels, rate, test_signal(frames, channels, amplitude, rate)};
}
