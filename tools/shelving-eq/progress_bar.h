// The progress line on a terminal: as wide as the terminal is at each redraw (so that it follows
// a resize, and never wraps), with the time gone, the time left and the speed.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace shelving_eq_tool {

// The terminal's width: the tty's own, else $COLUMNS, else 80.
inline size_t terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && std::atoi(columns) > 0)
    return static_cast<size_t>(std::atoi(columns));
  return 80;
}

// "1:05", "1:02:03"; "--:--" for a time not known yet.
inline std::string clock_text(double seconds) {
  if (!(seconds >= 0.0) || seconds > 360000.0) return "--:--";
  const auto whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// One line, redrawn in place: "[####    ]  42% 0:12 elapsed, 0:16 left, 35× real time". What
// does not fit the width goes, the bar first shrinking, then the details from the right.
class ProgressLine {
 public:
  // fraction in [0, 1]; detail: what comes after the times ("35× real time", "3/10 files").
  void show(double fraction, const std::string& detail) {
    const auto now = std::chrono::steady_clock::now();
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    // Redrawn when the percentage changes, and every quarter second for the clock.
    if (percent == shown_ && now - drawn_ < std::chrono::milliseconds(250)) return;
    shown_ = percent;
    drawn_ = now;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const double left = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : -1.0;
    char head[16];
    std::snprintf(head, sizeof head, "%3d%%", percent);
    std::string tail = " " + clock_text(elapsed) + " elapsed, " + clock_text(left) + " left";
    if (!detail.empty()) tail += ", " + detail;
    // One column short of the width: writing the last one wraps on some terminals.
    const size_t width = terminal_columns() - 1;
    std::string line;
    if (width >= 4 + tail.size() + 12) {
      const size_t bar = std::min<size_t>(width - 4 - tail.size() - 3, 50);
      const auto filled = static_cast<size_t>(percent) * bar / 100;
      line = "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "] " + head + tail;
    } else {
      line = std::string(head) + tail;
      // Narrow: whole words are dropped from the end until it fits.
      while (line.size() > width && line.find(' ') != std::string::npos)
        line.erase(line.find_last_of(" ,", line.size() - 2));
      line.resize(std::min(line.size(), width));
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
  }
  // The line cleared, where one was drawn.
  void finish() {
    if (shown_ >= 0) std::fprintf(stderr, "\r\033[K");
    shown_ = -1;
  }
  bool drawn() const { return shown_ >= 0; }
  ~ProgressLine() { finish(); }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
  int shown_ = -1;
};

// A single file's: the speed as a multiple of real time.
class ProgressBar {
 public:
  void operator()(double fraction, double audio_seconds) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char speed[48] = "";
    if (elapsed > 0.05)
      std::snprintf(speed, sizeof speed, "%.0f\u00d7 real time", audio_seconds / elapsed);
    line_.show(fraction, speed);
  }
  void finish() { line_.finish(); }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ProgressLine line_;
};

}  // namespace shelving_eq_tool
