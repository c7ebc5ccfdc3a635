// The one kind of failure the tool reports: a line on stderr, then exit status 1.
#pragma once

#include <stdexcept>

namespace shelving_eq_tool {

struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace shelving_eq_tool
