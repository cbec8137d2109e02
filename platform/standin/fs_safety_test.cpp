// The Linux shared-folder reader: what links, pipes, sockets and dot names
// look like, and which opens beneath a root the kernel refuses.
#include "platform/fs_safety.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the content is on disk when the
// function returns.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Builds a root with plain files, a dot file, a pipe and three links. secret.txt lies beside the
// root, not in it, so any access that reaches it has left the root.
class SafeFsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& r = dir.path();
    fs::create_directories(r / "root/docs/deep");
    write(r / "root/docs/report.pdf", "pdf!");
    write(r / "root/docs/deep/a.txt", "a");
    write(r / "root/.profile", "dot");
    write(r / "secret.txt", "outside");
    fs::create_directory_symlink(r / "root/docs", r / "root/docs-link");
    fs::create_symlink(r / "secret.txt", r / "root/docs/escape.txt");
    // The relative target is resolved from the link's own folder and so means docs/report.pdf.
    // This link stays in the root and must be refused all the same.
    fs::create_symlink("report.pdf", r / "root/docs/inner.txt");
    ASSERT_EQ(::mkfifo((r / "root/docs/pipe").c_str(), 0600), 0);
    root = r / "root";
  }
  testing::TempDir dir;
  fs::path root;
  SafeFs& safe = system_safe_fs();
};

// Checks the exact error, which shows which rule refused the path: too many links for a link
// anywhere on the way, cross-device for leaving the root, and invalid argument for the checks
// open_beneath makes itself. In docs/../../secret.txt the first \"..\" returns to the root and the
// second one would leave it.
TEST_F(SafeFsTree, OpensBeneathTheRootOnlyWithoutLinks) {
  struct Case {
    std::string relative;
    std::optional<std::errc> error;  // none: opens
  };
  const Case cases[] = {
      {"docs/report.pdf", std::nullopt},
      {"docs/deep/a.txt", std::nullopt},
      {".profile", std::nullopt},
      {"docs/escape.txt", std::errc::too_many_symbolic_link_levels},  // link at the end, leading out
      {"docs/inner.txt", std::errc::too_many_symbolic_link_levels},   // link at the end, staying in
      {"docs-link/report.pdf", std::errc::too_many_symbolic_link_levels},  // link on the way
      {"../secret.txt", std::errc::cross_device_link},
      {"docs/../../secret.txt", std::errc::cross_device_link},
      {"docs/missing", std::errc::no_such_file_or_directory},
      {"docs", std::errc::invalid_argument},       // a folder is not a plain file
      {"docs/pipe", std::errc::invalid_argument},  // nor a pipe, and opening it never waits for a writer
      {"/etc/passwd", std::errc::invalid_argument},
      {"", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto f = safe.open_beneath(root, c.relative);
    if (!c.error) {
      ASSERT_TRUE(f) << f.error().message();
      std::uint8_t buf[16];
      // Reading proves that the descriptor is usable although it was opened non-blocking.
      auto n = f->read_some(buf);
      ASSERT_TRUE(n);
      EXPECT_GT(*n, 0u);
    } else {
      ASSERT_FALSE(f);
      // Both sides are error codes, so the category has to match as well as the number.
      EXPECT_EQ(f.error(), std::make_error_code(*c.error)) << f.error().message();
    }
  }
}

TEST_F(SafeFsTree, MetadataNeverFollowsAndNamesKinds) {
  const auto sock_path = root / "docs/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that one byte of the zeroed address is left to end the path.
  ASSERT_LT(sock_path.native().size(), sizeof addr.sun_path);
  std::copy(sock_path.native().begin(), sock_path.native().end(), addr.sun_path);
  // bind creates the socket's entry in the folder, which the table below then looks at.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    EntryKind kind;
    // Non-zero for plain files only: \"pdf!\" has 4 bytes and \"dot\" has 3.
    std::uint64_t size;
    bool hidden;
  };
  const Case cases[] = {
      {root / "docs", EntryKind::folder, 0, false},
      {root / "docs/report.pdf", EntryKind::file, 4, false},
      {root / ".profile", EntryKind::file, 3, true},
      {root / "docs-link", EntryKind::link, 0, false},
      {root / "docs/escape.txt", EntryKind::link, 0, false},
      {root / "docs/pipe", EntryKind::other, 0, false},
      {sock_path, EntryKind::other, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto m = safe.metadata(c.path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->hidden, c.hidden);
    EXPECT_TRUE(m->mtime_ms.has_value());
  }
  ::close(s);
  auto missing = safe.metadata(root / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(SafeFsTree, ListingSkipsNamesThatAreNotTextAndStopsAtTheLimit) {
  // 0xFF fits none of the lead byte patterns, so valid_utf8 refuses the name at its first byte.
  write(root / "docs/deep/\xff\xfe.bin", "x");  // not UTF-8: never listed
  write(root / "docs/deep/b.txt", "b");
  auto all = safe.read_dir(root / "docs/deep", 10);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->truncated);
  std::vector<std::string> names;
  for (const auto& e : all->entries) names.push_back(e.name);
  // readdir promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));

  auto two = safe.read_dir(root / "docs/deep", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->entries.size(), 2u);
  EXPECT_FALSE(two->truncated);  // the unreadable name after them does not count
  auto one = safe.read_dir(root / "docs/deep", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->entries.size(), 1u);
  EXPECT_TRUE(one->truncated);

  // O_DIRECTORY makes the open fail on a plain file.
  EXPECT_FALSE(safe.read_dir(root / "docs/report.pdf", 10));
}

// Deleting a folder item takes its links away as links: what they lead to,
// inside the tree or out of it, stays.
TEST_F(SafeFsTree, RemoveTreeNeverFollowsALink) {
  const auto& r = dir.path();
  fs::create_directories(r / "outside/inner");
  write(r / "outside/inner/keep.txt", "keep");
  // Placed two levels down, so that the recursion meets it while removing docs.
  fs::create_directory_symlink(r / "outside", root / "docs/deep/to-outside");
  struct Case {
    fs::path target;
    std::vector<fs::path> gone;
    std::vector<fs::path> kept;
  };
  // The cases share one tree and run in this order, each on what the earlier ones left. docs-link
  // goes first, while its target still exists, and by the time docs is removed escape.txt is gone,
  // which leaves to-outside as the link leading out.
  const Case cases[] = {
      {root / "docs-link", {root / "docs-link"}, {root / "docs/report.pdf", root / "docs/deep/a.txt"}},
      {root / "docs/escape.txt", {root / "docs/escape.txt"}, {r / "secret.txt"}},
      {root / "docs", {root / "docs"}, {r / "secret.txt", r / "outside/inner/keep.txt", root / ".profile"}},
      {root / ".profile", {root / ".profile"}, {root}},
      {root / "nothing", {}, {root}},  // nothing there: nothing to do
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    const auto removed = remove_tree_no_follow(c.target);
    ASSERT_TRUE(removed) << removed.error().message();
    // symlink_status looks at the entry itself. A plain exists would call a link missing once its
    // target is gone, and so hide a link left behind.
    for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_EQ(fs::symlink_status(root / "docs-link").type(), fs::file_type::not_found);
  // The last name is \"..\", which is refused before anything is opened.
  EXPECT_FALSE(remove_tree_no_follow(root / ".."));
}

TEST_F(SafeFsTree, CanonicalPathResolvesLinks) {
  auto c = safe.canonicalize(root / "docs-link/report.pdf");
  ASSERT_TRUE(c);
  // The expected path is made canonical too, since the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(*c, fs::canonical(root / "docs/report.pdf"));
  EXPECT_FALSE(safe.canonicalize(root / "nothing"));
  EXPECT_FALSE(safe.case_insensitive());
}

}  // namespace
}  // namespace velkrin::platform
