/*
 * Checks the merge rules by feeding hand-built operations through apply_op or merge_op into an
 * empty Stream, and local edits through local_op into a Replica, then reading logs, records and
 * pending counters directly. Operations built by hand carry explicit sequence numbers and stamps,
 * so a test chooses arrival order and age independently; local ones take both from the replica.
 * Steps inside a test build on one another, because an outcome depends on which numbers of that
 * device were applied before.
 */
#include "companion/sync/apply.h"

#include <gtest/gtest.h>

#include "companion/sync/note_body.h"

namespace velkrin::companion::sync {
namespace {

// The counter c comes last because most tests leave it at 0 and order stamps by w, then by device.
// Leaving out p gives an operation without a parent list, which is not the same as an empty list.
Op make(std::string d, std::uint64_t n, std::uint64_t w, std::string r, Fields f = {},
        std::optional<std::vector<Stamp>> p = std::nullopt, std::uint32_t c = 0) {
  Op op;
  op.d = std::move(d);
  op.n = n;
  op.w = w;
  op.c = c;
  op.r = std::move(r);
  op.f = std::move(f);
  op.p = std::move(p);
  return op;
}

Fields title(std::string t) { return {{"title", std::move(t)}}; }
Fields body(std::string t) { return {{"body", std::move(t)}}; }

TEST(ApplyOp, SequenceOrderWithIgnoredAndPendingOperations) {
  Stream s;
  EXPECT_EQ(apply_op(s, make("a", 1, 1, "r", title("1"))), ApplyOutcome::applied);
  EXPECT_EQ(apply_op(s, make("a", 2, 2, "r", title("2"))), ApplyOutcome::applied);
  // Already applied (and 0 always is).
  EXPECT_EQ(apply_op(s, make("a", 2, 9, "r", title("again"))), ApplyOutcome::ignored);
  EXPECT_EQ(apply_op(s, make("a", 0, 9, "r", title("zero"))), ApplyOutcome::ignored);
  // The repeat of number 2 carried w = 9, newer than the stored 2, yet changed neither log nor
  // title: the sequence number is judged before any stamp.
  EXPECT_EQ(s.logs["a"].size(), 2u);
  EXPECT_EQ(s.records["r"]->fields.at("title").v, FieldValue(std::string("2")));

  // 4 waits; 5 arrives twice under one number and the later one stays.
  EXPECT_EQ(apply_op(s, make("a", 4, 4, "r", title("4"))), ApplyOutcome::pending);
  EXPECT_EQ(apply_op(s, make("a", 5, 5, "r", title("5 first"))), ApplyOutcome::pending);
  EXPECT_EQ(apply_op(s, make("a", 5, 5, "r", title("5 later"))), ApplyOutcome::pending);
  // Three waiting calls leave two entries, since the queue holds one operation per sequence number
  // and the second 5 replaced the first.
  EXPECT_EQ(s.pending_count, 2u);
  // 3 draws 4 and 5 after it.
  EXPECT_EQ(apply_op(s, make("a", 3, 3, "r", title("3"))), ApplyOutcome::applied);
  EXPECT_EQ(s.logs["a"].size(), 5u);
  // A drained queue leaves no entry for its device, and pending_bytes returns to 0 only if the
  // replaced operation's size was given back too.
  EXPECT_FALSE(s.pending.contains("a"));
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_EQ(s.pending_bytes, 0u);
  EXPECT_EQ(s.records["r"]->fields.at("title").v, FieldValue(std::string("5 later")));
  // Position k of a log holds number k + 1, even though 4 and 5 arrived before 3.
  for (std::size_t k = 0; k < s.logs["a"].size(); ++k) EXPECT_EQ(s.logs["a"][k].n, k + 1);
}

TEST(ApplyOp, InvalidOperationsBecomeVoidAndKeepTheirNumber) {
  const struct {
    const char* name;
    Op op;
  } cases[] = {
      {"empty record id", make("a", 1, 1, "")},
      {"record id of 65 bytes", make("a", 1, 1, std::string(65, 'r'), title("t"))},
      {"field name of 33 bytes", make("a", 1, 1, "r", {{"title", std::string("t")}, {std::string(33, 'f'), true}})},
      {"empty field name", make("a", 1, 1, "r", {{"", true}, {"title", std::string("t")}})},
      {"text of 0x50001 bytes", make("a", 1, 1, "r", {{"title", std::string("t")}, {"x", std::string(0x50001, 'x')}})},
      {"list of 65 entries", make("a", 1, 1, "r", {{"title", std::string("t")}, {"tags", TextList(65, "t")}})},
      {"list entry of 257 bytes", make("a", 1, 1, "r", {{"tags", TextList{std::string(257, 't')}}})},
      {"17 parents", make("a", 1, 1, "r", body("b"), std::vector<Stamp>(17, Stamp{1, 0, "z"}))},
      {"parent device of 65 bytes", make("a", 1, 1, "r", body("b"), std::vector<Stamp>{{1, 0, std::string(65, 'z')}})},
  };
  // Several cases put a valid title beside the bad field, which shows that one broken limit voids
  // the whole operation and not just that field.
  for (const auto& c : cases) {
    Stream s;
    // The outcome is applied even for a voided operation, because it took its number; the caller
    // cannot tell from it that the content was discarded.
    EXPECT_EQ(apply_op(s, c.op), ApplyOutcome::applied) << c.name;
    ASSERT_EQ(s.logs["a"].size(), 1u) << c.name;
    EXPECT_EQ(s.logs["a"][0], void_op("a", 1, 1, 0)) << c.name;
    EXPECT_TRUE(s.records.empty()) << c.name;
    // The next number applies normally.
    EXPECT_EQ(apply_op(s, make("a", 2, 2, "r", title("ok"))), ApplyOutcome::applied) << c.name;
    EXPECT_EQ(s.records["r"]->fields.size(), 1u) << c.name;
  }

  // Limits that are exactly met pass.
  Stream s;
  // The limits are inclusive: 64 bytes, 32 bytes, 0x50000 bytes and 64 entries of 256 bytes all
  // pass, where one more of each was voided above.
  apply_op(s, make(std::string(64, 'd'), 1, 1, std::string(64, 'r'),
                   {{std::string(32, 'f'), std::string(0x50000, 'x')},
                    {"tags", TextList(64, std::string(256, 't'))},
                    {"n", std::int64_t{-5}}}));
  EXPECT_EQ(s.records.size(), 1u);

  // A void operation passes as it is, unless it breaks the outer limits.
  Stream v;
  Op phone_void = make("a", 1, 1, "", title("kept as sent"));
  // With x set, the empty record id is accepted, and the title stays in the log without creating a
  // record.
  phone_void.x = true;
  apply_op(v, phone_void);
  EXPECT_EQ(v.logs["a"][0], phone_void);
  // The record id limit of 64 bytes holds for void operations too, so here the log receives a bare
  // void_op and the title is gone.
  Op long_void = make("a", 2, 2, std::string(65, 'r'), title("dropped"));
  long_void.x = true;
  apply_op(v, long_void);
  EXPECT_EQ(v.logs["a"][1], void_op("a", 2, 2, 0));
  EXPECT_TRUE(v.records.empty());
}

TEST(ApplyOp, FieldsSettleOnTheNewestStamp) {
  // Both stamps have w = 10 and c = 0, so the device name breaks the tie and "b" wins in either
  // order.
  const Op a = make("a", 1, 10, "r", title("from a"));
  const Op b = make("b", 1, 10, "r", title("from b"));
  for (bool a_first : {true, false}) {
    Stream s;
    apply_op(s, a_first ? a : b);
    apply_op(s, a_first ? b : a);
    EXPECT_EQ(s.records["r"]->fields.at("title").v, FieldValue(std::string("from b")));
    EXPECT_EQ(s.records["r"]->fields.at("title").t, (Stamp{10, 0, "b"}));
  }
  // An equal stamp keeps the existing value.
  Stream s;
  // Two different sequence numbers share the stamp {10, 0, "a"}; only a strictly newer stamp
  // replaces a value, so the second operation is logged without effect on the title.
  merge_op(s, make("a", 1, 10, "r", title("first")));
  merge_op(s, make("a", 2, 10, "r", title("second")));
  EXPECT_EQ(s.records["r"]->fields.at("title").v, FieldValue(std::string("first")));
}

TEST(ApplyOp, DeletionRecordsTheHeadsItSaw) {
  Stream s;
  apply_op(s, make("a", 1, 1, "clip", {{"kind", std::string("text")}}));
  // An empty parent list still sets deleted_seen: it says the deletion saw no heads. Without a
  // list, as for "other" below, deleted_seen stays unset, and the record counts as deleted all the
  // same.
  apply_op(s, make("a", 2, 2, "clip", {{"deleted", true}}, std::vector<Stamp>{}));
  ASSERT_TRUE(s.records["clip"]->deleted_seen);
  EXPECT_TRUE(is_deleted(*s.records["clip"]));

  apply_op(s, make("a", 3, 3, "other", {{"deleted", true}}));
  EXPECT_FALSE(s.records["other"]->deleted_seen);
  EXPECT_TRUE(is_deleted(*s.records["other"]));
}

TEST(ApplyOp, BodyVersionsKeepHeadsAndTheirParents) {
  Stream s;
  apply_op(s, make("a", 1, 1, "n", body("v1"), std::vector<Stamp>{}));
  apply_op(s, make("a", 2, 2, "n", body("v2"), std::vector<Stamp>{{1, 0, "a"}}));
  apply_op(s, make("a", 3, 3, "n", body("v3"), std::vector<Stamp>{{2, 0, "a"}}));
  const Record& r = *s.records["n"];
  // v3 is the head and v2 stays as its parent; v1, now a grandparent, has been dropped.
  ASSERT_EQ(r.versions.size(), 2u);
  EXPECT_EQ(r.versions[0].text, "v2");
  EXPECT_EQ(r.versions[1].text, "v3");
  EXPECT_EQ(head_stamps(r), std::vector<Stamp>{(Stamp{3, 0, "a"})});
  EXPECT_TRUE(field_is_current(r, "body", {3, 0, "a"}));
  // A replaced body still counts as current while it is kept as a head's parent.
  EXPECT_TRUE(field_is_current(r, "body", {2, 0, "a"}));
  EXPECT_FALSE(field_is_current(r, "body", {1, 0, "a"}));
  // A body that is not a text is kept as the empty text.
  apply_op(s, make("a", 4, 4, "n", {{"body", std::int64_t{5}}}, std::vector<Stamp>{{3, 0, "a"}}));
  EXPECT_EQ(s.records["n"]->versions.back().text, "");
}

// Which versions a record keeps must not depend on arrival order: a version
// dropped as a grandparent comes back when a late head names it.
TEST(ApplyOp, KeptVersionsDoNotDependOnArrivalOrder) {
  // w and u both branch from v, and w2 follows w. Once w2 is the head, only w is kept beside it,
  // until u arrives and names v.
  const Op v = make("a", 1, 1, "n", body("v"), std::vector<Stamp>{});
  const Op w = make("a", 2, 2, "n", body("w"), std::vector<Stamp>{{1, 0, "a"}});
  const Op w2 = make("a", 3, 3, "n", body("w2"), std::vector<Stamp>{{2, 0, "a"}});
  const Op u = make("b", 1, 4, "n", body("u"), std::vector<Stamp>{{1, 0, "a"}});
  Stream first;  // u last: v was dropped by then
  for (const Op& op : {v, w, w2, u}) apply_op(first, op);
  Stream second;  // u before w2: v is still there
  for (const Op& op : {v, w, u, w2}) apply_op(second, op);
  EXPECT_EQ(first.records, second.records);
  // The heads w2 and u plus their parents w and v make four.
  EXPECT_EQ(first.records["n"]->versions.size(), 4u);
}

TEST(ApplyOp, PendingQueueIsBounded) {
  Stream s;
  // A phone fills the queue with operations far ahead.
  for (std::uint64_t n = 0; n < kMaxPendingOps; ++n) {
    // Nothing of "junk" has been applied, so numbers from 1'000'000 on all wait, and the count
    // bound is reached before the byte bound.
    ASSERT_EQ(apply_op(s, make("junk", 1'000'000 + n, 1, "r", title("j"))), ApplyOutcome::pending);
  }
  EXPECT_EQ(s.pending_count, kMaxPendingOps);
  // Another one even further away is dropped.
  EXPECT_EQ(apply_op(s, make("junk", 5'000'000, 1, "r")), ApplyOutcome::dropped);
  // One close to being applied takes the place of the furthest.
  EXPECT_EQ(apply_op(s, make("b", 3, 1, "r", title("b3"))), ApplyOutcome::pending);
  EXPECT_EQ(s.pending_count, kMaxPendingOps);
  // Distance is compared across devices: number 1'004'095 of "junk" gives way to number 3 of "b".
  EXPECT_FALSE(s.pending["junk"].contains(1'000'000 + kMaxPendingOps - 1));
  apply_op(s, make("b", 1, 1, "r"));
  EXPECT_EQ(apply_op(s, make("b", 2, 2, "r")), ApplyOutcome::applied);
  // Number 2 drew the waiting 3 after it, which frees one slot: 4096 - 1 = 4095.
  EXPECT_EQ(s.logs["b"].size(), 3u);
  EXPECT_EQ(s.pending_count, kMaxPendingOps - 1);

  // The byte bound: a few large operations fill it.
  Stream big;
  // The size is measured on an operation of the same shape as those queued below. One text is
  // 327,680 bytes, so about 204 fit into 64 MiB, far fewer than 4096, and the byte bound is the
  // one that stops the queue.
  const std::size_t per = op_size_estimate(make("p", 2, 1, "r", {{"t", std::string(kMaxTextValueBytes, 'x')}}));
  const std::size_t fit = kMaxPendingBytes / per;
  for (std::size_t k = 0; k < fit; ++k) {
    ASSERT_EQ(apply_op(big, make("p", 10 + k, 1, "r", {{"t", std::string(kMaxTextValueBytes, 'x')}})),
              ApplyOutcome::pending);
  }
  // This number is the furthest of all, so it is dropped instead of displacing a waiting one.
  EXPECT_EQ(apply_op(big, make("p", 10 + fit, 1, "r", {{"t", std::string(kMaxTextValueBytes, 'x')}})),
            ApplyOutcome::dropped);
  EXPECT_LE(big.pending_bytes, kMaxPendingBytes);
}

TEST(LocalOp, StampsFromTheHybridClock) {
  Replica rep;
  rep.device = "pc";
  auto first = local_op(rep, "note", "n1", title("a"), std::nullopt, 1000);
  auto second = local_op(rep, "note", "n1", title("b"), std::nullopt, 1000);
  auto earlier = local_op(rep, "note", "n1", title("c"), std::nullopt, 500);
  ASSERT_TRUE(first && second && earlier);
  EXPECT_EQ(first->op.stamp(), (Stamp{1000, 0, "pc"}));
  EXPECT_EQ(second->op.stamp(), (Stamp{1000, 1, "pc"}));
  // Stamps of one replica always rise: the same millisecond raises the counter from 0 to 1, and a
  // clock set back to 500 keeps 1000 and raises it to 2.
  EXPECT_EQ(earlier->op.stamp(), (Stamp{1000, 2, "pc"}));
  EXPECT_EQ(earlier->op.n, 3u);
  EXPECT_EQ(earlier->outcome, ApplyOutcome::applied);
  EXPECT_FALSE(first->op.p);  // no body or deletion: no parents
  EXPECT_EQ(rep.streams["note"].logs["pc"].size(), 3u);
  EXPECT_EQ(stream_summary(rep.streams, "note"), (std::map<std::string, std::uint64_t>{{"pc", 3}}));
  EXPECT_TRUE(stream_summary(rep.streams, "clip").empty());
}

TEST(LocalOp, BodyAndDeletionNameTheHeads) {
  Replica rep;
  rep.device = "pc";
  // Given parents (even empty) are used; otherwise the current heads.
  auto created = local_op(rep, "note", "n", body("one"), std::vector<Stamp>{}, 10);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->op.p, std::vector<Stamp>{});
  auto edited = local_op(rep, "note", "n", body("two"), std::nullopt, 11);
  ASSERT_TRUE(edited);
  // The head is the first body, stamped 10; the deletion below names 11 in the same way, as the
  // edit has replaced it.
  EXPECT_EQ(edited->op.p, std::vector<Stamp>{(Stamp{10, 0, "pc"})});
  auto deleted = local_op(rep, "note", "n", {{"deleted", true}}, std::nullopt, 12);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->op.p, std::vector<Stamp>{(Stamp{11, 0, "pc"})});
  // deleted = false takes no parents; given ones are dropped.
  auto restored = local_op(rep, "note", "n", {{"deleted", false}}, std::vector<Stamp>{{1, 0, "x"}}, 13);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->op.p);
  // A record that does not exist: an empty list.
  auto gone = local_op(rep, "clip", "c", {{"deleted", true}}, std::nullopt, 14);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->op.p, std::vector<Stamp>{});
}

TEST(LocalOp, RefusesWhatWouldTurnVoid) {
  Replica rep;
  rep.device = "pc";
  ASSERT_TRUE(local_op(rep, "note", "n", title("t"), std::nullopt, 100));
  // Taken after one successful edit, so there is a clock value and a log that a refused edit could
  // have disturbed.
  const Replica before = rep;
  const struct {
    const char* name;
    std::string id;
    Fields f;
    OpProblem problem;
  } cases[] = {
      {"body too long", "n", body(std::string(kMaxTextValueBytes + 1, 'b')), OpProblem::text_too_long},
      {"empty id", "", title("t"), OpProblem::record_id},
      {"long id", std::string(65, 'n'), title("t"), OpProblem::record_id},
      {"bad name", "n", {{std::string(33, 'f'), true}}, OpProblem::field_name},
      {"not UTF-8", "n", title("\xC3("), OpProblem::not_utf8},
  };
  // The time 200 is later than the 100 already used, so a clock moved by a refused edit would show
  // in the comparison. In the UTF-8 case, 0xC3 needs a continuation byte and "(" is not one.
  for (const auto& c : cases) {
    auto made = local_op(rep, "note", c.id, c.f, std::nullopt, 200);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.problem) << c.name;
    EXPECT_EQ(rep, before) << c.name;  // nothing written, clock unchanged
  }
  // A refusal must not leave an empty "clip" stream behind either.
  Replica fresh;
  fresh.device = "pc";
  ASSERT_FALSE(local_op(fresh, "clip", "", title("t"), std::nullopt, 1));
  EXPECT_TRUE(fresh.streams.empty());
}

}  // namespace
}  // namespace velkrin::companion::sync
