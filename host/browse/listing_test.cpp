// Listing pages and searches over an in-memory volume: order, paging,
// truncation, children counts, thumbnails and their budgets.
#include "host/browse/listing.h"

#include <gtest/gtest.h>

// Requests are written with only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/testing/memory_safe_fs.h"

namespace velkrin::host::browse {
namespace {

namespace fam = families;

// Only the signature is real, which is all read_thumbnail looks at; the rest is filler. size must
// be at least 8, since the copy writes the whole signature.
std::vector<std::uint8_t> png(std::size_t size) {
  std::vector<std::uint8_t> b(size, 0x42);
  const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  return b;
}

// Each test starts with one root, "rshare" at /s, that does not share hidden entries. Tests add
// their own files and, where needed, further roots.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.add_folder("/s");
    roots.push_back({"rshare", "s", "/s", false});
  }
  fam::ListingPage list(fam::ListRequest req) {
    // An empty root is filled in here, so a test of the empty id has to call answer_listing
    // itself.
    req.root = req.root.empty() ? "rshare" : req.root;
    auto answer = answer_listing(state, roots, req);
    EXPECT_TRUE(std::holds_alternative<fam::ListingPage>(answer));
    // EXPECT does not stop the test, so an empty page is returned to let the caller go on after
    // the failure is recorded.
    return std::holds_alternative<fam::ListingPage>(answer) ? std::get<fam::ListingPage>(answer) : fam::ListingPage{};
  }
  static std::vector<std::string> names(const fam::ListingPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.name);
    return out;
  }
  // Declared before state, which is built from it: members are initialised in declaration order.
  platform::testing::MemorySafeFs fs;
  BrowseState state{fs};
  SharedRoots roots;
};

TEST_F(Listing, OrderBySortKey) {
  fs.add_folder("/s/beta", 5);
  fs.add_folder("/s/Alpha", 9);
  fs.add_file("/s/b.txt", std::vector<std::uint8_t>(30), 300);
  fs.add_file("/s/B.txt", std::vector<std::uint8_t>(10), 100);
  fs.add_file("/s/a.PDF", std::vector<std::uint8_t>(20), std::nullopt);
  fs.add_file("/s/c", std::vector<std::uint8_t>(20), -5000);  // before 1970: no time
  struct Case {
    fam::SortKey sort;
    bool desc;
    std::vector<std::string> order;
  };
  // The data holds a tie for each rule. "a.PDF" and "c" are both 20 bytes, so size falls back to
  // the name; "B.txt" and "b.txt" fold alike, so raw bytes decide; "a.PDF" and "c" have no time
  // and lead the files by date. By kind, "c" comes first for having no extension, then pdf, then
  // txt. Folders ignore size and kind and stay in front even when descending.
  const Case cases[] = {
      {fam::SortKey::Name, false, {"Alpha", "beta", "a.PDF", "B.txt", "b.txt", "c"}},
      {fam::SortKey::Name, true, {"beta", "Alpha", "c", "b.txt", "B.txt", "a.PDF"}},
      {fam::SortKey::Size, false, {"Alpha", "beta", "B.txt", "a.PDF", "c", "b.txt"}},
      {fam::SortKey::Size, true, {"beta", "Alpha", "b.txt", "c", "a.PDF", "B.txt"}},
      {fam::SortKey::Date, false, {"beta", "Alpha", "a.PDF", "c", "B.txt", "b.txt"}},
      {fam::SortKey::Kind, false, {"Alpha", "beta", "c", "a.PDF", "B.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fam::word_of(c.sort)) + (c.desc ? " desc" : ""));
    auto page = list({.req_id = 1, .sort = c.sort, .desc = c.desc});
    EXPECT_EQ(names(page), c.order);
  }
  // With no sort given, the order is by name ascending, which the indexes below rely on: 2 is
  // "a.PDF", 3 is "B.txt", 5 is "c".
  auto page = list({.req_id = 1});
  EXPECT_FALSE(page.entries[2].mtime_ms.has_value());
  EXPECT_EQ(page.entries[5].mtime_ms, std::nullopt);  // "c": before 1970
  EXPECT_EQ(page.entries[3].mtime_ms, 100);
}

TEST_F(Listing, PagingTotalsAndChildren) {
  for (int i = 0; i < 12; ++i) fs.add_file("/s/f" + std::to_string(100 + i), {1});
  fs.add_folder("/s/dir");
  fs.add_file("/s/dir/x", {1});
  fs.add_file("/s/dir/.y", {1});
  fs.set_attributes("/s/dir/.y", true, false);
  fs.add_link("/s/dir/z", "/s/f100");
  fs.add_other("/s/dev");
  fs.add_unreadable_name("/s");
  // Thirteen is the twelve files plus "dir"; the device entry and the unreadable name are filtered
  // out before counting.
  auto first = list({.req_id = 1, .offset = 0, .limit = 5});
  EXPECT_EQ(first.total, 13u);
  ASSERT_EQ(first.entries.size(), 5u);
  EXPECT_EQ(first.entries[0].name, "dir");
  // Of the three entries inside, the hidden ".y" and the link "z" do not count, which leaves "x".
  EXPECT_EQ(first.entries[0].children, 1u);  // only what a listing of it would show
  EXPECT_FALSE(first.entries[1].children.has_value());
  // "dir" takes index 0 and "f100" index 1, so index 10 is "f109" and only three entries remain of
  // the five asked for.
  auto last = list({.req_id = 1, .offset = 10, .limit = 5});
  EXPECT_EQ(names(last), (std::vector<std::string>{"f109", "f110", "f111"}));
  auto beyond = list({.req_id = 1, .offset = 99, .limit = 5});
  // The answer reports the clamped offset, 13, not the 99 that was asked for.
  EXPECT_EQ(beyond.offset, 13u);
  EXPECT_TRUE(beyond.entries.empty());
}

TEST_F(Listing, RefusalsOfBadRequests) {
  fs.add_file("/s/file", {1});
  struct Case {
    fam::ListRequest req;
    fam::BrowseErrorCode code;
  };
  // Limits sit just outside the range of 1 to 500. "r/x" fails on its characters before any
  // lookup, while "rother" is well formed and fails only because no such root exists. "../s" would
  // lead back to the shared folder itself and is still refused, because it leaves the root on the
  // way.
  const Case cases[] = {
      {{.req_id = 1, .root = "rshare", .limit = 0}, fam::BrowseErrorCode::BadRequest},
      {{.req_id = 1, .root = "rshare", .limit = 501}, fam::BrowseErrorCode::BadRequest},
      {{.req_id = 1, .root = "rshare", .sort = fam::SortKey::Unknown}, fam::BrowseErrorCode::BadRequest},
      {{.req_id = 1, .root = "r/x"}, fam::BrowseErrorCode::BadRequest},
      {{.req_id = 1, .root = ""}, fam::BrowseErrorCode::BadRequest},
      {{.req_id = 1, .root = "rother"}, fam::BrowseErrorCode::NotShared},
      {{.req_id = 1, .root = "rshare", .path = "file"}, fam::BrowseErrorCode::NotAFolder},
      {{.req_id = 1, .root = "rshare", .path = "../s"}, fam::BrowseErrorCode::Outside},
  };
  for (const auto& c : cases) {
    auto answer = answer_listing(state, roots, c.req);
    ASSERT_TRUE(std::holds_alternative<fam::BrowseError>(answer)) << c.req.root << " " << c.req.path;
    EXPECT_EQ(std::get<fam::BrowseError>(answer).code, c.code) << c.req.root << " " << c.req.path;
  }
}

TEST_F(Listing, FiftyThousandAndOneEntriesAreTruncated) {
  // One more than kFolderReadMax; total then counts only the 50,000 entries that were read.
  for (int i = 0; i < 50001; ++i) fs.add_file("/s/" + std::to_string(i), {});
  auto page = list({.req_id = 1, .limit = 3});
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.total, 50000u);
}

TEST_F(Listing, Thumbnails) {
  // The two sizes straddle kThumbMax: 24,576 is kept and 24,577 is refused.
  fs.add_file("/s/max.png", png(24576));
  fs.add_file("/s/over.png", png(24577));
  fs.add_file("/s/photo.JPG", png(100));  // either signature for either extension
  fs.add_file("/s/pic.jpeg", {0xFF, 0xD8, 0xFF});
  // PNG content under another extension: the extension alone rules it out.
  fs.add_file("/s/anim.gif", png(100));
  // Nine bytes long, so it is long enough for the eight-byte signature comparison and fails on
  // content, not on length.
  fs.add_file("/s/fake.png", {'n', 'o', 't', ' ', 'p', 'n', 'g', '!', '!'});
  fs.add_file("/s/empty.png", {});
  auto page = list({.req_id = 1, .thumbs = true});
  std::map<std::string, bool> thumbs;
  for (const auto& e : page.entries) thumbs[e.name] = e.thumb.has_value();
  EXPECT_EQ(thumbs, (std::map<std::string, bool>{{"anim.gif", false},
                                                {"empty.png", false},
                                                {"fake.png", false},
                                                {"max.png", true},
                                                {"over.png", false},
                                                {"photo.JPG", true},
                                                {"pic.jpeg", true}}));
  // By name, index 3 is "max.png", which did get a thumbnail when they were asked for.
  EXPECT_FALSE(list({.req_id = 1, .thumbs = false}).entries[3].thumb.has_value());
}

TEST_F(Listing, ThumbnailBudgetOfAPage) {
  // Starting at 1000 keeps all numbers four digits long, so name order matches creation order and
  // the budget falls to the first files.
  for (int i = 0; i < 500; ++i) fs.add_file("/s/p" + std::to_string(1000 + i) + ".png", png(20000));
  auto page = list({.req_id = 1, .limit = 500, .thumbs = true});
  ASSERT_EQ(page.entries.size(), 500u);
  std::size_t with = 0;
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    if (page.entries[i].thumb) {
      ++with;
      EXPECT_LT(i, 26u);
    }
  }
  // 26 * 20,000 = 520,000 fits in 524,288 and a 27th would not. All 500 entries stay, since only
  // thumbnails had to go.
  EXPECT_EQ(with, 26u);
  EXPECT_LT(fam::encode_browse_listing(page).payload.size(), kPageBytesLimit);
}

TEST_F(Listing, OversizedPageLosesThumbnailsThenEntries) {
  fam::ListingPage page;
  for (int i = 0; i < 60; ++i) {
    fam::Entry e;
    e.name = std::string(200, 'a') + std::to_string(i);
    e.kind = fam::EntryKind::File;
    e.thumb = Bytes(24000, 1);
    page.entries.push_back(e);
  }
  page.total = 60;
  // Thumbnails past the page budget go first, then none would fit anyway.
  fit_listing_page(page);
  std::size_t with = 0;
  for (const auto& e : page.entries) with += e.thumb ? 1 : 0;
  // 524,288 / 24,000 rounds down to 21. Those 504,000 bytes plus 60 names of about 200 bytes are
  // well below the page limit, so no entry is dropped.
  EXPECT_EQ(with, kPageThumbsMax / 24000);
  EXPECT_EQ(page.entries.size(), 60u);
  EXPECT_EQ(page.total, 60u);

  fam::ListingPage huge;
  // 6,000 names of 250 bytes are 1,500,000 bytes, over the limit of 1,044,481, and with no
  // thumbnails to give up, entries have to go.
  for (int i = 0; i < 6000; ++i) huge.entries.push_back({.name = std::string(250, 'n'), .kind = fam::EntryKind::File});
  fit_listing_page(huge);
  EXPECT_LT(fam::encode_browse_listing(huge).payload.size(), kPageBytesLimit);
  // One entry takes less than 400 bytes here, so this lower bound shows that no more entries were
  // cut than needed.
  EXPECT_GT(fam::encode_browse_listing(huge).payload.size(), kPageBytesLimit - 400);
}

TEST_F(Listing, Search) {
  fs.add_folder("/s/Reports");
  fs.add_file("/s/Reports/annual report.pdf", {1, 2});
  fs.add_file("/s/Reports/.report-draft", {1});
  fs.set_attributes("/s/Reports/.report-draft", true, false);
  fs.add_folder("/s/Reports/old");
  fs.add_file("/s/Reports/old/REPORT-1999.txt", {1});
  fs.add_file("/s/notes.txt", {1});
  fs.add_folder("/t");
  fs.add_file("/t/report.md", {1});
  roots.push_back({"rtwo", "t", "/t", false});

  auto search = [&](fam::SearchRequest req) { return answer_search(state, roots, req); };
  // The padding and the capital letter check that the query is trimmed and folded before matching.
  auto hits = std::get<fam::ListingPage>(search({.req_id = 4, .query = "  Report ", .limit = 10}));
  std::vector<std::string> found;
  for (const auto& e : hits.entries) found.push_back(*e.root + ":" + *e.dir + ":" + e.name);
  // Breadth-first order: both roots' top levels come first, then "Reports", then "Reports/old".
  // The hidden draft matches by name but is not shown. A hit directly in a root has an empty dir,
  // hence the double colon.
  EXPECT_EQ(found, (std::vector<std::string>{"rshare::Reports", "rtwo::report.md", "rshare:Reports:annual report.pdf",
                                             "rshare:Reports/old:REPORT-1999.txt"}));
  EXPECT_FALSE(hits.truncated);
  EXPECT_EQ(hits.total, 4u);
  // "Reports" is a folder, yet search hits carry no child count.
  EXPECT_FALSE(hits.entries[0].children.has_value());

  auto two = std::get<fam::ListingPage>(search({.req_id = 4, .query = "report", .limit = 2}));
  EXPECT_EQ(two.entries.size(), 2u);
  // Two matches fill the page and the third one found sets the flag.
  EXPECT_TRUE(two.truncated);

  auto one_root = std::get<fam::ListingPage>(search({.req_id = 4, .root = "rtwo", .query = "report", .limit = 10}));
  EXPECT_EQ(one_root.entries.size(), 1u);

  // In order: only spaces, a control character, empty, one byte over the 128 allowed, and the DEL
  // character.
  for (const std::string& q : std::vector<std::string>{"   ", "a\tb", "", std::string(129, 'x'), "x\x7F"}) {
    auto r = search({.req_id = 4, .query = q, .limit = 10});
    ASSERT_TRUE(std::holds_alternative<fam::BrowseError>(r)) << q;
    EXPECT_EQ(std::get<fam::BrowseError>(r).code, fam::BrowseErrorCode::BadRequest);
  }
  // One above kSearchLimitMax.
  EXPECT_EQ(std::get<fam::BrowseError>(search({.req_id = 4, .query = "x", .limit = 201})).code,
            fam::BrowseErrorCode::BadRequest);
  EXPECT_EQ(std::get<fam::BrowseError>(search({.req_id = 4, .root = "rnone", .query = "x", .limit = 5})).code,
            fam::BrowseErrorCode::NotShared);
}

TEST_F(Listing, SearchStopsAtItsBudgets) {
  for (int i = 0; i < 20010; ++i) fs.add_file("/s/n" + std::to_string(i), {});
  // Added last, and also after "n" plus a digit by name, so it lies beyond the 20,000 entries a
  // search examines.
  fs.add_file("/s/needle", {});
  auto capped = std::get<fam::ListingPage>(answer_search(state, roots, {.req_id = 1, .query = "needle", .limit = 5}));
  EXPECT_TRUE(capped.truncated);
  EXPECT_TRUE(capped.entries.empty());

  // A clock that moves four seconds per look runs out after the first entry.
  auto t = std::chrono::steady_clock::time_point{};
  // The start reads 4 s and the first entry 8 s, so 4 s have passed against a budget of 3. The
  // check comes before the name is compared, so not even the first "n" file is returned.
  auto slow = [&t] { return t += std::chrono::seconds(4); };
  auto timed = std::get<fam::ListingPage>(
      answer_search(state, roots, {.req_id = 1, .query = "n", .limit = 5}, slow));
  EXPECT_TRUE(timed.truncated);
  EXPECT_TRUE(timed.entries.empty());
}

}  // namespace
}  // namespace velkrin::host::browse
