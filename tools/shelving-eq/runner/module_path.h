// Which module the tool loads.
#pragma once

#include <string>

namespace shelving_eq_tool {

// The given path, else $SHELVING_EQ_MODULE, else: for the tool in its build tree, the module
// built with it; for an installed tool, the module installed beside it and nothing else. Throws
// ToolError when an installed tool finds none there.
std::string resolve_module_path(const std::string& given);

// The plotting plug-in, found as the module is (build tree or beside the installed module).
std::string plot_plugin_path();

// The module this build made, for the tests that load it themselves.
std::string built_module_path();

}  // namespace shelving_eq_tool
