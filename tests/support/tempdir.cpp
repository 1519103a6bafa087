#include "support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace cvtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  // create_directory fails on an existing name, so a folder made here is new.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / ("cvtest-" + std::to_string(random() % 1000000000u));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);  // 0700, as mkdtemp makes it
      path_ = dir.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.generic_string());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  std::string full = path_ + "/" + name;
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace cvtest
