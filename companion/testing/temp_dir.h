/*
 * Writes and reads whole files in binary mode, so line ends come back from read_text() just as
 * write_text() was given them.
 */
#pragma once
// The tests' temporary folder, plus small file helpers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.h"

namespace velkrin::companion::testing {

using TempDir = platform::testing::TempDir;

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velkrin::companion::testing
