/*
 * Checks merging and deletion on records built by hand, without a replica. two_heads builds the
 * usual shape, one superseded base and two heads naming it as parent, and resolve_body is then
 * compared with the expected text or conflict. Further tests cover the choice of base, the number
 * of heads, the size cap, the line pairing, and how deleted_seen and the cutoff decide whether a
 * note counts as deleted.
 */
#include "companion/sync/note_body.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkrin::companion::sync {
namespace {

// Texts are written with "/" between lines.
std::string lines(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\n');
  return s;
}

const Stamp kBase{10, 0, "a"};
// kOlder and kNewer tie on wall and counter, so only the device text orders them: "c" ranks above
// "b".
const Stamp kOlder{20, 0, "b"};
const Stamp kNewer{20, 0, "c"};

// A record with a base version and two heads edited from it.
Record two_heads(const std::string& base, const std::string& newer, const std::string& other,
                 std::vector<Stamp> newer_parents = {kBase}, std::vector<Stamp> other_parents = {kBase}) {
  Record r;
  r.id = "n";
  // The newer head is stored last, so the expected results hold only if body_heads sorts instead
  // of keeping the stored order.
  r.versions = {{lines(base), kBase, {}}, {lines(other), kOlder, other_parents}, {lines(newer), kNewer, newer_parents}};
  r.superseded = {kBase};
  return r;
}

TEST(NoteMerge, MergesOrConflictsAsTheThreeWayRulesSay) {
  const struct {
    const char* name;
    const char* base;
    const char* newer;
    const char* other;
    std::optional<std::string> body;  // nullopt: conflict
  } cases[] = {
      {"changes in different places", "a/b/c", "a/B/c", "a/b/c/d", "a/B/c/d"},
      {"inserts at the same place, newer first", "x", "x/1", "x/2", "x/1/2"},
      {"overlapping change", "a/b", "a/B1", "a/B2", std::nullopt},
      {"equal heads", "a", "b/c", "b/c", "b/c"},
      {"only the newer changed", "a/b", "a/b/c", "a/b", "a/b/c"},
      {"only the other changed", "a/b", "a/b", "z/a/b", "z/a/b"},
      {"both deleted the same line", "a/b/c", "a/c", "a/c", "a/c"},
      {"delete and edit elsewhere", "a/b/c/d", "b/c/d", "a/b/c/D", "b/c/D"},
      {"trailing line feed kept", "a/b/c/", "a/B/c/", "a/b/c/d/", "a/B/c/d/"},
      {"insert next to a change overlaps", "a/b/", "a/B/", "a/b/c/", std::nullopt},
      {"edit against delete of the same line", "a/b/c", "a/c", "a/X/c", std::nullopt},
      {"carriage returns are ordinary", "a\r/b", "a\r/B", "a/b", std::nullopt},
  };
  // In "insert next to a change overlaps" the shared lines are a and the empty last one. Between
  // them the base has b, the newer side B and the other b/c; all three differ, so it is a
  // conflict. In "trailing line feed kept" the shared line c separates the two changes, and they
  // merge.
  for (const auto& c : cases) {
    const ResolvedBody got = resolve_body(two_heads(c.base, c.newer, c.other));
    if (c.body) {
      EXPECT_EQ(got.body, lines(*c.body)) << c.name;
      EXPECT_TRUE(got.conflicts.empty()) << c.name;
    } else {
      EXPECT_EQ(got.body, lines(c.newer)) << c.name;
      EXPECT_EQ(got.conflicts, std::vector<std::string>{lines(c.other)}) << c.name;
    }
  }
}

TEST(NoteMerge, NeedsACommonParentPresentInVersions) {
  // No common parent: conflict, even for equal texts (the base is looked for first).
  for (const char* text : {"x", "y"}) {
    Record r = two_heads("a", "x", text, {}, {});
    const auto got = resolve_body(r);
    EXPECT_EQ(got.body, "x");
    EXPECT_EQ(got.conflicts, std::vector<std::string>{text});
  }
  // A common parent that is no longer among the versions does not count.
  Record r = two_heads("a", "a/1", "a/2");
  // Removes the base version itself, while both heads still name its stamp as a parent.
  r.versions.erase(r.versions.begin());
  EXPECT_EQ(resolve_body(r).conflicts.size(), 1u);

  // The newest common parent is the base.
  Record later;
  later.versions = {{"a", {1, 0, "a"}, {}},
                    {lines("a/b"), {2, 0, "a"}, {}},
                    {lines("x/a/b"), {3, 0, "b"}, {{1, 0, "a"}, {2, 0, "a"}}},
                    {lines("a/b/y"), {3, 0, "c"}, {{1, 0, "a"}, {2, 0, "a"}}}};
  later.superseded = {{1, 0, "a"}, {2, 0, "a"}};
  // Against the older base "a", both sides would seem to have inserted b after it, and the result
  // would be x/a/b/y/b. Against "a/b" the line appears once.
  EXPECT_EQ(resolve_body(later).body, lines("x/a/b/y"));
}

TEST(NoteMerge, HeadCountDecidesWhetherToMerge) {
  Record none;
  EXPECT_EQ(resolve_body(none), ResolvedBody{});

  Record one;
  one.versions = {{"only", kBase, {}}};
  EXPECT_EQ(resolve_body(one).body, "only");

  // Three heads are never merged: newest as body, the others newest first.
  Record three = two_heads("a", "a/1", "a/2");
  // This head has the lowest stamp, wall 5, so it must come last among the conflicts.
  three.versions.push_back({lines("a/3"), {5, 0, "z"}, {kBase}});
  const auto got = resolve_body(three);
  EXPECT_EQ(got.body, lines("a/1"));
  EXPECT_EQ(got.conflicts, (std::vector<std::string>{lines("a/2"), lines("a/3")}));
}

TEST(NoteMerge, SizeCapStopsTheMerge) {
  // Lines l<from> .. l<to - 1>, then last.
  auto many = [](int from, int to, const char* last) {
    std::string s;
    for (int i = from; i < to; ++i) s += "l" + std::to_string(i) + "\n";
    return s + last;
  };
  // 2,001 base lines × 2,000 = 4,002,000 cells: conflict.
  EXPECT_EQ(split_lines(many(0, 2000, "end")).size(), 2001u);
  EXPECT_FALSE(merge_texts(many(0, 2000, "end"), many(0, 1999, "A"), many(0, 1999, "B")));
  // 2,000 × 2,000 merges.
  const auto merged = merge_texts(many(0, 1999, "end"), "top\n" + many(1, 1999, "end"), many(0, 1999, "END"));
  // 4,000,000 cells is exactly kMaxMergeCells, and only a larger product is refused. One side
  // replaces the first line and the other the last, so the unchanged lines between them keep the
  // edits apart.
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, "top\n" + many(1, 1999, "END"));
}

TEST(NoteMerge, LcsTablePairsLines) {
  const std::vector<std::string_view> x{"a", "b", "c", "d"};
  const std::vector<std::string_view> y{"b", "x", "d"};
  const auto t = line_lcs_table(x, y);
  // The longest common subsequence is b, d: b is at index 0 of y and d at index 2, while a and c
  // have no partner.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_FALSE(t[0]);
  EXPECT_EQ(t[1], 0u);
  EXPECT_FALSE(t[2]);
  EXPECT_EQ(t[3], 2u);
  EXPECT_EQ(split_lines(""), std::vector<std::string_view>{""});
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a", ""}));
}

TEST(NoteDeletion, AConcurrentEditBringsTheNoteBack) {
  const Stamp s1{1, 0, "pc"};
  const Stamp s2{2, 0, "phone"};
  Record r;
  r.versions = {{"text", s1, {}}};
  r.fields["deleted"] = Stamped{{3, 0, "pc"}, true};
  // s1 is the only head at this point, so the deletion has seen everything.
  r.deleted_seen = std::vector<Stamp>{s1};
  EXPECT_TRUE(is_deleted(r));

  // The phone edited s1 without having seen the deletion: new head s2.
  r.versions.push_back({"text 2", s2, {s1}});
  // The record is built by hand, so the parent has to be marked superseded here; otherwise s1
  // would remain a head beside s2.
  r.superseded.insert(s1);
  EXPECT_FALSE(is_deleted(r));
  EXPECT_EQ(head_stamps(r), std::vector<Stamp>{s2});

  // Without deleted_seen the deletion always counts; false never deletes.
  r.deleted_seen.reset();
  EXPECT_TRUE(is_deleted(r));
  r.fields["deleted"].v = false;
  EXPECT_FALSE(is_deleted(r));

  // No heads and an empty deleted_seen: deleted.
  Record clip;
  clip.fields["deleted"] = Stamped{{3, 0, "pc"}, true};
  // An empty list is present but has no head to object, so the result is the same as for an absent
  // list, by another path.
  clip.deleted_seen = std::vector<Stamp>{};
  EXPECT_TRUE(is_deleted(clip));
}

TEST(NoteDeletion, DeletedBeforeIsStrict) {
  Record r;
  r.fields["deleted"] = Stamped{{1000, 0, "pc"}, true};
  // The deletion's wall time equals the cutoff, and equal is not before.
  EXPECT_FALSE(deleted_before(1000, r));
  EXPECT_TRUE(deleted_before(1001, r));
  r.fields["deleted"].v = false;
  // A late cutoff does not help here: a field holding false means there is no deletion to date.
  EXPECT_FALSE(deleted_before(5000, r));
}

}  // namespace
}  // namespace velkrin::companion::sync
