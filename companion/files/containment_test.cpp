/*
 * Checks the containment rules in three layers: the text-only comparison, the walk over real
 * entries in a temporary folder, and the message for each refusal. The first needs no files, so
 * its paths are made up. The second builds a small tree with links in it and expects one verdict
 * per path.
 */
#include "companion/files/containment.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(PathInside, Lexical) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  };
  // The ".." rows fail without being normalised first, and the inboxes row shows that a shared
  // text prefix is not enough. The last row pins that case matters.
  const Case cases[] = {
      {"/data/inbox", "/data/inbox", true},
      {"/data/inbox", "/data/inbox/", true},
      {"/data/inbox/", "/data/inbox/a/b.txt", true},
      {"/data/inbox", "/data/inbox/./a", true},
      {"/data/inbox", "/data/inbox/a/../../etc", false},
      {"/data/inbox", "/data/inbox/..", false},
      {"/data/inbox", "/data/inboxes/a", false},
      {"/data/inbox", "/data", false},
      {"/data/inbox", "data/inbox/a", false},
      {"/data/inbox", "/Data/inbox/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_inside(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST(ResolveInsideRoot, Verdicts) {
  TempDir dir;
  const auto root = dir / "root";
  write_text(root / "a" / "b" / "file.txt", "x");
  std::filesystem::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere" / "file.txt", "x");
  VELKRIN_SYMLINK_OR_SKIP(dir / "elsewhere", root / "junction");
  // This link points to a file inside the root and must still be refused: being a link decides,
  // not where it leads.
  VELKRIN_SYMLINK_OR_SKIP(root / "a" / "b" / "file.txt", root / "a" / "b" / "alias.txt");

  EXPECT_EQ(resolve_inside_root(root, root / "a" / "b" / "file.txt"), Containment::inside);
  EXPECT_EQ(resolve_inside_root(root, root), Containment::inside);
  // The link is a middle component here, so the walk stops at junction and does not reach
  // file.txt.
  EXPECT_EQ(resolve_inside_root(root, root / "junction" / "file.txt"), Containment::link);
  EXPECT_EQ(resolve_inside_root(root, root / "a" / "b" / "alias.txt"), Containment::link);
  EXPECT_EQ(resolve_inside_root(root, root / "a" / "gone.txt"), Containment::missing);
  // This file exists on disk, yet the text check rejects the ".." before anything is read.
  EXPECT_EQ(resolve_inside_root(root, root / "a" / ".." / ".." / "elsewhere" / "file.txt"), Containment::outside);
  EXPECT_EQ(resolve_inside_root(root, dir / "elsewhere" / "file.txt"), Containment::outside);

  // The root itself may be reached through a link; only what lies below it is checked.
  VELKRIN_SYMLINK_OR_SKIP(root, dir / "root-link");
  EXPECT_EQ(resolve_inside_root(dir / "root-link", dir / "root-link" / "a" / "b" / "file.txt"), Containment::inside);
}

TEST(RevealError, AppendsTheTranslatedReason) {
  // Wrapping the key in brackets makes the output show which key was looked up.
  auto t = [](std::string_view key) { return "<" + std::string(key) + ">"; };
  std::string out = "Cannot show: ";
  reveal_error_text(Containment::link, out, t);
  EXPECT_EQ(out, "Cannot show: <reveal.link>");
  std::string none;
  reveal_error_text(Containment::inside, none, t);
  EXPECT_EQ(none, "");
  EXPECT_EQ(reveal_error_key(Containment::outside), "reveal.outside");
  EXPECT_EQ(reveal_error_key(Containment::missing), "reveal.missing");
  // Pins the numeric values, so renumbering the enum fails here.
  EXPECT_EQ(static_cast<int>(Containment::inside), 255);
  EXPECT_EQ(static_cast<int>(Containment::missing), 2);
}

}  // namespace
}  // namespace velkrin::companion
