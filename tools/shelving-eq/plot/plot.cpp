/*
 * Writes a response plot in three steps: the drawing plug-in is loaded, it renders the curves into
 * memory, and the finished image goes to write_text_file. The extension is checked first, so a
 * wrong name is reported as a usage error without loading anything, and it also chooses between
 * SVG and PNG.
 */
#include "tools/shelving-eq/plot/plot.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "tools/shelving-eq/audio/output_file.h"
#include "tools/shelving-eq/plot/render.h"
#include "tools/shelving-eq/runner/module_path.h"

namespace shelving_eq_tool {

namespace {

std::string lower_extension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // Through unsigned char, because std::tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Loaded on the first plot and kept for the rest of the run.
RenderPlotFn load_renderer() {
  // Stays null after a failed load, so the next call tries again.
  static RenderPlotFn render = nullptr;
  if (render != nullptr) return render;
  const std::string path = plot_plugin_path();
  // RTLD_NOW makes a missing library or symbol fail here, where dlerror can explain it, and not in
  // the middle of drawing.
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr)
    throw ToolError(std::string("cannot load the plotting plug-in: ") + dlerror());
  render = reinterpret_cast<RenderPlotFn>(dlsym(plugin, "shelving_eq_render_plot"));
  if (render == nullptr)
    throw ToolError("cannot draw: " + path + " has no shelving_eq_render_plot");
  return render;
}

}  // namespace

bool plot_extension_supported(const std::string& path) {
  const std::string extension = lower_extension(path);
  return extension == ".png" || extension == ".svg";
}

void write_response_plot(const std::string& path, const ResponseCurves& curves) {
  if (!plot_extension_supported(path))
    throw UsageError("cannot write the plot " + path + ": the name must end in .png or .svg");
  const std::string subtitle = describe_values(curves.values) + " at " +
                               std::to_string(curves.rate_hz) +
                               " Hz, measured from an impulse through the processing entry";
  std::string image;
  // Without captures, so that it converts to a plain function pointer; the string to fill comes in
  // as the closure. The bytes are copied because they belong to the plug-in only until its call
  // returns.
  const PlotBytesFn take = [](void* closure, const char* data, size_t size) {
    static_cast<std::string*>(closure)->assign(data, size);
  };
  char error[256] = "";
  if (!load_renderer()(&curves, subtitle.c_str(), lower_extension(path) == ".svg", take, &image,
                       error, sizeof error))
    throw ToolError("cannot write the plot " + path + ": " + error);
  // Written as every output is: OUT changes only once it is complete.
  write_text_file(path, image);
}

}  // namespace shelving_eq_tool
