// Containment, relative paths, unique names, root ids and path resolution
// inside a root, over an in-memory volume that has what Linux lacks.
#include "host/browse/browse_paths.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "host/browse/fetch_plan.h"
#include "platform/testing/memory_safe_fs.h"

namespace velkrin::host::browse {
namespace {

using families::BrowseErrorCode;

// Each case runs on path text alone, with no volume behind it, so Windows and network spellings
// are tested on any system.
TEST(BrowsePaths, PathWithin) {
  struct Case {
    std::string base, path;
    bool ignore_case, within;
  };
  const Case cases[] = {
      {"/home/u/Docs", "/home/u/Docs", false, true},
      {"/home/u/Docs", "/home/u/Docs/a/b", false, true},
      {"/home/u/Docs", "/home/u/docs", false, false},  // a sibling on a case-sensitive system
      {"/home/u/Docs", "/home/u/docs/x", true, true},
      {"/home/u/Docs", "/home/u/Docsx", true, false},  // a prefix of the text is not a prefix of the parts
      {"/home/u/Docs", "/home/u", false, false},
      {"/home/u/Docs", "/home/u/Docs/../secret", false, false},
      {"/home/u/./Docs/", "/home/u//Docs/./a", false, true},
      {"C:\\Users\\u\\Docs", "\\\\?\\C:\\Users\\u\\Docs\\a.txt", true, true},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share\\a", true, true},
      {"C:\\server\\share", "\\\\server\\share\\a", true, false},  // a network path is never a drive path
      {"\\\\.\\C:\\x", "C:\\x\\y", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.base, c.path, c.ignore_case), c.within) << c.base << " | " << c.path;
  }
}

// The bad list holds one text per way to break a relative path: a parent step at the start or
// inside, a leading, doubled or trailing slash, a "." part and a backslash.
TEST(BrowsePaths, SplitJoinAndPlainNames) {
  EXPECT_EQ(split_rel_path(""), std::vector<std::string>{});
  EXPECT_EQ(split_rel_path("a/b c/d.txt"), (std::vector<std::string>{"a", "b c", "d.txt"}));
  for (std::string_view bad : {"../x", "a/../b", "/abs", "a//b", "a/./b", "a\\b", "a/b/"}) {
    EXPECT_FALSE(split_rel_path(bad)) << bad;
  }
  EXPECT_TRUE(is_plain_name("report.pdf"));
  EXPECT_FALSE(is_plain_name("a/b"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_FALSE(is_plain_name(".."));
  EXPECT_EQ(join_rel("", "a"), "a");
  EXPECT_EQ(join_rel("a", ""), "a");
  EXPECT_EQ(join_rel("a/b", "c"), "a/b/c");
}

// Names are compared without case but keep their own spelling, and the number goes before the
// extension. The leading dot of ".profile" starts no extension, so its number goes at the end.
TEST(BrowsePaths, UniqueNamesIgnoreCase) {
  EXPECT_EQ(unique_names({"Report.PDF", "report.pdf", "REPORT.pdf", ".profile", ".profile", "notes", "Notes"}),
            (std::vector<std::string>{"Report.PDF", "report (2).pdf", "REPORT (3).pdf", ".profile", ".profile (2)",
                                      "notes", "Notes (2)"}));
  // A made name that a later file really has moves that file on.
  EXPECT_EQ(unique_names({"a.txt", "a.txt", "a (2).txt"}),
            (std::vector<std::string>{"a.txt", "a (2).txt", "a (2) (2).txt"}));
}

TEST(BrowsePaths, FoldCase) {
  // The capitals take different branches of fold_char: "Ö" and "П" move by 0x20, "Ё" by 0x50. "ß"
  // (0xDF) lies just past the Latin-1 capitals and stays as it is.
  EXPECT_EQ(fold_case("ÄÖÜ Straße ΣΟΦΙΑ ПРИВЕТ Ёж"), "äöü straße σοφια привет ёж");
  // Pure ASCII, so this goes through the short path that never decodes the text.
  EXPECT_EQ(fold_case("ABC xyz 123"), "abc xyz 123");
}

// The digest is made here with OpenSSL directly from a key already in lower case, while
// root_id_for gets "Docs" with its capital, so both the folding and the hash are checked.
TEST(BrowsePaths, RootIdIsHashOfLowerCasedPath) {
  const std::string key = "/home/u/docs";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // Twelve digits and the terminator. Each snprintf writes two digits and a zero that the next one
  // overwrites; the last zero lands at index 12.
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(root_id_for("/home/u/Docs"), std::string("r") + hex);
}

// A small shared tree with one entry for each kind of refusal, and a folder beside the share that
// must stay out of reach.
class ResolveInRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.add_folder("/v");
    fs.add_folder("/v/Share");
    fs.add_folder("/v/Share/docs");
    fs.add_file("/v/Share/docs/a.txt", {'a'});
    fs.add_file("/v/Share/boot.ini", {'b'});
    fs.set_attributes("/v/Share/boot.ini", false, true);  // system, not hidden
    fs.add_file("/v/Share/.hidden", {'h'});
    fs.set_attributes("/v/Share/.hidden", true, false);
    fs.add_folder("/v/Other");
    fs.add_file("/v/Other/secret.txt", {'s'});
    fs.add_link("/v/Share/jump", "/v/Other", true);  // a junction
    // Its target lies inside the share, which shows that a link is refused for being a link and
    // not for where it leads.
    fs.add_link("/v/Share/docs/inner", "/v/Share/docs/a.txt");
    fs.add_other("/v/Share/device");
    root = {"r000000000000", "Share", "/v/Share", false};
  }
  // Declared before state, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  platform::testing::MemorySafeFs fs{true};
  BrowseState state{fs};
  SharedRoot root;
};

// Texts with ".." are refused by split_rel_path before the volume is asked. "jump/secret.txt"
// stops at its first component, and "docs/a.txt/more" at the second, a file with a name still to
// come.
TEST_F(ResolveInRoot, RefusalsAndResults) {
  struct Case {
    std::string rel;
    std::optional<BrowseErrorCode> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"docs", std::nullopt},
      {"DOCS/A.TXT", std::nullopt},  // this volume ignores case
      {"..", BrowseErrorCode::Outside},
      {"docs/../../Other/secret.txt", BrowseErrorCode::Outside},
      {"jump", BrowseErrorCode::Outside},
      {"jump/secret.txt", BrowseErrorCode::Outside},
      {"docs/inner", BrowseErrorCode::Outside},
      {"device", BrowseErrorCode::NotFound},
      {"boot.ini", BrowseErrorCode::NotFound},  // the system attribute hides it
      {".hidden", BrowseErrorCode::NotFound},
      {"docs/a.txt/more", BrowseErrorCode::NotFound},
      {"missing", BrowseErrorCode::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = resolve_in_root(state, root, c.rel);
    if (c.error) {
      // Has to stop the test here: error() may not be called on a result that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << families::word_of(r.error());
    }
  }
  // The same two entries were refused above, so only the root's flag can make the difference.
  root.include_hidden = true;
  EXPECT_TRUE(resolve_in_root(state, root, "boot.ini"));
  EXPECT_TRUE(resolve_in_root(state, root, ".hidden"));
  root.path = "/v/Gone";
  // An empty path has no components to walk, so the refusal comes from the check of the root
  // folder itself.
  EXPECT_EQ(resolve_in_root(state, root, "").error(), BrowseErrorCode::NotFound);
}

TEST(SharedRoots, MadeFromTheUsersList) {
  platform::testing::MemorySafeFs fs{true};
  fs.add_folder("/v");
  fs.add_folder("/v/Docs");
  fs.add_file("/v/file.txt", {});
  fs.add_folder("/v/Ctl\x01Name");
  std::vector<SharedFolderSetting> list{{"/v/Docs", false}, {"/v/docs", true}, {"/v/missing", false},
                                        {"/v/file.txt", false}, {"/v/Ctl\x01Name", true}};
  // Makes 75 entries, past the 64 that are considered. The added ones repeat the first folder, so
  // they change neither the roots nor the missing count.
  for (int i = 0; i < 70; ++i) list.push_back({"/v/Docs", false});
  auto made = make_shared_roots(fs, list);
  ASSERT_EQ(made.roots.size(), 2u);
  // The two are the path that does not exist and the one that is a file.
  EXPECT_EQ(made.missing, 2u);  // the repeated folder is dropped without counting
  EXPECT_EQ(made.roots[0].name, "Docs");
  EXPECT_EQ(made.roots[0].id, root_id_for("/v/Docs"));
  EXPECT_EQ(made.roots[1].name, "CtlName");
  EXPECT_TRUE(made.roots[1].include_hidden);

  BrowseState state(fs);
  EXPECT_TRUE(state.replace_shared_roots(made.roots, 2));
  EXPECT_FALSE(state.replace_shared_roots({}, 1));  // an older list never replaces a newer one
  EXPECT_EQ(state.shared_roots_view(), made.roots);

  // Applying takes its number first: a list taken earlier but finished later
  // is dropped.
  BrowseState applied(fs);
  // Takes number 1, so the apply below gets 2 and the late replacement with 1 is refused.
  const auto older = applied.next_generation();
  EXPECT_EQ(apply_shared_folders(applied, {{"/v/Docs", false}}).roots.size(), 1u);
  EXPECT_FALSE(applied.replace_shared_roots({}, older));
  EXPECT_EQ(applied.shared_roots_view().size(), 1u);
}

}  // namespace
}  // namespace velkrin::host::browse
