#include "tools/shelving-eq/plot/canvas.h"

#include <cstdio>

namespace shelving_eq_tool::plot {

void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x,
             double align_y) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - extents.x_bearing - extents.width * align_x,
                y - extents.y_bearing - extents.height * align_y);
  cairo_show_text(cr, text.c_str());
}

std::string hz_label(double hz) {
  char text[32];
  if (hz >= 1000.0)
    std::snprintf(text, sizeof text, "%gk", hz / 1000.0);
  else
    std::snprintf(text, sizeof text, "%g", hz);
  return text;
}

double grid_step(double span_db) {
  if (span_db <= 12) return 1;
  if (span_db <= 30) return 2;
  if (span_db <= 60) return 5;
  return 10;
}

void draw_grid(cairo_t* cr, const Axes& axes) {
  const double plot_top = kTop;
  const double plot_bottom = kHeight - kBottom;
  cairo_set_line_width(cr, 1.0);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);

  for (double decade = kLowestHz; decade < axes.max_hz(); decade *= 10) {
    for (int m = 1; m <= 9; ++m) {
      const double hz = decade * m;
      if (hz > axes.max_hz()) break;
      const bool labelled = m == 1 || m == 2 || m == 5;
      colour(cr, labelled ? kGridColour : kMinorGridColour);
      cairo_move_to(cr, std::round(axes.x(hz)) + 0.5, plot_top);
      cairo_line_to(cr, std::round(axes.x(hz)) + 0.5, plot_bottom);
      cairo_stroke(cr);
      if (labelled) {
        colour(cr, kTextColour);
        text_at(cr, hz_label(hz), axes.x(hz), plot_bottom + 8, 0.5, 0.0);
      }
    }
  }

  const double step = grid_step(axes.max_db() - axes.min_db());
  for (double db = std::ceil(axes.min_db() / step) * step; db <= axes.max_db() + 1e-9; db += step) {
    colour(cr, std::fabs(db) < 1e-9 ? Rgb{0.55, 0.55, 0.55} : kGridColour);
    cairo_move_to(cr, kLeft, std::round(axes.y(db)) + 0.5);
    cairo_line_to(cr, kWidth - kRight, std::round(axes.y(db)) + 0.5);
    cairo_stroke(cr);
    char label[16];
    std::snprintf(label, sizeof label, "%g", db);
    colour(cr, kTextColour);
    text_at(cr, label, kLeft - 8, axes.y(db), 1.0, 0.5);
  }

  colour(cr, Rgb{0.45, 0.45, 0.45});
  cairo_rectangle(cr, kLeft + 0.5, plot_top + 0.5, kWidth - kLeft - kRight - 1,
                  plot_bottom - plot_top - 1);
  cairo_stroke(cr);

  colour(cr, kTextColour);
  cairo_set_font_size(cr, 13);
  text_at(cr, "Frequency (Hz)", (kLeft + kWidth - kRight) / 2, kHeight - 22, 0.5, 0.0);
  cairo_save(cr);
  cairo_translate(cr, 20, (plot_top + plot_bottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  text_at(cr, "Gain (dB)", 0, 0, 0.5, 0.5);
  cairo_restore(cr);
}

}  // namespace shelving_eq_tool::plot
