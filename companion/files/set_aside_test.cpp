#include "companion/files/set_aside.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The system's files, but without a rename that refuses to replace (as on
// a file system that lacks one).
class NoExclusiveRename final : public platform::FileSystem {
 public:
  std::expected<platform::File, std::error_code> open(const std::filesystem::path& p,
                                                      const platform::OpenOptions& o) override {
    return real().open(p, o);
  }
  std::expected<platform::EntryInfo, std::error_code> info(const std::filesystem::path& p, platform::Links l) override {
    return real().info(p, l);
  }
  std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& p) override {
    return real().canonical_path(p);
  }
  std::expected<void, std::error_code> create_folder(const std::filesystem::path& p) override {
    return real().create_folder(p);
  }
  std::expected<void, std::error_code> create_folders(const std::filesystem::path& p) override {
    return real().create_folders(p);
  }
  std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override {
    return real().rename_replace(from, to);
  }
  std::expected<bool, std::error_code> remove_file(const std::filesystem::path& p) override {
    return real().remove_file(p);
  }
  void mark_hidden(const std::filesystem::path& p) override { real().mark_hidden(p); }

 private:
  static platform::FileSystem& real() { return platform::real_file_system(); }
};

TEST(BadSibling, NamesInTurn) {
  const std::filesystem::path f = "/cfg/notify.json";
  EXPECT_EQ(bad_sibling(f, 0), "/cfg/notify.json.bad");
  EXPECT_EQ(bad_sibling(f, 1), "/cfg/notify.json.bad.1");
  EXPECT_EQ(bad_sibling(f, 12), "/cfg/notify.json.bad.12");
}

// With and without the system's rename that refuses to replace: the first
// name nothing holds is taken, and nothing already there is replaced.
TEST(SetAside, TakesTheFirstFreeNameAndReplacesNothing) {
  NoExclusiveRename fallback;
  for (platform::FileSystem* files : {&platform::real_file_system(), static_cast<platform::FileSystem*>(&fallback)}) {
    const bool real = files == &platform::real_file_system();
    TempDir dir;
    const auto file = dir / "s.json";
    auto names = [&](unsigned n) { return bad_sibling(file, n); };

    write_text(file, "one");
    auto first = set_aside(file, names, 3, *files);
    ASSERT_TRUE(first) << real << first.error().message();
    EXPECT_EQ(*first, dir / "s.json.bad");

    write_text(file, "two");
    VELKRIN_SYMLINK_OR_SKIP(dir / "nowhere", dir / "s.json.bad.1");  // a dangling link holds its name
    auto second = set_aside(file, names, 3, *files);
    ASSERT_TRUE(second) << real << second.error().message();
    EXPECT_EQ(*second, dir / "s.json.bad.2");
    EXPECT_EQ(read_text(dir / "s.json.bad"), "one");
    EXPECT_EQ(read_text(dir / "s.json.bad.2"), "two");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << "the link was not followed";

    // Every name taken: the file stays where it is.
    write_text(file, "three");
    auto full = set_aside(file, names, 3, *files);
    ASSERT_FALSE(full) << real;
    EXPECT_EQ(full.error(), std::errc::file_exists);
    EXPECT_EQ(read_text(file), "three");

    // Nothing to move: the system's answer, and no name is left claimed.
    std::filesystem::remove(file);
    auto gone = set_aside(file, [&](unsigned) { return dir / "gone.bad"; }, 1, *files);
    ASSERT_FALSE(gone) << real;
    EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.bad")) << real;
  }
}

}  // namespace
}  // namespace velkrin::companion
