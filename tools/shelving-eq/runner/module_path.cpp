/*
 * Works out which files to load for the module and the plot plug-in. An executable running from
 * its build directory gets the paths fixed at build time; an installed one looks relative to its
 * own directory. For the module, an explicit path comes first, then the environment variable.
 */
#include "tools/shelving-eq/runner/module_path.h"

#include <cstdlib>
#include <filesystem>

#include "tools/shelving-eq/tool_error.h"

namespace shelving_eq_tool {

namespace fs = std::filesystem;

std::string built_module_path() { return SHELVING_EQ_BUILT_MODULE; }

namespace {

bool in_build_tree(const fs::path& executable) {
  std::error_code error;
  // Compares the directories themselves and not their spelling. With the error argument a failure,
  // such as a build directory that no longer exists, gives false instead of throwing.
  return fs::equivalent(executable.parent_path(), SHELVING_EQ_BUILT_TOOL_DIR, error);
}

}  // namespace

std::string plot_plugin_path() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || in_build_tree(executable)) return SHELVING_EQ_BUILT_PLOT;
  return (executable.parent_path() / SHELVING_EQ_INSTALLED_PLOT).lexically_normal().string();
}

std::string resolve_module_path(const std::string& given) {
  // Absolute, so that the loader does not search its library path for a bare file name.
  if (!given.empty()) return fs::absolute(given).lexically_normal().string();
  // An empty variable counts as unset, and a set one is returned exactly as written.
  if (const char* variable = std::getenv("SHELVING_EQ_MODULE"); variable && *variable)
    return variable;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return SHELVING_EQ_BUILT_MODULE;
  if (in_build_tree(executable)) return SHELVING_EQ_BUILT_MODULE;
  const fs::path installed =
      (executable.parent_path() / SHELVING_EQ_INSTALLED_MODULE).lexically_normal();
  if (!fs::exists(installed, error))
    throw ToolError("no module at " + installed.string() +
                    ", where this installed tool looks; --module or $SHELVING_EQ_MODULE names "
                    "another");
  return installed.string();
}

}  // namespace shelving_eq_tool
