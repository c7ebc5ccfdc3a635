// The plot drawn with cairo. Built as a plug-in of its own, shelving-eq-plot.so, that the tool
// loads only to draw: cairo and its many libraries cost every other run its start-up time.
#include "tools/shelving-eq/plot/render.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/contract.h"
#include "tools/shelving-eq/plot/canvas.h"

namespace shelving_eq_tool {

namespace {

using namespace plot;

// For example "low corner 500 Hz (shelf -10 dB)"; %+g writes the sign of a boost as well.
std::string corner_label(const char* what, double hz, double gain_db) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %g Hz (shelf %+g dB)", what, hz, gain_db);
  return text;
}

// freqs and db must be equally long. Levels beyond the axes are drawn along the edge; this matters
// for the designed curve, which draw leaves out when it chooses the dB range.
void draw_curve(cairo_t* cr, const Axes& axes, const std::vector<double>& freqs,
                const std::vector<double>& db, const Rgb& c, double width, bool dashed) {
  colour(cr, c);
  cairo_set_line_width(cr, width);
  const double dashes[] = {7.0, 4.0};
  // A count of 0 turns dashing off and gives a solid line.
  cairo_set_dash(cr, dashes, dashed ? 2 : 0, 0);
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double x = axes.x(freqs[i]);
    const double y = axes.y(std::clamp(db[i], axes.min_db(), axes.max_db()));
    if (i == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
  cairo_stroke(cr);
  // The dash pattern belongs to the shared context and would otherwise carry over to whatever is
  // stroked next.
  cairo_set_dash(cr, nullptr, 0, 0);
}

// A corner: a dotted line down the plot, a ring on the combined curve, and a label at the top
// of the line, on the side given if it fits there.
void draw_corner(cairo_t* cr, const Axes& axes, double hz, double db, const Rgb& c,
                 const std::string& label, bool label_right, double label_y) {
  // A corner off the frequency axis, such as one above half the sample rate, gets no marker at
  // all.
  if (hz < axes.min_hz() || hz > axes.max_hz()) return;
  const double x = axes.x(hz);
  colour(cr, c);
  cairo_set_line_width(cr, 1.2);
  const double dots[] = {2.0, 3.0};
  cairo_set_dash(cr, dots, 2, 0);
  cairo_move_to(cr, x, kTop);
  cairo_line_to(cr, x, kHeight - kBottom);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);

  const double y = axes.y(std::clamp(db, axes.min_db(), axes.max_db()));
  // White inside the ring hides the dotted line and the curve beneath it. The fill keeps the path,
  // so the same circle can then be outlined in the corner's colour.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_arc(cr, x, y, 5, 0, 2 * M_PI);
  cairo_fill_preserve(cr);
  colour(cr, c);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);

  // The font has to be set before the label is measured, and it stays set for text_at, so that the
  // box fits the text.
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 12);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, label.c_str(), &extents);
  constexpr double kGap = 6;
  // The right limit is 960 - 28 - 4 = 928. A label 200 wide at x = 750 would end at 956, so it
  // moves left and starts at 544. The second test sends a label back to the right if the left has
  // no room, so right wins when neither side fits.
  if (label_right && x + kGap + extents.width > kWidth - kRight - 4) label_right = false;
  if (!label_right && x - kGap - extents.width < kLeft + 4) label_right = true;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  // The box reaches 2 beyond the text on both sides: in that example it runs from 542 to 746
  // around text from 544 to 744.
  const double box_x = label_right ? x + kGap - 2 : x - kGap - extents.width - 2;
  cairo_rectangle(cr, box_x, label_y - 9, extents.width + 4, 18);
  cairo_fill(cr);
  colour(cr, c);
  text_at(cr, label, label_right ? x + kGap : x - kGap, label_y, label_right ? 0.0 : 1.0, 0.5);
}

// (x, y) is the top right corner of the box, so everything inside is placed leftwards from x.
void draw_legend(cairo_t* cr, double x, double y) {
  struct Item {
    const char* text;
    Rgb colour;
    double width;
    bool dashed;
  };
  const Item items[] = {{"both stages", kBothColour, 3.0, false},
                        {"designed (textbook)", kDesignColour, 1.4, true},
                        {"low-shelf stage alone", kLowColour, 1.8, true},
                        {"high-shelf stage alone", kHighColour, 1.8, true}};
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  // The row height and box width must match kBoxHeight and kBoxWidth in place_legend, which picks
  // a free spot for a box of that size.
  const double row = 18;
  const double box_width = 200;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
  cairo_rectangle(cr, x - box_width, y, box_width, row * std::size(items) + 10);
  cairo_fill_preserve(cr);
  colour(cr, kGridColour);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  for (size_t i = 0; i < std::size(items); ++i) {
    // The middle of each row: with 5 of padding above, the rows lie at y + 14, 32, 50 and 68 in a
    // box 82 high.
    const double line_y = y + 5 + row * (static_cast<double>(i) + 0.5);
    colour(cr, items[i].colour);
    cairo_set_line_width(cr, items[i].width);
    // The dashes and the widths above repeat those draw gives to draw_curve, so that each sample
    // looks like its curve.
    const double dashes[] = {7.0, 4.0};
    cairo_set_dash(cr, dashes, items[i].dashed ? 2 : 0, 0);
    cairo_move_to(cr, x - box_width + 10, line_y);
    cairo_line_to(cr, x - box_width + 42, line_y);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    colour(cr, kTextColour);
    text_at(cr, items[i].text, x - box_width + 50, line_y, 0.0, 0.5);
  }
}

// The legend goes into the corner of the plot that the fewest curve points pass through.
void place_legend(cairo_t* cr, const Axes& axes, const ResponseCurves& curves) {
  constexpr double kBoxWidth = 200;
  constexpr double kBoxHeight = 4 * 18 + 10;
  constexpr double kInset = 10;
  struct Spot {
    double right, top;
  };
  const double plot_right = kWidth - kRight - kInset;
  // The lower spots start at 560 - 58 - 10 - 82 = 410. The upper ones start at 64 + 44 = 108, just
  // below the second row of corner labels, whose box ends at 105.
  const double plot_bottom = kHeight - kBottom - kInset;
  // The top band holds the corner labels.
  const Spot spots[] = {{plot_right, plot_bottom - kBoxHeight},
                        {kLeft + kInset + kBoxWidth, plot_bottom - kBoxHeight},
                        {plot_right, kTop + 44},
                        {kLeft + kInset + kBoxWidth, kTop + 44}};
  size_t best = 0;
  // Larger than a real count, so the first spot is taken to begin with. A later one must have
  // strictly fewer hits, so a tie goes to the earlier spot in the list, bottom right first.
  size_t best_hits = SIZE_MAX;
  for (size_t s = 0; s < std::size(spots); ++s) {
    // Points of the three measured curves within 8 of the box count as hits; the designed curve is
    // not counted.
    size_t hits = 0;
    for (const auto* curve : {&curves.both_db, &curves.low_db, &curves.high_db})
      for (size_t i = 0; i < curves.freq_hz.size(); ++i) {
        const double x = axes.x(curves.freq_hz[i]);
        const double y = axes.y((*curve)[i]);
        if (x >= spots[s].right - kBoxWidth - 8 && x <= spots[s].right + 8 &&
            y >= spots[s].top - 8 && y <= spots[s].top + kBoxHeight + 8)
          ++hits;
      }
    if (hits < best_hits) {
      best_hits = hits;
      best = s;
    }
  }
  draw_legend(cr, spots[best].right, spots[best].top);
}

// The value of a curve at a frequency, by interpolation on the log axis.
double value_at(const std::vector<double>& freqs, const std::vector<double>& db, double hz) {
  // Beyond either end the end value holds. These two returns also keep the index below between 1
  // and the last one, so that i - 1 and i both exist. freqs must be ascending and not empty.
  if (hz <= freqs.front()) return db.front();
  if (hz >= freqs.back()) return db.back();
  const size_t i =
      static_cast<size_t>(std::upper_bound(freqs.begin(), freqs.end(), hz) - freqs.begin());
  // Halfway on the log axis means the geometric mean: between 0 dB at 100 Hz and -10 dB at 1000
  // Hz, about 316 Hz gives t = 0.5 and -5 dB.
  const double t = std::log(hz / freqs[i - 1]) / std::log(freqs[i] / freqs[i - 1]);
  return db[i - 1] + t * (db[i] - db[i - 1]);
}

void draw(cairo_t* cr, const ResponseCurves& curves, const char* subtitle) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Both start at 0, so the 0 dB line is in the plot even when every curve lies on one side of it.
  double lo = 0.0;
  double hi = 0.0;
  for (const auto* curve : {&curves.both_db, &curves.low_db, &curves.high_db})
    for (double db : *curve) {
      lo = std::min(lo, db);
      hi = std::max(hi, db);
    }
  const double step = grid_step(hi - lo + 4);
  // The limits are widened by at least 1 dB and then out to whole grid steps: with a step of 5,
  // levels from -10 to 2 give an axis from -15 to 5. The first frequency must be above zero, since
  // the axis is logarithmic.
  const Axes axes(curves.freq_hz.front(), curves.rate_hz / 2.0, std::floor((lo - 1) / step) * step,
                  std::ceil((hi + 1) / step) * step);
  draw_grid(cr, axes);

  // Curves, corners and legend are clipped to the plot area. The restore below lifts the clip,
  // without which the title and subtitle above the area would not show.
  cairo_save(cr);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_clip(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The stages first and both on top, beside the design: where one stage is flat, the other
  // and the combined curve coincide, and the combined one is what the filter does.
  draw_curve(cr, axes, curves.freq_hz, curves.low_db, kLowColour, 1.8, true);
  draw_curve(cr, axes, curves.freq_hz, curves.high_db, kHighColour, 1.8, true);
  draw_curve(cr, axes, curves.freq_hz, curves.both_db, kBothColour, 3.0, false);
  draw_curve(cr, axes, curves.freq_hz, curves.designed_db, kDesignColour, 1.4, true);
  const ParameterValues& v = curves.values;
  const double low_hz = v.low_freq();
  const double high_hz = v.high_freq();
  // Labels go outward from the corners, on two rows, so that they do not overlap.
  const bool low_first = low_hz <= high_hz;
  draw_corner(cr, axes, low_hz, value_at(curves.freq_hz, curves.both_db, low_hz), kLowColour,
              corner_label("low corner", low_hz, v.low_gain()), !low_first, kTop + 14);
  draw_corner(cr, axes, high_hz, value_at(curves.freq_hz, curves.both_db, high_hz), kHighColour,
              corner_label("high corner", high_hz, v.high_gain()), low_first, kTop + 32);
  // Drawn last within the clip, so that its nearly opaque box covers any lines beneath it.
  place_legend(cr, axes, curves);
  cairo_restore(cr);

  colour(cr, kTextColour);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 16);
  text_at(cr, std::string(kProviderName) + ": magnitude response", kLeft, 16, 0.0, 0.0);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  text_at(cr, subtitle, kLeft, 40, 0.0, 0.0);
}

}  // namespace

}  // namespace shelving_eq_tool

// Draws into a cairo surface and hands the whole image to take_image in one call. The bytes are
// valid only during that call, so the receiver must copy them. On a cairo error the reason goes
// into error, take_image is not called and false is returned. C linkage keeps the name unmangled,
// as dlsym looks it up.
extern "C" bool shelving_eq_render_plot(const shelving_eq_tool::ResponseCurves* curves,
                                        const char* subtitle, bool svg, PlotBytesFn take_image,
                                        void* image_closure, char* error, size_t error_size) {
  using namespace shelving_eq_tool;
  using namespace shelving_eq_tool::plot;
  // Cairo delivers its output in pieces, so each is appended to what came before.
  const cairo_write_func_t append = [](void* closure, const unsigned char* data,
                                       unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  std::string image;
  cairo_surface_t* surface =
      svg ? cairo_svg_surface_create_for_stream(append, &image, kWidth, kHeight)
          : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth),
                                       static_cast<int>(kHeight));
  // A failed surface needs no null check: cairo returns an error object that ignores drawing, and
  // its status is read below.
  cairo_t* cr = cairo_create(surface);
  std::string svg_text;
  if (svg) set_svg_text_sink(&svg_text);
  draw(cr, *curves, subtitle);
  // Cleared as soon as drawing ends, because the sink points to a local string that is gone after
  // this call.
  set_svg_text_sink(nullptr);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_status(surface);
  if (status == CAIRO_STATUS_SUCCESS && !svg)
    status = cairo_surface_write_to_png_stream(surface, append, &image);
  // Finishing writes out the rest of an SVG, so image is complete only from here on. The status is
  // read again because that writing can fail too.
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::snprintf(error, error_size, "%s", cairo_status_to_string(status));
    return false;
  }
  if (svg) {
    // The recorded text elements go just before the last closing tag, which keeps them inside the
    // root element and paints them over the shapes.
    const size_t end = image.rfind("</svg>");
    if (end != std::string::npos) image.insert(end, svg_text);
  }
  take_image(image_closure, image.data(), image.size());
  return true;
}
