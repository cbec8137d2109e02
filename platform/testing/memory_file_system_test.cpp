#include "platform/testing/memory_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::platform::testing {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::error_code& ec) { return ec ? ec.message() : "ok"; }

template <typename T>
std::string outcome(const std::expected<T, std::error_code>& r) {
  return r ? "ok" : describe(r.error());
}

// The same random calls against the real files of a temporary folder and
// against the memory ones at the same path: every outcome, error, kind, size,
// resolved path and content must agree. Links lead into folders, out of the
// tree, nowhere, up through "..", and round in a loop.
TEST(MemoryFileSystem, AnswersAsTheRealFilesDo) {
  TempDir dir;
  FileSystem& real = real_file_system();
  // One level down, so that a link to ".." stays inside the temporary folder.
  const fs::path root = *real.canonical_path(dir.path()) / "t";
  ASSERT_TRUE(real.create_folder(root));
  if (auto made = make_symlink(root / "nowhere", root / "probe"); !made) GTEST_SKIP() << no_symlink_reason(made.error());
  ASSERT_TRUE(real.remove_file(root / "probe"));
  MemoryFileSystem memory;
  ASSERT_TRUE(memory.create_folders(root));
  // A start that holds each kind of link; the random calls change it.
  for (const auto& [target, at] : std::vector<std::pair<fs::path, std::string>>{
           {root / "d", "l"}, {"..", "up"}, {"loop", "loop"}, {root / "missing", "m"}, {"d/e", "e"}}) {
    fs::create_symlink(target, root / at);
    ASSERT_TRUE(memory.make_link(target, root / at));
  }
  ASSERT_TRUE(real.create_folders(root / "d/e") && memory.create_folders(root / "d/e"));

  const std::vector<std::string> names = {"a", "b", "d", "d/x", "d/e", "d/e/y", "l", "l/x", "l/z", "m", "up",
                                          "up/d", "loop", "d/e/..", "d/../a", "a/x", "e", "gone/x"};
  const std::vector<fs::path> targets = {root / "d", "d/e", "..", root / "missing", "loop", "a", root / "d/x"};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto any_path = [&] { return root / names[pick(names.size())]; };

  for (int step = 0; step < 3000; ++step) {
    const fs::path p = any_path();
    const int op = static_cast<int>(pick(9));
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + p.string());
    switch (op) {
      case 0: {
        OpenOptions o;
        o.access = static_cast<Access>(pick(3));
        o.creation = static_cast<Creation>(pick(4));
        o.follow_links = pick(2) == 0;
        auto r = real.open(p, o);
        auto m = memory.open(p, o);
        ASSERT_EQ(outcome(r), outcome(m));
        if (r && o.access != Access::read) {
          const std::string text(pick(20), static_cast<char>('a' + pick(26)));
          // Now and then across the 64 KiB steps the memory files grow by.
          const std::uint64_t at = pick(4) == 0 ? 65536 * (1 + pick(2)) - 3 + pick(6) : pick(8);
          const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
          ASSERT_TRUE(r->seek(at) && m->seek(at));
          ASSERT_TRUE(r->write_all(bytes) && m->write_all(bytes));
          if (pick(4) == 0) {
            const std::uint64_t len = pick(4) == 0 ? 65536 * pick(3) + pick(4) : pick(30);
            ASSERT_TRUE(r->set_length(len) && m->set_length(len));
          }
        }
        if (r && o.access == Access::read) {
          EXPECT_FALSE(m->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
        }
        break;
      }
      case 1: {
        const Links links = pick(2) == 0 ? Links::follow : Links::no_follow;
        auto r = real.info(p, links);
        auto m = memory.info(p, links);
        ASSERT_EQ(outcome(r), outcome(m));
        if (r) {
          ASSERT_EQ(r->kind, m->kind);
          if (r->kind != EntryKind::folder) {
            ASSERT_EQ(r->size, m->size);
          }
        }
        break;
      }
      case 2: {
        auto r = real.canonical_path(p);
        auto m = memory.canonical_path(p);
        ASSERT_EQ(outcome(r), outcome(m));
        if (r) {
          ASSERT_EQ(*r, *m);
        }
        break;
      }
      case 3: ASSERT_EQ(outcome(real.create_folder(p)), outcome(memory.create_folder(p))); break;
      // Which error wins when a rename or a walk of folders fails in two ways at
      // once is left to the system; that they fail is not.
      case 4: ASSERT_EQ(real.create_folders(p).has_value(), memory.create_folders(p).has_value()); break;
      case 5: {
        const fs::path q = any_path();
        // Files and links only: the program never renames a folder.
        auto kind = real.look_no_follow(p);
        if (kind && kind->kind == EntryKind::folder) break;
        ASSERT_EQ(real.rename_replace(p, q).has_value(), memory.rename_replace(p, q).has_value()) << "to " << q;
        break;
      }
      case 6: {
        auto r = real.remove_file(p);
        auto m = memory.remove_file(p);
        ASSERT_EQ(outcome(r), outcome(m));
        if (r) {
          ASSERT_EQ(*r, *m);
        }
        break;
      }
      case 7: {
        const fs::path t = targets[pick(targets.size())];
        std::error_code ec;
        fs::create_symlink(t, p, ec);
        ASSERT_EQ(describe(ec), outcome(memory.make_link(t, p)));
        break;
      }
      default: {
        auto r = real.open_for_reading(p);
        auto m = memory.open_for_reading(p);
        ASSERT_EQ(outcome(r), outcome(m));
        if (!r) break;
        std::vector<std::uint8_t> rb(64), mb(64);
        auto rn = r->read_some(rb);
        auto mn = m->read_some(mb);
        ASSERT_EQ(outcome(rn), outcome(mn));
        if (rn) {
          rb.resize(*rn);
          mb.resize(*mn);
          ASSERT_EQ(rb, mb);
        }
        break;
      }
    }
  }
  // The whole trees agree at the end.
  std::vector<std::pair<fs::path, EntryKind>> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto look = real.look_no_follow(it->path());
    ASSERT_TRUE(look);
    seen.emplace_back(it->path(), look->kind);
  }
  auto held = memory.walk(root);
  std::sort(seen.begin(), seen.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(seen, held);
  for (const auto& [p, kind] : held) {
    if (kind != EntryKind::file) continue;
    auto r = real.open_for_reading(p);
    ASSERT_TRUE(r);
    std::vector<std::uint8_t> bytes(r->info()->size);
    ASSERT_TRUE(r->read_exact(bytes));
    EXPECT_EQ(bytes, memory.content(p).value_or(std::vector<std::uint8_t>{9})) << p;
  }
}

// Cut inside its storage steps, a file that grows again reads zeros where
// the cut bytes were, as a real file does.
TEST(MemoryFileSystem, ACutFileGrowsBackWithZeros) {
  TempDir dir;
  MemoryFileSystem memory;
  ASSERT_TRUE(memory.create_folders(dir.path()));
  const std::vector<std::uint8_t> xs(70000, 'x');
  const std::uint8_t one[] = {'y'};
  std::vector<std::vector<std::uint8_t>> seen;
  for (FileSystem* files : {static_cast<FileSystem*>(&real_file_system()), static_cast<FileSystem*>(&memory)}) {
    auto f = files->create_new(dir / "f", Access::read_write);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(xs));
    ASSERT_TRUE(f->set_length(65540));
    ASSERT_TRUE(f->seek(140000));
    ASSERT_TRUE(f->write_all(one));
    std::vector<std::uint8_t> back(140001);
    ASSERT_TRUE(f->read_at(0, back));
    seen.push_back(std::move(back));
  }
  EXPECT_TRUE(seen[0] == seen[1]);  // 140 kB: no dump of both
}

TEST(MemoryFileSystem, ClearEmptiesTheTreeButOpenFilesStayUsable) {
  MemoryFileSystem memory;
  ASSERT_TRUE(memory.create_folders("/x/y"));
  auto f = memory.create_new("/x/y/f", Access::read_write);
  ASSERT_TRUE(f);
  memory.clear();
  EXPECT_TRUE(memory.walk("/").empty());
  const std::uint8_t b[] = {1, 2, 3};
  EXPECT_TRUE(f->write_all(b));
  EXPECT_EQ(f->info()->size, 3u);
  EXPECT_EQ(memory.info("/x", Links::follow).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velkrin::platform::testing
