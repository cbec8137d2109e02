/*
 * Pins the file name a mirror recording gets, with its UTC stamp, and which characters the name
 * cleaner drops.
 */
#include "app/commands/stream_commands.h"

#include <gtest/gtest.h>

namespace velkrin::app {
namespace {

TEST(RecordingFileName, EnglishNameWithTheUtcStampAndNoForbiddenCharacters) {
  // 2026-03-05 14:07:09 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'772'719'629));
  EXPECT_EQ(recording_file_name(when), "iPhone screen 2026-03-05 14.07.09.mp4");
}

TEST(SanitizeFileName, LeavesOutWhatNoFileNameMayHold) {
  // The second literal is split after \xA8 because a hex escape takes in every hex digit that
  // follows, so 2026 would join it.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"screen \xE2\x81\xA8" "2026-03-05 14:07\xE2\x81\xA9", "screen 2026-03-05 1407"},
      {"\xE2\x81\xA8:\xE2\x81\xA9", ""},
      {"Ünïcode ok", "Ünïcode ok"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

}  // namespace
}  // namespace velkrin::app
