// The entry of the plot plug-in: the response drawn in dB over log frequency, both corners
// marked, as PNG or SVG bytes.
#pragma once

#include <cstddef>

#include "tools/shelving-eq/analysis/response.h"

// The plug-in carries its own C++ runtime, so nothing that allocates crosses between it and the
// tool: the image comes back through take_image, in one piece, for the tool to copy.
using PlotBytesFn = void (*)(void* closure, const char* data, size_t size);
// Returns false with the reason in error (cut to error_size) when cairo fails.
extern "C" bool shelving_eq_render_plot(const shelving_eq_tool::ResponseCurves* curves,
                                        const char* subtitle, bool svg, PlotBytesFn take_image,
                                        void* closure, char* error, size_t error_size);
using RenderPlotFn = decltype(&shelving_eq_render_plot);
