// Temporary folders for tests, and whole files read back.
#pragma once

#include <string>
#include <string_view>

namespace cvtest {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// A temporary folder, for its owner alone, removed with everything in it at
// the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the folder and returns the full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace cvtest
