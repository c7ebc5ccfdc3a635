// Which module the tool loads.
#pragma once

#include <string>

namespace shelving_eq_tool {

// The given path, else $SHELVING_EQ_MODULE, else the module installed beside this executable,
// else the one built with it.
std::string resolve_module_path(const std::string& given);

}  // namespace shelving_eq_tool
