// The failures the tool reports in one line on stderr: a ToolError is exit status 1, a UsageError
// (a command line that cannot work, found after parsing it) exit status 2.
#pragma once

#include <stdexcept>

namespace shelving_eq_tool {

struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UsageError : ToolError {
  using ToolError::ToolError;
};

}  // namespace shelving_eq_tool
