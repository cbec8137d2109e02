/*
 * Checks the id derivation against the external b3sum tool, then checks which ids verification
 * accepts. The first test writes the hash input to a temporary file and compares the tool's output
 * with the computed id; it is skipped where the tool is absent. The second test needs no tool.
 */
#include "core/families/backup_file_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::families {
namespace {

using velkrin::testing::hex;
using velkrin::testing::run_capture;

// Byte i is seed + 7i modulo 256: seed 0xAB gives 0xAB, 0xB2, 0xB9 and so on.
Digest fingerprint(std::uint8_t seed) {
  Digest fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed + i * 7);
  return fp;
}

// b3sum over exactly label, fp and variant: its first 32 hex digits are the id.
std::optional<std::string> b3sum_id(const Digest& fp, std::uint8_t variant) {
  platform::testing::TempDir dir("velkrin_backup_id");
  const auto path = dir / ("backup_id_" + std::to_string(variant));
  {
    // The inner scope closes the stream, so the whole file is written before b3sum reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(kBackupFileIdContext.data(), static_cast<std::streamsize>(kBackupFileIdContext.size()));
    out.write(reinterpret_cast<const char*>(fp.data()), static_cast<std::streamsize>(fp.size()));
    out.put(static_cast<char>(variant));
  }
  auto got = run_capture("b3sum --no-names --length 32 '" + path.string() + "'");
  if (!got || got->size() < 32) return std::nullopt;
  // The tool prints 32 bytes as 64 digits; the first 32 digits are the id's 16 bytes.
  return got->substr(0, 32);
}

TEST(BackupFileId, MatchesB3sumOverLabelFingerprintAndVariant) {
  if (!run_capture("command -v b3sum")) GTEST_SKIP() << "b3sum not installed";
  for (const int seed : {0, 1, 0xAB}) {
    const Digest fp = fingerprint(static_cast<std::uint8_t>(seed));
    for (const int variant : {0, 1}) {
      const auto v = static_cast<std::uint8_t>(variant);
      const auto want = b3sum_id(fp, v);
      ASSERT_TRUE(want);
      EXPECT_EQ(hex(backup_file_id(fp, v)), *want) << seed << "/" << variant;
    }
  }
}

TEST(BackupFileId, VariantsDifferAndEitherIsAccepted) {
  const Digest fp = fingerprint(3);
  const FileId v0 = backup_file_id(fp, 0);
  const FileId v1 = backup_file_id(fp, 1);
  EXPECT_NE(v0, v1);
  EXPECT_TRUE(verify_backup_item(fp, v0));
  EXPECT_TRUE(verify_backup_item(fp, v1));
  // Another variant byte, another fingerprint, or one flipped bit is refused.
  EXPECT_FALSE(verify_backup_item(fp, backup_file_id(fp, 2)));
  EXPECT_FALSE(verify_backup_item(fingerprint(4), v0));
  FileId flipped = v0;
  // Changes only the last byte, so a comparison that stopped early would fail here.
  flipped[15] ^= 1;
  EXPECT_FALSE(verify_backup_item(fp, flipped));
  EXPECT_FALSE(verify_backup_item(fp, FileId{}));
}

}  // namespace
}  // namespace velkrin::families
