/*
 * Pins the stored JSON text from both sides: what the writer puts out, what the reader takes back,
 * and which texts the reader must refuse. Replicas are built through the note, clip and apply
 * calls and then compared as exact text, after a round trip, and against Python's json module. The
 * reading rules work from one small hand-written document that is first shown to load; many cases
 * splice a single piece into it, so that a refusal can be put down to that piece.
 */
#include "companion/sync/replica_json.h"

#include <gtest/gtest.h>

#include <fstream>

#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/notes.h"
#include "companion/testing/temp_dir.h"
#include "core/testing/test_util.h"

namespace velkrin::companion::sync {
namespace {

// A replica that uses every stored shape: bodies with parents, superseded
// stamps, a deletion with seen heads, every field value kind, a void op.
Replica sample_replica() {
  Replica r;
  r.device = "pc";
  EXPECT_TRUE(new_note(r, "n1", "Title \"q\" \\", "line1\nline2\ttab\x01\x7f \xC3\xA9", "red", 1000));
  // The stamp is that of the body written at wall time 1000, so the new version names it as its
  // parent and supersedes it.
  EXPECT_TRUE(save_note_body(r, "n1", {{1000, 0, "pc"}}, "second", 1001));
  EXPECT_TRUE(set_note_field(r, "n1", "tags", TextList{"a", "b"}, 1002));
  EXPECT_TRUE(set_note_field(r, "n1", "n", std::int64_t{-7}, 1003));
  EXPECT_TRUE(set_note_field(r, "n1", "z", std::monostate{}, 1003));
  EXPECT_TRUE(delete_note(r, "n1", 1004));
  ClipCapture c;
  c.kind = "text";
  // Covers the short JSON escapes that the note's text leaves out.
  c.text = "clip\b\f\r";
  EXPECT_TRUE(record_clip(r, c, "PC", "pc", "copy", 1005));
  // Operation 1 of a second device, at wall 7 and counter 3, so that the stream holds more than
  // one log.
  Op phone_void = void_op("phone", 1, 7, 3);
  apply_op(r.streams["note"], phone_void);
  return r;
}

TEST(ReplicaJson, FreshReplica) {
  Replica r;
  r.device = "d";
  EXPECT_EQ(replica_to_json(r), R"({"device":"d","clock":{"wall":0,"counter":0},"streams":{}})");
}

TEST(ReplicaJson, ExactFormOfOneStream) {
  Replica r;
  r.device = "pc";
  ASSERT_TRUE(new_note(r, "n", "", "x", "", 5));
  // The note's empty title is stored as a field but its empty last text leaves none. The void
  // operation goes straight into the stream, so the replica's clock stays at 5,0. The expected
  // text also shows "p":[] for a body without parents, against no "p" at all on the void
  // operation.
  apply_op(r.streams["note"], void_op("ph", 1, 2, 3));
  EXPECT_EQ(replica_to_json(r),
            R"({"device":"pc","clock":{"wall":5,"counter":0},"streams":{"note":{"logs":{)"
            R"("pc":[{"d":"pc","n":1,"w":5,"c":0,"r":"n","f":{"body":"x","created":5,"title":""},"p":[]}],)"
            R"("ph":[{"d":"ph","n":1,"w":2,"c":3,"r":"","f":{},"x":true}]},)"
            R"("records":{"n":{"id":"n","fields":{"created":{"v":5,"t":[5,0,"pc"]},"title":{"v":"","t":[5,0,"pc"]}},)"
            R"("versions":[{"t":[5,0,"pc"],"text":"x","p":[]}],"superseded":[]}}}}})");
}

TEST(ReplicaJson, RoundTripsEveryShape) {
  const Replica r = sample_replica();
  const std::string json = replica_to_json(r);
  auto back = replica_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Equal text as well as equal values: the order of keys and the optional keys left out must also
  // survive the trip.
  EXPECT_EQ(replica_to_json(*back), json);
}

// Python's json module writes the same compact form (separators without
// spaces, non-ASCII as is, control characters as lower-case \u00xx), so
// reading our text and writing it again must give the same bytes.
TEST(ReplicaJson, MatchesPythonsJsonWriter) {
  VELKRIN_SKIP_WITHOUT_TOOL("python3");
  companion::testing::TempDir dir;
  const auto path = dir / "replica.json";
  const std::string json = replica_to_json(sample_replica());
  companion::testing::write_text(path, json);
  // Python dictionaries keep the order in which keys were read, so a difference in bytes comes
  // from spacing, escapes or number form. Writing to the binary output avoids an added newline or
  // another encoding.
  const auto out = velkrin::testing::run_capture(
      "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
      "sys.stdout.buffer.write(json.dumps(d,separators=(',',':'),ensure_ascii=False).encode('utf-8'))\" '" + path.string() + "'");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json);
}

TEST(ReplicaJson, ReadingRules) {
  const std::string stamp = R"([1,0,"a"])";
  // record_extra lands behind "fields" in record "r" and op_extra behind "c" in the only
  // operation. Both must therefore begin with a comma, or be empty.
  auto doc = [&](const std::string& record_extra, const std::string& op_extra = "") {
    return R"({"device":"pc","clock":{"wall":9,"counter":1},"streams":{"note":{"logs":{"a":[{"d":"a","n":1,"w":1,"c":0)" +
           op_extra + R"(}]},"records":{"r":{"id":"r","fields":{"f":{"v":1,"t":)" + stamp + "}}" + record_extra +
           "}}}}}";
  };
  ASSERT_TRUE(replica_from_json(doc(""))) << replica_from_json(doc("")).error();
  // Limits are tried from both sides: 9223372036854775807 is read and one more is refused, while
  // -9223372036854775808 still fits. The counter 4294967296 is one above the largest 32-bit value.
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"missing clock and streams", R"({"device":"d"})", true},
      {"missing device", R"({"clock":{"wall":0,"counter":0}})", false},
      {"unknown keys everywhere", doc(R"(,"extra":{"deep":[1]})", R"(,"zz":[null])"), true},
      {"null p and x", doc("", R"(,"p":null,"x":null)"), true},
      {"null deleted_seen", doc(R"(,"deleted_seen":null)"), true},
      {"stamp of 2 elements", doc(R"(,"superseded":[[1,0]])"), false},
      {"stamp of 4 elements", doc(R"(,"superseded":[[1,0,"a",1]])"), false},
      {"counter over 32 bits", doc(R"(,"superseded":[[1,4294967296,"a"]])"), false},
      {"fractional value", doc("", R"(,"f":{"v":1.5})"), false},
      {"value above i64", doc("", R"(,"f":{"v":9223372036854775808})"), false},
      {"largest i64 and a negative", doc("", R"(,"f":{"v":9223372036854775807,"w":-9223372036854775808})"), true},
      {"object value", doc("", R"(,"f":{"v":{}})"), false},
      {"list with a number", doc("", R"(,"f":{"v":["a",1]})"), false},
      {"duplicate key", doc("", R"(,"r":"x","r":"y")"), false},
      {"duplicate record id", R"({"device":"d","streams":{"note":{"logs":{},"records":{"r":{"id":"r","fields":{}},"r":{"id":"r","fields":{}}}}}})", false},
      {"missing records", R"({"device":"d","streams":{"note":{"logs":{}}}})", false},
      {"x not a flag", doc("", R"(,"x":1)"), false},
      {"trailing text", R"({"device":"d"} x)", false},
      {"trailing white space", "{\"device\":\"d\"}\n ", true},
      {"empty", "", false},
      {"three bytes", "{\"d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replica_from_json(c.text).has_value(), c.ok) << c.name;
  }
  const auto minimal = replica_from_json(R"({"device":"d"})");
  EXPECT_EQ(minimal->clock, Clock{});
  EXPECT_TRUE(minimal->streams.empty());
  const auto nulls = replica_from_json(doc("", R"(,"p":null,"x":null)"));
  // A null "p" reads like a missing one and leaves the parents unset, which is not the same as the
  // empty list "p":[].
  EXPECT_FALSE(nulls->streams.at("note").logs.at("a")[0].p);
  EXPECT_FALSE(nulls->streams.at("note").logs.at("a")[0].x);
  // Map keys are used as written, not checked against the ids inside.
  const auto mismatch = replica_from_json(R"({"device":"d","streams":{"note":{"logs":{},"records":{"k":{"id":"other","fields":{}}}}}})");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->streams.at("note").records.at("k")->id, "other");
}

TEST(ReplicaJson, InvalidUtf8IsWrittenSoItReadsBack) {
  Replica r;
  // The byte 0xFF occurs nowhere in UTF-8. It comes back as the three bytes of U+FFFD, so this
  // trip yields readable text but not the same device id.
  r.device = "d\xFF";
  const auto back = replica_from_json(replica_to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, "d\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkrin::companion::sync
