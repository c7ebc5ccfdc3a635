// The progress bar process shows on a terminal.
#pragma once

#include <cstdio>

namespace shelving_eq_tool {

// Redrawn only when the shown percentage changes.
class ProgressBar {
 public:
  void operator()(double fraction) {
    const int percent = static_cast<int>(fraction * 100.0);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 kWidth - filled, "", percent);
    std::fflush(stderr);
  }
  void finish() {
    if (shown_ >= 0) std::fprintf(stderr, "\r\033[K");
    shown_ = -1;
  }
  ~ProgressBar() { finish(); }

 private:
  int shown_ = -1;
};

}  // namespace shelving_eq_tool
