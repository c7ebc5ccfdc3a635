// Where every file the tool writes goes first: a temporary file beside its path that replaces it
// only when complete, and is removed on failure or on a signal that ends the tool.
#pragma once

#include <string>

namespace shelving_eq_tool {

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);  // throws ToolError
  ~OutputFile();                                 // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file and puts it in place of path. Throws ToolError.
  void commit();
  void discard();

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
};

// True when both paths name one existing file, however they are spelt.
bool same_file(const std::string& a, const std::string& b);

}  // namespace shelving_eq_tool
