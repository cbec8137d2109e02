/*
 * Covers the clipboard HTML format in both directions and the payload made from clipboard text.
 * Building is checked against one literal block and then by reading the offsets back; parsing is
 * checked by a round trip, by a table of damaged or partial headers, and at the exact size limits.
 * Small helpers compute offsets from the sample text, so those samples can be edited without
 * recounting bytes.
 */
#include "companion/html/cf_html.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "core/text/utf8.h"

namespace velkrin::companion {
namespace {

// Reads the ten digits after a header name. It suits built blocks, whose numbers are padded to
// ten, and not the short hand-written headers further down.
std::uint64_t field(std::string_view data, std::string_view name) {
  const std::size_t p = data.find(name);
  EXPECT_NE(p, std::string_view::npos) << name;
  std::uint64_t v = 0;
  std::from_chars(data.data() + p + name.size(), data.data() + p + name.size() + 10, v);
  return v;
}

// Ends the block with a NUL, as clipboard data does, so parsing has to drop it.
Bytes block_of(std::string_view s) {
  Bytes b = to_bytes(s);
  b.push_back(0);
  return b;
}

TEST(CfHtml, BuiltLayoutAndOffsets) {
  const std::string data = build_cf_html("<b>x</b>");
  // Header 105 bytes; the fragment is 8 bytes; the document around it 72.
  EXPECT_EQ(data,
            "Version:0.9\r\n"
            "StartHTML:0000000105\r\n"
            "EndHTML:0000000185\r\n"
            "StartFragment:0000000141\r\n"
            "EndFragment:0000000149\r\n"
            "<html>\r\n<body>\r\n<!--StartFragment--><b>x</b><!--EndFragment-->\r\n</body>\r\n</html>");
  // An empty fragment, one where bytes and characters differ (12 bytes, 10 characters), and one
  // with markers to strip. The checks follow the offsets instead of comparing text, so they hold
  // for fragments of any length.
  for (std::string_view frag : {"", "<i>\xc3\xa9t\xc3\xa9</i>", "a<!--StartFragment-->b<!--EndFragment-->c"}) {
    const std::string d = build_cf_html(frag);
    const auto sh = field(d, "StartHTML:"), eh = field(d, "EndHTML:");
    const auto sf = field(d, "StartFragment:"), ef = field(d, "EndFragment:");
    EXPECT_EQ(sh, kCfHtmlHeaderSize);
    EXPECT_EQ(eh, d.size());
    EXPECT_TRUE(d.substr(sh).starts_with("<html>"));
    EXPECT_TRUE(d.substr(0, sf).ends_with(kStartFragmentMarker));
    EXPECT_TRUE(d.substr(ef).starts_with(kEndFragmentMarker));
    // The two offsets must enclose the cleaned fragment exactly, with no marker byte on either
    // side.
    EXPECT_EQ(d.substr(sf, ef - sf), remove_fragment_markers(frag));
  }
  const Bytes clip = cf_html_clipboard_data("<b>x</b>");
  EXPECT_EQ(clip.size(), data.size() + 1);
  EXPECT_EQ(clip.back(), 0);
}

TEST(CfHtml, MarkersAreRemovedCompletely) {
  EXPECT_EQ(remove_fragment_markers("a<!--StartFragment-->b<!--EndFragment-->c"), "abc");
  // Removing the inner marker must not leave an outer one behind.
  EXPECT_EQ(remove_fragment_markers("<!--Start<!--StartFragment-->Fragment-->x"), "x");
  // Three layers: removing the inner end marker completes a start marker, and removing that
  // completes the outer end marker.
  EXPECT_EQ(remove_fragment_markers("<!--End<!--Start<!--EndFragment-->Fragment-->Fragment-->"), "");
  const std::string d = build_cf_html("<!--Start<!--StartFragment-->Fragment--><b>y</b>");
  // First and last occurrence agree, so the one start marker left is the one the builder wrote.
  EXPECT_EQ(d.find(kStartFragmentMarker), d.rfind(kStartFragmentMarker));
}

TEST(CfHtml, RoundTrip) {
  for (std::string_view frag : {"<b>x</b>", "  <p>padded</p>\r\n", "<i>\xe2\x9c\x93</i>"}) {
    const auto got = parse_cf_html_block(cf_html_clipboard_data(frag));
    ASSERT_TRUE(got) << frag;
    // Parsing trims, so the padded sample comes back without its outer blanks.
    EXPECT_EQ(*got, text::trim_white_space(frag));
  }
}

// Replaces the four-digit placeholders SSSS and EEEE with the zero-padded
// byte position of a target text ("$END" for the end of the data).
std::string with_offsets(std::string d, std::string_view s_target, std::string_view e_target = "$END") {
  // A placeholder and its number are both four characters long, so replacing one moves nothing and
  // the second position stays right.
  for (auto [ph, target] : {std::pair{"SSSS", s_target}, std::pair{"EEEE", e_target}}) {
    const std::size_t at = d.find(ph);
    if (at == std::string::npos) continue;
    // Takes the first match, so a target must not occur earlier in the sample.
    const std::size_t pos = target == "$END" ? d.size() : d.find(target);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04zu", pos);
    d.replace(at, 4, buf);
  }
  return d;
}

// Walks through the order of sources: fragment offsets, then markers, then StartHTML with or
// without EndHTML. Rows with bad offsets add the marked body to show that the markers take over.
// In the row where a '<' line ends the header, reading on would have found offsets 0 and 5 and
// returned "Versi" instead of nothing.
TEST(CfHtml, ParseFallbacks) {
  const std::string body = "<html><body><!--StartFragment--><b>m</b><!--EndFragment--></body></html>";
  struct Case {
    const char* name;
    // Owned strings, because the rows are assembled at run time; the row with an embedded NUL
    // gives its length so that the bytes after the NUL are kept.
    std::string data;
    std::optional<std::string> out;
  } cases[] = {
      {"exact offsets, trimmed",
       with_offsets("StartFragment:SSSS\r\nEndFragment:EEEE\r\n<html> <b>x</b> </html>", " <b>", "</html>"),
       "<b>x</b>"},
      {"-1 is not a number: markers",
       "StartHTML:-1\r\nEndHTML:-1\r\nStartFragment:-1\r\nEndFragment:-1\r\n" + body, "<b>m</b>"},
      {"no markers: StartHTML to EndHTML",
       with_offsets("StartHTML:SSSS\r\nEndHTML:EEEE\r\n<i>whole</i> trailing", "<i>", " trailing"), "<i>whole</i>"},
      {"no markers: StartHTML to the end", with_offsets("StartHTML:SSSS\r\n<i>whole</i>  ", "<i>"), "<i>whole</i>"},
      {"StartHTML beyond the end", "StartHTML:99\r\n<i>whole</i>", std::nullopt},
      {"StartHTML not below EndHTML", "StartHTML:10\r\nEndHTML:10\r\n<i>x</i>", std::nullopt},
      {"nothing usable", "Version:0.9\r\n<i>x</i>", std::nullopt},
      {"names in any case, +, spaces",
       with_offsets("version:0.9\nSTARTFRAGMENT: +SSSS \nendFragment:EEEE\n<b>x</b>", "<b>", "</b>"), "<b>x"},
      {"EndFragment past the data: markers", "StartFragment:10\r\nEndFragment:9999\r\n" + body, "<b>m</b>"},
      {"a '<' line ends the header", "Version:0.9\r\n<html>\r\nStartFragment:0\r\nEndFragment:5\r\n", std::nullopt},
      {"later line unsets the field", "StartFragment:0\r\nEndFragment:5\r\nEndFragment:x\r\n" + body, "<b>m</b>"},
      {"invalid UTF-8 value is not a number",
       "StartFragment:0\r\nEndFragment:5\r\nEndFragment:5\xff\r\n" + body, "<b>m</b>"},
      {"invalid UTF-8 name ignores the line",
       with_offsets("StartFragment:SSSS\r\nEndFragment:EEEE\r\n\xff" "EndFragment:x\r\n<b>m</b>", "<b>", "</b>"),
       "<b>m"},
      {"start marker without end marker: StartHTML",
       with_offsets("StartHTML:SSSS\r\n<!--StartFragment-->x", "<!--"), "x"},
      {"markers inside the fragment are removed",
       with_offsets("StartFragment:SSSS\r\nEndFragment:EEEE\r\n<!--StartFragment--><u>y</u><!--EndFragment-->",
                    "<!--StartFragment-->"),
       "<u>y</u>"},
      {"blank fragment is absent", with_offsets("StartFragment:SSSS\r\nEndFragment:EEEE\r\n   ", "   "),
       std::nullopt},
      {"invalid UTF-8 replaced", with_offsets("StartHTML:SSSS\r\n<b>\xff</b>", "<b>"), "<b>\xef\xbf\xbd</b>"},
      {"data ends at the first NUL", with_offsets(std::string("StartHTML:SSSS\r\n<b>x</b>\0<i>y</i>", 34), "<b>"),
       "<b>x</b>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_cf_html_block(as_bytes(c.data)), c.out) << c.name << "\n" << c.data;
}

TEST(CfHtml, HeaderWindow) {
  // Only the first 4096 bytes are scanned, and a line that the window cuts is
  // read as cut: "EndHTML:4110" counts as 41 here.
  std::string data = "StartHTML:0016\r\n";
  while (data.size() + 9 <= 4086) data += "X-Pad:1\r\n";
  // The padding stops at 4084, as another 9 bytes would pass 4086. Two line feeds fill the gap, so
  // that the 10 bytes of "EndHTML:41" end exactly at 4096.
  data.append(4086 - data.size(), '\n');
  data += "EndHTML:4110\r\n<b>x</b>";
  // Long enough for 4110 to be a valid end as well, so a scan past the window would return a far
  // longer fragment.
  data.resize(4200, ' ');
  // Bytes 16 to 41 are 25 bytes: two padding lines of 9 and 7 bytes of a third.
  EXPECT_EQ(parse_cf_html_block(as_bytes(data)), "X-Pad:1\r\nX-Pad:1\r\nX-Pad:1");
}

TEST(CfHtml, BlockSizeLimit) {
  // The header line is 14 bytes long, so the offset points right behind it. Without EndHTML the
  // fragment runs to the end of the data, and the blanks that fill the block are trimmed away.
  std::string data = "StartHTML:14\r\n<b>x</b>";
  data.resize(kMaxCfHtmlBlock, ' ');
  EXPECT_EQ(parse_cf_html_block(as_bytes(data)), "<b>x</b>");
  // One byte over the limit refuses the whole block, although the extra byte is just a blank.
  data += ' ';
  EXPECT_EQ(parse_cf_html_block(as_bytes(data)), std::nullopt);
  EXPECT_EQ(parse_cf_html_block({}), std::nullopt);
}

TEST(CfHtml, ParseThroughReader) {
  std::size_t asked = 0;
  const auto got = parse_cf_html([&](std::size_t max) -> std::optional<Bytes> {
    asked = max;
    return block_of(build_cf_html("<b>clip</b>"));
  });
  EXPECT_EQ(got, "<b>clip</b>");
  // The reader must be told the limit, so that it can refuse a large block before copying it.
  EXPECT_EQ(asked, kMaxCfHtmlBlock);
  EXPECT_EQ(parse_cf_html([](std::size_t) -> std::optional<Bytes> { return std::nullopt; }), std::nullopt);
  // nullptr becomes an empty std::function, which counts as no HTML.
  EXPECT_EQ(parse_cf_html(nullptr), std::nullopt);
}

TEST(CfHtml, FindBytes) {
  EXPECT_EQ(find_bytes(as_bytes("abcabc"), as_bytes("ca")), 2u);
  EXPECT_EQ(find_bytes(as_bytes("abc"), as_bytes("abcd")), std::nullopt);
  EXPECT_EQ(find_bytes(as_bytes("abc"), as_bytes("x")), std::nullopt);
  EXPECT_EQ(find_bytes(as_bytes("abc"), as_bytes("")), 0u);
}

// Each row gives the input, the expected data and whether it is a link; the expected MIME type
// follows from the link flag. Only links lose their outer blanks.
TEST(ClipPayload, LinksTextAndLimits) {
  struct Case {
    std::string text;
    std::string data;
    bool link;
  } cases[] = {
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1", true},
      {"https://example.com more", "https://example.com more", false},
      {"HTTP://a", "HTTP://a", false},  // 8 bytes: too short
      {"HTTP://ab", "HTTP://ab", true},
      {"https://", "https://", false},
      {"https://x", "https://x", true},
      {"mailto:a@b.c", "mailto:a@b.c", false},
      {"https://a\xc2\xa0" "b", "https://a\xc2\xa0" "b", false},  // no-break space is white space
      {"\n plain text \n", "\n plain text \n", false},
  };
  for (const auto& c : cases) {
    const auto p = clip_payload_from_text(c.text, std::nullopt);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->data, c.data) << c.text;
    EXPECT_EQ(p->is_link, c.link) << c.text;
    EXPECT_EQ(p->mime, c.link ? "text/uri-list" : "text/plain;charset=utf-8") << c.text;
    EXPECT_FALSE(p->html);
  }

  // HTML cannot stand in for missing text.
  EXPECT_EQ(clip_payload_from_text("", "<b>x</b>").error(), ClipPayloadError::Empty);
  EXPECT_EQ(clip_payload_from_text(std::string(kMaxClipPayload + 1, 'a'), std::nullopt).error(),
            ClipPayloadError::TooLarge);
  // Text at the limit still goes; the HTML that no longer fits is dropped.
  auto full = clip_payload_from_text(std::string(kMaxClipPayload, 'a'), "<b>x</b>");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->html);
  // The HTML is 8 bytes long, so text and HTML together land exactly on the limit.
  auto fits = clip_payload_from_text(std::string(kMaxClipPayload - 8, 'a'), "<b>x</b>");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->html, "<b>x</b>");
  // HTML is sanitized; HTML with nothing of value is dropped.
  EXPECT_EQ(clip_payload_from_text("x", "<b onclick=1>x</b><script>1</script>")->html, "<b>x</b>");
  // A bare paragraph adds nothing to the plain text, so the payload goes without HTML.
  EXPECT_FALSE(clip_payload_from_text("x", "<p>plain</p>")->html);
}

}  // namespace
}  // namespace velkrin::companion
