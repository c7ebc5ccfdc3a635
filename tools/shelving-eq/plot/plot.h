// The response drawn in dB over log frequency, with both corners marked, as PNG or SVG.
#pragma once

#include <string>

#include "tools/shelving-eq/analysis/response.h"

namespace shelving_eq_tool {

// The file type comes from the extension, .png or .svg. Throws ToolError.
void write_response_plot(const std::string& path, const ResponseCurves& curves);

// True for a path this plot can write.
bool plot_extension_supported(const std::string& path);

}  // namespace shelving_eq_tool
