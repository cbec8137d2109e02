/*
 * Checks clips from capture to display: how ids are formed, what is stored, cut, left out or
 * refused, and how records come back as list items and JSON. The fixture holds one replica per
 * test, and captures enter it through record_clip. Some tests then write stamped fields straight
 * into a record to set up states that no function used here produces, such as pruned or pinned
 * clips. The link detection that decides a capture's kind is checked at the end, without a
 * replica.
 */
#include "companion/sync/clip_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/sync/find_url.h"
#include "companion/sync/note_body.h"
#include "core/text/utf8.h"

namespace velkrin::companion::sync {
namespace {

// Leaves the optional parts unset and the size at 0, so each test adds just what it is about.
ClipCapture text_capture(std::string text, std::string kind = "text") {
  ClipCapture c;
  c.kind = std::move(kind);
  c.text = std::move(text);
  return c;
}

class ClipHistory : public ::testing::Test {
 protected:
  ClipHistory() { rep_.device = "pc"; }

  // For captures that must be kept: a refusal and a "nothing to keep" result both fail the test.
  // The empty string returned then avoids dereferencing a missing id.
  std::string record(const ClipCapture& c, std::uint64_t now = 1000) {
    auto id = record_clip(rep_, c, "PC", "pc", "copy", now);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }

  // The at call throws for an unknown id instead of adding an empty record. The reference leads
  // into the replica, so the tests read it before they record again.
  const Record& rec(const std::string& id) { return *rep_.streams["clip"].records.at(id); }

  Replica rep_;
};

TEST_F(ClipHistory, ContentIdIsKindAndNormalisedContent) {
  // Expected ids from Python's hashlib: sha256(kind + "\0" + content)[:12].
  EXPECT_EQ(clip_content_id(text_capture("hello\r\nworld")), "c69c492a068d747733b198a87");
  // The CR LF text above and this LF text must share one id, so a copy from a system with other
  // line ends lands in the same record.
  EXPECT_EQ(clip_content_id(text_capture("hello\nworld")), "c69c492a068d747733b198a87");
  ClipCapture image = text_capture("", "image");
  image.img = "PNGDATA";
  EXPECT_EQ(clip_content_id(image), "c7a9a094c9ee5815598399877");
  EXPECT_NE(clip_content_id(text_capture("hello\nworld", "link")), clip_content_id(text_capture("hello\nworld")));
}

TEST_F(ClipHistory, BlankTextIsNotKeptButAnEmptyImageIs) {
  // The last character is the ideographic space, so blankness has to be judged by Unicode white
  // space and not just ASCII.
  auto none = record_clip(rep_, text_capture(" \n\t\u3000"), "PC", "pc", "copy", 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Even the stream must not exist: blank text returns before anything touches the replica.
  EXPECT_TRUE(rep_.streams.empty());

  ClipCapture image = text_capture("", "image");
  image.img = "PNGDATA";
  image.w = 3;
  image.h = 2;
  const std::string id = record(image);
  EXPECT_EQ(id, "c7a9a094c9ee5815598399877");
  const auto item = clip_item_view(rec(id));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->img, "PNGDATA");
  EXPECT_EQ(item->w, 3);
  EXPECT_EQ(item->h, 2);
}

TEST_F(ClipHistory, TextsAreCutToTheirLimits) {
  std::string long_text = "ab";
  while (long_text.size() < 70'000) long_text += "\xE2\x82\xAC";  // 3-byte characters
  ClipCapture c = text_capture(long_text);
  c.html = std::string(kClipHtmlLimit, 'h');
  c.thumb = std::string(kClipThumbLimit, 't');
  c.title = "T";
  const std::string id = record(c);
  EXPECT_EQ(id, clip_content_id(c));  // over the whole text
  const Record& r = rec(id);
  // The text is "ab" plus 3-byte characters: 2 + 3 * 21,844 = 65,534, and one more character would
  // end at 65,537, past the limit.
  EXPECT_EQ(text_field(r.fields, "text")->size(), 65'534u);  // the last whole character before 65,536
  EXPECT_EQ(text_field(r.fields, "html")->size(), kClipHtmlLimit);
  EXPECT_EQ(text_field(r.fields, "thumb")->size(), kClipThumbLimit);
  // The capture's width is 0, which counts as no size, so no field is written for it.
  EXPECT_FALSE(r.fields.contains("w"));

  ClipCapture over = text_capture("other");
  // One byte over the limit is enough: HTML and thumbnail are dropped whole, unlike text and
  // title, which are shortened.
  over.html = std::string(kClipHtmlLimit + 1, 'h');
  over.thumb = std::string(kClipThumbLimit + 1, 't');
  over.title = "";
  const Record& o = rec(record(over));
  EXPECT_FALSE(o.fields.contains("html"));
  EXPECT_FALSE(o.fields.contains("thumb"));
  EXPECT_FALSE(o.fields.contains("title"));

  ClipCapture empty_html = text_capture("third");
  empty_html.html = "";
  empty_html.title = std::string(600, 'x');
  const Record& e = rec(record(empty_html));
  EXPECT_FALSE(e.fields.contains("html"));
  EXPECT_EQ(text_field(e.fields, "title")->size(), kClipTitleLimit);
}

TEST_F(ClipHistory, AnImageTooLargeToStoreIsRefusedNotLost) {
  ClipCapture big = text_capture("", "image");
  big.img = std::string(kClipImageLimit + 1, 'i');
  auto refused = record_clip(rep_, big, "PC", "pc", "copy", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), OpProblem::text_too_long);
  EXPECT_TRUE(rep_.streams.empty());  // no void operation in the log either

  // The limit itself is allowed; only a larger image is refused.
  big.img = std::string(kClipImageLimit, 'i');
  EXPECT_TRUE(record_clip(rep_, big, "PC", "pc", "copy", 5));
}

TEST_F(ClipHistory, CopyingAgainRefreshesAndBringsBack) {
  ClipCapture c = text_capture("same");
  c.html = "<b>first</b>";
  const std::string id = record(c, 1000);
  ASSERT_TRUE(delete_clip(rep_, id, 1100));
  EXPECT_FALSE(clip_item_view(rec(id)));
  EXPECT_TRUE(clip_items(rep_.streams).empty());

  // The HTML takes no part in the id, so this capture still meets the record made from "same".
  c.html = "<i>second</i>";
  record_clip(rep_, c, "Phone", "phone", "send", 1200);
  const auto item = clip_item_view(rec(id));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->html, "<b>first</b>");  // kept as first recorded
  EXPECT_EQ(item->used, 1200);
  EXPECT_EQ(item->src, "Phone");
  EXPECT_EQ(item->via, "send");

  // Pruned: hidden unless pinned; a new copy unprunes.
  rep_.streams["clip"].records[id].write().fields["pruned"] = Stamped{{1300, 0, "pc"}, true};
  // Writing the flag by hand bypasses record_clip, so the clip stays hidden until a pin or a new
  // copy changes that.
  EXPECT_FALSE(clip_item_view(rec(id)));
  rep_.streams["clip"].records[id].write().fields["pinned"] = Stamped{{1300, 0, "pc"}, true};
  EXPECT_TRUE(clip_item_view(rec(id)));
  // Without the pin, the clip can be visible below only if the new copy cleared the pruned flag.
  // Its time, 1400, is later than the 1300 of the handwritten stamp.
  rep_.streams["clip"].records[id].write().fields.erase("pinned");
  record_clip(rep_, c, "PC", "pc", "copy", 1400);
  EXPECT_TRUE(clip_item_view(rec(id)));
}

TEST_F(ClipHistory, ListOrderAndViewDefaults) {
  const std::string a = record(text_capture("a"), 10);
  const std::string b = record(text_capture("b"), 30);
  const std::string c = record(text_capture("c"), 20);
  const std::string d = record(text_capture("d"), 5);
  rep_.streams["clip"].records[d].write().fields["pinned"] = Stamped{{40, 0, "pc"}, true};
  std::vector<std::string> order;
  for (const auto& item : clip_items(rep_.streams)) order.push_back(item.id);
  // The pinned d leads although its time, 5, is the lowest; the others follow by time: b at 30, c
  // at 20, a at 10.
  EXPECT_EQ(order, (std::vector<std::string>{d, b, c, a}));

  // A record written by a phone with odd values.
  Record odd;
  odd.id = "x";
  odd.fields["kind"] = Stamped{{1, 0, "p"}, std::string("file")};
  odd.fields["w"] = Stamped{{1, 0, "p"}, std::string("wide")};
  odd.fields["used"] = Stamped{{1, 0, "p"}, std::int64_t{-3}};
  odd.fields["html"] = Stamped{{1, 0, "p"}, true};
  // Values of the wrong type fall back to their defaults one by one, and the record stays visible
  // because its kind is a text.
  const auto view = clip_item_view(odd);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->w, 0);
  EXPECT_EQ(view->used, 0);
  EXPECT_FALSE(view->html);
  EXPECT_EQ(view->text, "");
  // The kind has no default: once it is a number, the whole record is hidden.
  odd.fields["kind"].v = std::int64_t{1};
  EXPECT_FALSE(clip_item_view(odd));

  const auto j = clip_item_json(*view);
  // Comparing the dumped string also fixes the key order and the nulls, which comparing values key
  // by key would not.
  EXPECT_EQ(j.dump(),
            R"({"id":"x","kind":"file","text":"","html":null,"title":null,"thumb":null,"img":null,"w":0,"h":0,)"
            R"("src":"","from":"","via":"","used":0,"pinned":false})");
}

TEST(FindUrl, LinksAndTexts) {
  const struct {
    const char* text;
    bool link;
  } cases[] = {
      {" https://example.org/a?b\n", true},
      {"HTTPS://Example.org", true},
      {"http://h", true},
      {"https://", false},
      {"https:///path", false},
      {"ftp://example.org", false},
      {"https://example.org more", false},
      {"https://exa\xC2\xA0mple.org", false},  // a no-break space inside
      {"", false},
      {"example.org", false},
  };
  for (const auto& c : cases) {
    const ClipCapture got = find_url(c.text, std::string("<p>html</p>"));
    // The input is streamed into each message because all cases share these lines, and a failure
    // would otherwise not tell which one broke.
    EXPECT_EQ(got.kind, c.link ? "link" : "text") << c.text;
    if (c.link) {
      EXPECT_FALSE(got.html) << c.text;
      EXPECT_EQ(got.text, std::string(text::trim_white_space(c.text))) << c.text;
    } else {
      EXPECT_EQ(got.text, c.text) << c.text;  // untrimmed
      EXPECT_EQ(got.html, "<p>html</p>") << c.text;
    }
  }
  // The scheme is matched without regard to case, but the stored address keeps its spelling.
  EXPECT_EQ(find_url("HTTPS://Example.org", std::nullopt).text, "HTTPS://Example.org");
}

}  // namespace
}  // namespace velkrin::companion::sync
