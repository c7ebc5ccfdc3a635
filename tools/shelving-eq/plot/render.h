// The entry of the plot plug-in: the response drawn in dB over log frequency, both corners
// marked, as PNG or SVG bytes.
#pragma once

#include <string>

#include "tools/shelving-eq/analysis/response.h"

// Returns false with the reason in error when cairo fails.
extern "C" bool shelving_eq_render_plot(const shelving_eq_tool::ResponseCurves* curves,
                                        const char* subtitle, bool svg, std::string* image,
                                        std::string* error);
using RenderPlotFn = decltype(&shelving_eq_render_plot);
