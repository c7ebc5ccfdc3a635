/*
 * Draws the frame, grid and labels of a frequency response plot with cairo. All text passes
 * through text_at, which either paints the glyphs or, while a sink is set, appends an SVG text
 * element for the same position and leaves the canvas alone. Lines are always drawn by cairo, so
 * in sink mode the string holds just the text and has to be combined with the drawing. The sink is
 * shared by the whole process and not owned; it must outlive the drawing and be reset to null
 * afterwards.
 */
#include "tools/shelving-eq/plot/canvas.h"

#include <cstdio>

namespace shelving_eq_tool::plot {

namespace {

std::string* g_svg_text = nullptr;

// Quotes are left alone because the result is used only as element content, never inside an
// attribute.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// The text as an SVG element at the point where cairo would start its glyphs.
void record_svg_text(cairo_t* cr, const std::string& text, double x, double y) {
  // These defaults give black text if the current source is not a solid colour, as cairo then
  // leaves them unchanged.
  double red = 0, green = 0, blue = 0, alpha = 1;
  cairo_pattern_get_rgba(cairo_get_source(cr), &red, &green, &blue, &alpha);
  cairo_matrix_t matrix;
  cairo_get_matrix(cr, &matrix);
  double device_x = x, device_y = y;
  // The element is written outside cairo's transformation, so it needs the final device position.
  cairo_user_to_device(cr, &device_x, &device_y);
  cairo_matrix_t font_matrix;
  cairo_get_font_matrix(cr, &font_matrix);
  const bool bold =
      cairo_toy_font_face_get_weight(cairo_get_font_face(cr)) == CAIRO_FONT_WEIGHT_BOLD;
  // Holds only fixed markup and numbers. The text itself is appended separately and can have any
  // length.
  char element[512];
  std::snprintf(element, sizeof element,
                "<text x=\"%.2f\" y=\"%.2f\" font-family=\"DejaVu Sans, sans-serif\" "
                "font-size=\"%.1f\"%s fill=\"rgb(%d,%d,%d)\"",
                device_x, device_y, font_matrix.yy, bold ? " font-weight=\"bold\"" : "",
                static_cast<int>(red * 255 + 0.5), static_cast<int>(green * 255 + 0.5),
                static_cast<int>(blue * 255 + 0.5));
  *g_svg_text += element;
  if (matrix.xy != 0.0 || matrix.yx != 0.0) {
    // For the axis title turned by -M_PI / 2, yx is -1 and xx about 0, which gives -90 degrees.
    // The rotation is about the text's own start point, so that point stays put.
    const double degrees = std::atan2(matrix.yx, matrix.xx) * 180.0 / M_PI;
    std::snprintf(element, sizeof element, " transform=\"rotate(%.1f %.2f %.2f)\"", degrees,
                  device_x, device_y);
    *g_svg_text += element;
  }
  *g_svg_text += '>';
  *g_svg_text += escaped(text);
  *g_svg_text += "</text>\n";
}

}  // namespace

void set_svg_text_sink(std::string* sink) { g_svg_text = sink; }

void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x,
             double align_y) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // Alignment 0, 0.5 or 1 puts the left edge, middle or right edge of the ink at x. The bearing is
  // taken off because cairo starts at the glyph origin, not at the ink: x 100, bearing 1, width 20
  // and alignment 0.5 start at 89, and the ink spans 90 to 110.
  const double start_x = x - extents.x_bearing - extents.width * align_x;
  const double start_y = y - extents.y_bearing - extents.height * align_y;
  if (g_svg_text != nullptr) {
    record_svg_text(cr, text, start_x, start_y);
    return;
  }
  cairo_move_to(cr, start_x, start_y);
  cairo_show_text(cr, text.c_str());
}

std::string hz_label(double hz) {
  char text[32];
  // 500 becomes "500" and 1500 becomes "1.5k".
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

  // Steps 1 to 9 times each decade; ten times is the next decade's first line. The labels at 1, 2
  // and 5 are round only when min_hz is a power of ten. From 10 to 20000 Hz, the last decade stops
  // after 20000.
  for (double decade = axes.min_hz(); decade < axes.max_hz(); decade *= 10) {
    for (int m = 1; m <= 9; ++m) {
      const double hz = decade * m;
      if (hz > axes.max_hz()) break;
      const bool labelled = m == 1 || m == 2 || m == 5;
      colour(cr, labelled ? kGridColour : kMinorGridColour);
      // A line one unit wide centred on a half coordinate fills a single pixel column; on a whole
      // one it would blur over two.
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
  // Starts at the first multiple of the step inside the range: from -18 with step 5, ceil(-3.6) *
  // 5 is -15. The small allowance keeps a top line that rounding has pushed just past max_db.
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
  // The origin moves to the title's centre before the turn, so the text can be placed at 0, 0.
  // Without the restore, later drawing would be turned as well.
  cairo_save(cr);
  cairo_translate(cr, 20, (plot_top + plot_bottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  text_at(cr, "Gain (dB)", 0, 0, 0.5, 0.5);
  cairo_restore(cr);
}

}  // namespace shelving_eq_tool::plot
