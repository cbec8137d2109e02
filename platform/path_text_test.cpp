#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

// UTF-8 names go to the system and come back byte for byte, also through a
// real file's name.
TEST(PathText, Utf8NamesRoundTrip) {
  for (const std::string text :
       {"plain.txt", "d\xc3\xa9j\xc3\xa0 vu.pdf", "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\xb7.jpg"}) {
    EXPECT_EQ(path_utf8(path_from_utf8(text)), text);
  }
  testing::TempDir dir;
  const std::string name = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x9e.txt";
  std::ofstream(dir.path() / path_from_utf8(name)) << "x";
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    found = found || path_utf8(entry.path().filename()) == name;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velkrin::platform
