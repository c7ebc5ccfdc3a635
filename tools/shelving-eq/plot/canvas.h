// The plot's frame: its size, colours, the log-frequency and dB axes, text, and the grid.
#pragma once

#include <cairo.h>

#include <cmath>
#include <string>

namespace shelving_eq_tool::plot {

inline constexpr double kWidth = 960;
inline constexpr double kHeight = 560;
inline constexpr double kLeft = 72;
inline constexpr double kRight = 28;
inline constexpr double kTop = 64;
inline constexpr double kBottom = 58;
inline constexpr char kFont[] = "DejaVu Sans";

struct Rgb {
  double r, g, b;
};
inline constexpr Rgb kBothColour{0.09, 0.32, 0.65};
inline constexpr Rgb kLowColour{0.85, 0.45, 0.05};
inline constexpr Rgb kHighColour{0.15, 0.58, 0.25};
inline constexpr Rgb kDesignColour{0.35, 0.35, 0.35};
inline constexpr Rgb kGridColour{0.86, 0.86, 0.86};
inline constexpr Rgb kMinorGridColour{0.94, 0.94, 0.94};
inline constexpr Rgb kTextColour{0.15, 0.15, 0.15};

class Axes {
 public:
  Axes(double min_hz, double max_hz, double min_db, double max_db)
      : min_hz_(min_hz), max_hz_(max_hz), min_db_(min_db), max_db_(max_db) {}
  double x(double hz) const {
    const double t = std::log(hz / min_hz_) / std::log(max_hz_ / min_hz_);
    return kLeft + t * (kWidth - kLeft - kRight);
  }
  double y(double db) const {
    const double t = (db - min_db_) / (max_db_ - min_db_);
    return kHeight - kBottom - t * (kHeight - kTop - kBottom);
  }
  double min_hz() const { return min_hz_; }
  double max_hz() const { return max_hz_; }
  double min_db() const { return min_db_; }
  double max_db() const { return max_db_; }

 private:
  double min_hz_, max_hz_, min_db_, max_db_;
};

inline void colour(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Draws text with its box aligned to (x, y): align 0 puts the box's left (top) edge there, 1 its
// right (bottom) edge.
void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x,
             double align_y);
// "500", "2k"
std::string hz_label(double hz);
// The dB between grid lines for a span of dB.
double grid_step(double span_db);
void draw_grid(cairo_t* cr, const Axes& axes);

// While set, text_at records each text as an SVG <text> element into sink instead of drawing
// glyphs, so that an SVG plot's text stays text.
void set_svg_text_sink(std::string* sink);

}  // namespace shelving_eq_tool::plot
