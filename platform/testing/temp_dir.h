#pragma once
// A fresh folder per test under the system's temporary folder, open to the
// current user only, removed with everything in it when the object goes.
// The one such helper for every module's tests.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace velkrin::platform::testing {

class TempDir {
 public:
  // The folder's name starts with prefix. Throws std::filesystem::filesystem_error
  // when no folder can be made (the test then fails).
  explicit TempDir(std::string_view prefix = "velkrin") {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    std::random_device random;
    for (;;) {
      const auto candidate = base / (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        break;
      }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The name is UTF-8 text, as everywhere in the program.
  std::filesystem::path operator/(std::string_view name) const { return path_ / path_from_utf8(name); }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes in a string; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text as the whole file, making its folders first.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace velkrin::platform::testing
