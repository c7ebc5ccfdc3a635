#include "tools/shelving-eq/host/module_path.h"

#include <cstdlib>
#include <filesystem>

namespace shelving_eq_tool {

namespace fs = std::filesystem;

std::string resolve_module_path(const std::string& given) {
  // Absolute, so that the loader does not search its library path for a bare file name.
  if (!given.empty()) return fs::absolute(given).lexically_normal().string();
  if (const char* variable = std::getenv("SHELVING_EQ_MODULE"); variable && *variable)
    return variable;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path installed = executable.parent_path() / SHELVING_EQ_INSTALLED_MODULE;
    if (fs::exists(installed, error)) return installed.lexically_normal().string();
  }
  return SHELVING_EQ_BUILT_MODULE;
}

}  // namespace shelving_eq_tool
