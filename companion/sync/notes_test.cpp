/*
 * Exercises the note functions on two replicas, "pc" and "phone", which edit apart and exchange
 * operations through send. The tests follow a note from creation through concurrent edits,
 * deletion and refused saves, and look at the result through note_item_view or note_items. Times
 * are passed in as small fixed numbers, so stamps and ordering can be predicted.
 */
#include "companion/sync/notes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/sync/note_body.h"

namespace velkrin::companion::sync {
namespace {

class Notes : public ::testing::Test {
 protected:
  Notes() {
    pc_.device = "pc";
    phone_.device = "phone";
  }

  // Hands the new operations of one replica to the other.
  static void send(const Replica& from, Replica& to) {
    // Nothing remembers what was sent before: each call walks every log from its start, including
    // logs of other devices that the sender holds.
    for (const auto& [ns, stream] : from.streams) {
      for (const auto& [device, log] : stream.logs) {
        for (const auto& op : log) apply_op(to.streams[ns], op);
      }
    }
  }

  // at() throws for an unknown namespace or note, so a wrong id fails the test at once.
  const Record& note(const Replica& r, const std::string& id) { return *r.streams.at("note").records.at(id); }

  Replica pc_;
  Replica phone_;
};

TEST_F(Notes, NewNoteFieldsAndView) {
  ASSERT_TRUE(new_note(pc_, "n1", "", std::string(300'000, 'b'), "none", 5000));
  const Record& r = note(pc_, "n1");
  EXPECT_EQ(r.fields.at("created").v, FieldValue(std::int64_t{5000}));
  EXPECT_EQ(r.fields.at("title").v, FieldValue(std::string()));
  EXPECT_FALSE(r.fields.contains("color"));
  ASSERT_EQ(r.versions.size(), 1u);
  // The 300,000 bytes passed in are above the limit of 262,144, so exactly the limit remains.
  EXPECT_EQ(r.versions[0].text.size(), kNewNoteBodyLimit);
  EXPECT_TRUE(r.versions[0].p.empty());
  const auto item = note_item_view(r);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->color, "none");
  EXPECT_EQ(item->created, 5000);
  EXPECT_EQ(item->edited, 5000);
  EXPECT_EQ(item->heads, std::vector<Stamp>{(Stamp{5000, 0, "pc"})});

  ASSERT_TRUE(new_note(pc_, "n2", "T", "b", "red", 6000));
  EXPECT_EQ(note_item_view(note(pc_, "n2"))->color, "red");
  const auto j = note_item_json(*note_item_view(note(pc_, "n2")));
  // Comparing the whole dump pins the key order and the shape of the heads as well as the values.
  EXPECT_EQ(j.dump(),
            R"({"id":"n2","title":"T","body":"b","conflicts":[],"pinned":false,"color":"red","tags":[],)"
            R"("created":6000,"edited":6000,"heads":[[6000,0,"pc"]]})");
}

TEST_F(Notes, CreatedFallsBackToEdited) {
  Record odd;
  odd.id = "x";
  odd.fields["created"] = Stamped{{100, 0, "p"}, std::int64_t{-5}};
  odd.versions = {{"body", {200, 0, "p"}, {}}};
  // The field is present with -5, so it is raised to 0 and not replaced by the edited time 200.
  EXPECT_EQ(note_item_view(odd)->created, 0);
  odd.fields.erase("created");
  EXPECT_EQ(note_item_view(odd)->created, 200);
  // No body and no created field: not a note to show.
  Record empty;
  empty.fields["title"] = Stamped{{1, 0, "p"}, std::string("t")};
  EXPECT_FALSE(note_item_view(empty));
}

TEST_F(Notes, ConcurrentEditsMergeAndStaleSavesLeaveTwoHeads) {
  ASSERT_TRUE(new_note(pc_, "n", "t", "a\nb\nc", "", 1000));
  send(pc_, phone_);
  // The heads are read before either edit, so both saves name the same parent and neither replaces
  // the other.
  const auto heads = head_stamps(note(pc_, "n"));
  ASSERT_TRUE(save_note_body(pc_, "n", heads, "A\nb\nc", 2000));
  ASSERT_TRUE(save_note_body(phone_, "n", heads, "a\nb\nC", 2001));
  send(phone_, pc_);
  const auto item = note_item_view(note(pc_, "n"));
  ASSERT_TRUE(item);
  // The unchanged line b separates the edits: A comes from the pc and C from the phone.
  EXPECT_EQ(item->body, "A\nb\nC");
  EXPECT_TRUE(item->conflicts.empty());
  // The merge exists only in the view. The record keeps both heads until a save names them as
  // parents, as the one below does.
  EXPECT_EQ(item->heads.size(), 2u);
  EXPECT_EQ(item->edited, 2001);

  // A save based on every head replaces them all.
  ASSERT_TRUE(save_note_body(pc_, "n", item->heads, "done", 3000));
  EXPECT_EQ(head_stamps(note(pc_, "n")).size(), 1u);
  EXPECT_EQ(note_item_view(note(pc_, "n"))->body, "done");
}

TEST_F(Notes, DeletionLosesToAnEditThatDidNotSeeIt) {
  ASSERT_TRUE(new_note(pc_, "n", "t", "text", "", 1000));
  send(pc_, phone_);
  ASSERT_TRUE(delete_note(pc_, "n", 2000));
  EXPECT_TRUE(note_items(pc_.streams).empty());
  // This edit carries the earlier time, 1500 against 2000, and still wins: what counts is that the
  // deletion had not seen its stamp, not which of the two is later.
  ASSERT_TRUE(save_note_body(phone_, "n", head_stamps(note(phone_, "n")), "edited apart", 1500));
  send(phone_, pc_);
  const auto items = note_items(pc_.streams);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].body, "edited apart");
}

TEST_F(Notes, AnOverLongBodyIsRefusedAndTheNoteKept) {
  ASSERT_TRUE(new_note(pc_, "n", "t", "keep me", "", 1000));
  // A full copy, so the comparison below shows that a refused save changes nothing in the replica.
  const Replica before = pc_;
  auto saved = save_note_body(pc_, "n", head_stamps(note(pc_, "n")), std::string(kMaxTextValueBytes + 1, 'x'), 2000);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), OpProblem::text_too_long);
  EXPECT_EQ(pc_, before);
  EXPECT_EQ(note_item_view(note(pc_, "n"))->body, "keep me");
}

TEST_F(Notes, ListOrder) {
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(new_note(pc_, id, "t", "x", "", 1000));
  // Equal clocks here would give equal stamps' walls; the counters differ but
  // edited compares walls only, so the ids decide.
  ASSERT_TRUE(set_note_field(pc_, "c", "pinned", true, 999));
  std::vector<std::string> order;
  for (const auto& item : note_items(pc_.streams)) order.push_back(item.id);
  // c leads because it is pinned. The other two share wall time 1000, so a comes before b although
  // b was created first.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(NoteIds, AreVersionFourUuids) {
  const std::string id = new_record_id();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  // Index 14 is the version digit. Index 19 opens the fourth group, where top bits of binary 10
  // allow only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_record_id(), id);
}

}  // namespace
}  // namespace velkrin::companion::sync
