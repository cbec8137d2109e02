/*
 * Feeds fixed inputs to sanitize_html and its helpers and compares the results exactly, then feeds
 * it active and oversized markup where just properties of the result are checked. In the table
 * tests and in those two groups, markup that comes out is read a second time by
 * sanitized_html_violation, which can catch an expected string that is itself outside the subset.
 * An absent result means that nothing worth more than plain text was left, so many inputs carry an
 * extra b element: it keeps the result present and lets a stripped element be seen beside it. Byte
 * and character limits are tried at the boundary and one past it. The tests share no state and can
 * run in any order.
 */
#include "companion/html/sanitize_html.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/process_probe.h"

namespace velkrin::companion {
namespace {

// One row of a table test; the name goes into the failure message, since all rows run inside one
// test.
struct Case {
  const char* name;
  // A string rather than a pointer, so that a row can hold a NUL byte by giving its length, as the
  // row with 10 bytes and a NUL between a and b does.
  std::string in;
  // nullopt expects no result at all, which is not the same as an expected empty string.
  std::optional<std::string> out;
};

// Runs the rows with EXPECT checks, so one failing row does not hide the later ones. A result that
// is present must also pass the independent reading, even when it equals the expected text.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = sanitize_html(c.in);
    EXPECT_EQ(got, c.out) << c.name << "\n input: " << c.in;
    if (got) {
      EXPECT_EQ(sanitized_html_violation(*got), std::nullopt) << c.name;
    }
  }
}

// Rows cover how end tags pair up and what is dropped with its content. An end tag closes
// everything opened above its match, so the div end tag also closes the b inside it, while an i
// end tag with no open i is ignored. Dropped elements are counted by depth: after two form start
// tags the first end tag leaves depth 1, so the bold word stays hidden until the second. A
// self-closing svg must not add to that depth, or the text after it would be lost.
TEST(SanitizeHtml, ElementsAndStructure) {
  run_cases({
      {"bold kept", "<b>bold</b>", "<b>bold</b>"},
      {"plain paragraph has no formatting", "<p>plain</p>", std::nullopt},
      {"script dropped with content", "<script>alert(1)</script><b>x</b>", "<b>x</b>"},
      {"capital STYLE dropped", "<STYLE>b{}</STYLE><b>x</b>", "<b>x</b>"},
      {"outer end tag closes inner", "<div><b>x</div>", "<div><b>x</b></div>"},
      {"unclosed closed at end", "<b>x", "<b>x</b>"},
      {"stray end tag dropped", "<b>x</i>y</b>", "<b>xy</b>"},
      {"unknown namespaced tag unwrapped", "<b>a<o:p>b</o:p></b>", "<b>ab</b>"},
      {"head and title dropped until body", "<head><title>T</title></head><body><b>x</b></body>", "<b>x</b>"},
      {"head dropped without its end tag", "<head><meta charset=utf-8><body><b>x</b>", "<b>x</b>"},
      {"img gives alt text", "<b>1</b><img src=x alt='a < b'>", "<b>1</b>a &lt; b"},
      {"text ampersand escaped, reference kept", "<b>a & b &copy; &#169; &#xA9; &c;</b>",
       "<b>a &amp; b &copy; &#169; &#xA9; &amp;c;</b>"},
      {"stray less-than is text", "<b>1 < 2 </ 3 <3 </></b>", "<b>1 &lt; 2 &lt;/ 3 &lt;3 &lt;/&gt;</b>"},
      {"comments and declarations vanish", "<!DOCTYPE html><?xml x?><!-- <b>c</b> --><i>x</i>", "<i>x</i>"},
      {"unterminated comment swallows the rest", "<i>x</i><!-- <b>y</b>", "<i>x</i>"},
      {"unterminated tag ends the pass", "<i>x</i><b class=y", "<i>x</i>"},
      {"unterminated quote ends the pass", "<i>x</i><b title='y>z</b>", "<i>x</i>"},
      {"void elements never pushed", "<b>a<br>b<hr/>c</b>", "<b>a<br>b<hr>c</b>"},
      {"font end tag closes span", "<font color=red>x</font>y", "<span style=\"color: red\">x</span>y"},
      {"white space trimmed", "  \n<b>x</b>\t ", "<b>x</b>"},
      {"only white space is absent", " <b></b> ", "<b></b>"},
      {"nested dropped element counts depth", "<form><form></form><b>hidden</b></form><b>x</b>", "<b>x</b>"},
      {"self-closing svg is ignored, open svg dropped", "<svg/><b>x</b><svg><b>y</b></svg>", "<b>x</b>"},
      {"self-closing svg inside svg does not nest", "<svg><svg/></svg><b>x</b>", "<b>x</b>"},
      {"dropped void element keeps what follows", "<input value=1><b>x</b>", "<b>x</b>"},
      {"NUL dropped from text", std::string("<b>a\0b</b>", 10), "<b>ab</b>"},
  });
}

// Rows show that values are decoded and trimmed before they are judged and escaped again when
// written: an href of j and a given as numeric references is still refused as a script address,
// and & in a kept address comes out as a reference. Numbers are written when they are in range and
// differ from the default: colspan 3 and rowspan 100 stay, 1 and 500 go; start 99999 stays, 1 and
// 100000 go. With duplicate attributes the first wins, so a later href cannot replace an accepted
// one.
TEST(SanitizeHtml, AttributesStylesAndLinks) {
  run_cases({
      {"font colour becomes a style", "<font color=red>x</font>", "<span style=\"color: red\">x</span>"},
      {"font colour with ; refused", "<b><font color='red;x'>x</font></b>", "<b><span>x</span></b>"},
      {"font colour with : refused", "<b><font color='a:b'>x</font></b>", "<b><span>x</span></b>"},
      {"javascript href dropped", "<a href='javascript:alert(1)'>x</a><b>b</b>", "<a>x</a><b>b</b>"},
      {"relative href dropped", "<a href='/x'>x</a><b>b</b>", "<a>x</a><b>b</b>"},
      {"missing href", "<a>x</a><b>b</b>", "<a>x</a><b>b</b>"},
      {"capital scheme passes", "<a href=' HTTPS://example.com/?a=1&b=2 '>x</a>",
       "<a href=\"HTTPS://example.com/?a=1&amp;b=2\" rel=\"noopener noreferrer\" target=\"_blank\">x</a>"},
      {"mailto and tel", "<a href=mailto:a@b.c>m</a><a href=tel:+1>t</a>",
       "<a href=\"mailto:a@b.c\" rel=\"noopener noreferrer\" target=\"_blank\">m</a>"
       "<a href=\"tel:+1\" rel=\"noopener noreferrer\" target=\"_blank\">t</a>"},
      {"numeric references hide javascript", "<a href='&#106;&#x61;vascript:alert(1)'>x</a><b>b</b>",
       "<a>x</a><b>b</b>"},
      {"colspan 1 not written", "<table><tr><td colspan=1>x</td></tr></table>",
       "<table><tr><td>x</td></tr></table>"},
      {"colspan +3", "<table><tr><td colspan=+3>x</td></tr></table>",
       "<table><tr><td colspan=\"3\">x</td></tr></table>"},
      {"colspan 500 not written", "<table><tr><td colspan=500 rowspan=' 100 '>x</td></tr></table>",
       "<table><tr><td rowspan=\"100\">x</td></tr></table>"},
      {"ol start", "<ol start=99999><li>a</li></ol><ol start=100000></ol><ol start=1></ol>",
       "<ol start=\"99999\"><li>a</li></ol><ol></ol><ol></ol>"},
      {"style filter keeps the harmless", "<span style='color:red !important; position:absolute; background:url(x)'>x</span>",
       "<span style=\"color: red\">x</span>"},
      {"style later value replaces in place", "<span style='color:red;font-weight:bold;COLOR:blue'>x</span>",
       "<span style=\"color: blue; font-weight: bold\">x</span>"},
      {"quotes in style value escaped", "<span style='font-family:\"Calibri\",sans-serif'>x</span>",
       "<span style=\"font-family: &quot;Calibri&quot;,sans-serif\">x</span>"},
      {"duplicate attribute keeps the first", "<a href=https://a href=javascript:x>x</a>",
       "<a href=\"https://a\" rel=\"noopener noreferrer\" target=\"_blank\">x</a>"},
      {"event attributes vanish", "<b onclick=alert(1) onmouseover='x' style='color:red'>x</b>",
       "<b style=\"color: red\">x</b>"},
  });
}

// Follows rules from a style element into the style attributes of matching elements, with
// selectors mixed in that must give nothing.
TEST(SanitizeHtml, OfficeClassStylesAreFolded) {
  // The comment markers around the rules and the CSS comment inside must not stop collection. The
  // blocks after span.Big are all of kinds that are skipped; if one were misread as a plain p
  // rule, green or blue would show up in the paragraphs.
  const std::string office =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head><meta charset=utf-8>"
      "<style><!--\n"
      "/* Style Definitions */\n"
      "p.MsoNormal, li.MsoNormal {margin:0cm; font-weight:bold; font-family:\"Calibri\",sans-serif;}\n"
      ".Red {color:red}\n"
      "span.Big {font-size:20pt}\n"
      "@media print { p.MsoNormal {color:green} }\n"
      "@page WordSection1 {size:612.0pt 792.0pt;}\n"
      "div p {color:blue}\n"
      "p:hover {color:blue}\n"
      "* {color:blue}\n"
      "--></style></head><body lang=EN-US>"
      "<p class=MsoNormal>One<o:p></o:p></p>"
      "<p class='Red MsoNormal' style='font-weight:normal'>Two</p>"
      "<span class=Big>three</span><span class=big>four</span>"
      "</body></html>";
  // The second paragraph shows the merge order. Rules apply in style sheet order, not in the order
  // of the class names: p.MsoNormal gives bold and the font, then .Red appends the colour. The
  // element's own style comes last and replaces bold by normal in place, so font-weight stays
  // first. Class names compare with case, so big does not match Big.
  EXPECT_EQ(sanitize_html(office),
            "<p style=\"font-weight: bold; font-family: &quot;Calibri&quot;,sans-serif\">One</p>"
            "<p style=\"font-weight: normal; font-family: &quot;Calibri&quot;,sans-serif; color: red\">Two</p>"
            "<span style=\"font-size: 20pt\">three</span><span>four</span>");
  // A lone styled paragraph is worth keeping because a style was written.
  EXPECT_EQ(sanitize_html("<style>p.MsoNormal{font-weight:bold}</style><p class=MsoNormal>x</p>"),
            "<p style=\"font-weight: bold\">x</p>");
  // The p rule sits inside the braces of the media block. Skipping just up to the first closing
  // brace, or reading the inner rule as a top-level one, would make the paragraph bold and the
  // result present.
  EXPECT_EQ(sanitize_html("<style>@media print { p {font-weight:bold} }</style><p>x</p>"), std::nullopt);
  // A descendant selector must be refused whole, not cut down to its last part, which would style
  // every p.
  EXPECT_EQ(sanitize_html("<style>div p {font-weight:bold}</style><p>x</p>"), std::nullopt);
}

// Each limit on style text is met exactly and then passed by one, to pin down which side of the
// comparison is allowed.
TEST(SanitizeHtml, StyleRuleLimits) {
  // 256 rules are collected, the 257th and the rest of that element are not.
  std::string css;
  // Classes c0 to c255 fill the rule list to kMaxStyleRules, so the p rule added next is number
  // 257.
  for (int i = 0; i < 256; ++i) css += ".c" + std::to_string(i) + "{color:red}";
  css += "p{font-weight:bold}";
  // Class c255 is the last rule that fits. The output has the colour but no bold, which proves
  // both that rule 256 is kept and that the p rule is not.
  EXPECT_EQ(sanitize_html("<style>" + css + "</style><p class=c255>x</p>"), "<p style=\"color: red\">x</p>");
  // Without a class just the dropped p rule could match, so the paragraph stays plain and the
  // result is absent.
  EXPECT_EQ(sanitize_html("<style>" + css + "</style><p>x</p>"), std::nullopt);
  // A second style element adds nothing once the limit is reached.
  EXPECT_EQ(sanitize_html("<style>" + css + "</style><style>p{font-weight:bold}</style><p>x</p>"), std::nullopt);

  // Style element text above 200,000 characters is ignored whole.
  const std::string rule = "p{font-weight:bold}";
  // The rule has 19 characters, so 199,981 blanks bring the text to exactly 200,000.
  std::string big = rule + std::string(200'000 - rule.size(), ' ');
  // At the limit the text is still read and the padding changes nothing.
  EXPECT_EQ(sanitize_html("<style>" + big + "</style><p>x</p>"), "<p style=\"font-weight: bold\">x</p>");
  // The extra blank comes after the rule, yet the rule is lost too: text that is too long is not
  // cut to size and read in part.
  EXPECT_EQ(sanitize_html("<style>" + big + " </style><p>x</p>"), std::nullopt);

  // One style text above 4096 bytes yields nothing.
  std::string style = "color:red;" + std::string(4096 - 10, ' ');
  // The 10 bytes of the declaration plus 4086 blanks make 4096. The blank remainder after the
  // semicolon must not count as a second declaration.
  EXPECT_EQ(filter_css(style).size(), 1u);
  EXPECT_TRUE(filter_css(style + " ").empty());
  // A value of 200 characters passes (counted in characters, not bytes), 201 does not.
  std::string v200;
  // Each of these characters takes two bytes, so the value is 400 bytes but 200 characters long; a
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 200; ++i) v200 += "\xc3\xa9";  // é
  EXPECT_EQ(filter_css("font-family:" + v200).size(), 1u);
  // One more ASCII letter makes 201 characters, and the declaration is dropped rather than
  // shortened.
  EXPECT_TRUE(filter_css("font-family:" + v200 + "x").empty());
}

// Calls the shared value check directly, without the trimming that its callers do first, so values
// with blanks at an end can reach it.
TEST(SanitizeHtml, CssValueChecks) {
  // The rows come in near pairs. Letter case, blanks or a no-break space before the bracket do not
  // get url past the check, while curly passes because url counts just with a bracket after it.
  // The backslash and the comment opener are refused outright, since CSS would otherwise join the
  // pieces around them into a forbidden word: an escaped 65 is the letter e.
  struct V {
    const char* value;
    bool ok;
  } values[] = {
      {"red", true},
      {"rgb(1, 2, 3)", true},
      {"expression(alert(1))", false},
      {"EXPRESSION(alert(1))", false},
      {"javascript:alert(1)", false},
      {"@import 'x'", false},
      {"behavior", false},
      {"-moz-binding:x", false},
      {"\\65xpression(1)", false},
      {"a<b", false},
      {"url(x)", false},
      {"URL  (x)", false},
      {"url\xc2\xa0(x)", false},
      {"curly", true},
      {"expr/**/ession(alert(1))", false},
      {"red\x01", false},
      {"red\xc2\x85", false},
      {"", false},
      // Written as found, white space at an end would break the written
      // style's grammar; every path trims before this check.
      {" red", false},
      {"red ", false},
      {"red\xc2\xa0", false},
  };
  for (const auto& v : values) EXPECT_EQ(css_value_allowed(v.value), v.ok) << v.value;
}

// The font element has its own list of permitted characters, so these tests make sure that passing
// it does not bypass css_value_allowed.
TEST(SanitizeHtml, FontColourGoesThroughCssChecks) {
  // Every character of these is on the colour attribute's own list.
  for (const char* color : {"expression(alert(1))", "url(a.b)", "Expression(1)"}) {
    // The surrounding b keeps the result present, so the test can see the span written without any
    // style instead of just an absent result.
    EXPECT_EQ(sanitize_html(std::string("<b><font color='") + color + "'>x</font></b>"),
              "<b><span>x</span></b>")
        << color;
  }
  // Commas and inner blanks are legal in a colour and must survive unchanged.
  EXPECT_EQ(sanitize_html("<font color='rgb(1, 2, 3)'>x</font>"), "<span style=\"color: rgb(1, 2, 3)\">x</span>");
  // This value has 41 characters, well under kMaxCssValueChars, so the refusal comes from a
  // tighter limit on the attribute. The bare span that remains has no formatting value, hence no
  // result.
  EXPECT_EQ(sanitize_html("<font color='#" + std::string(40, 'a') + "'>x</font>"), std::nullopt);
}

// Covers the attribute, the style attribute and the style sheet rule. A colour of blanks alone is
// empty once trimmed and is refused, leaving a bare span.
TEST(SanitizeHtml, ColourIsTrimmedWhicheverPathItTakes) {
  // Hides the outer Case inside this test. Its out is a plain pointer because every row expects a
  // result, so the comparison below wraps it in an optional.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<font color=\"red \">x</font>", "<span style=\"color: red\">x</span>"},
      {"<font color=\" red\">x</font>", "<span style=\"color: red\">x</span>"},
      {"<font color=\"  rgb(1, 2, 3)  \">x</font>", "<span style=\"color: rgb(1, 2, 3)\">x</span>"},
      {"<b><font color=\"   \">x</font></b>", "<b><span>x</span></b>"},
      {"<span style=\"color: red \">x</span>", "<span style=\"color: red\">x</span>"},
      {"<style>b { color:  red  }</style><b>x</b>", "<b style=\"color: red\">x</b>"},
      // The attribute colour replaces the style's, trimmed as well.
      {"<font style=\"color:blue\" color=\"red \">x</font>", "<span style=\"color: red\">x</span>"},
  };
  for (const auto& c : cases) {
    const auto got = sanitize_html(c.in);
    EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.in;
    // The second reading matters here because filter_css must keep the written declaration as it
    // stands, and a blank left at an end would break that.
    if (got) {
      EXPECT_EQ(sanitized_html_violation(*got), std::nullopt) << c.in;
    }
  }
}

// Link addresses are judged after this decoding, so it has to agree with what a browser would make
// of the same text. Without a semicolon, amp, lt, gt and quot decode unless a letter, digit or
// equals sign follows: quot before an exclamation mark does, gt before an equals sign does not.
// Numeric references take up to 8 digits, so 106 with five leading zeros gives j and with six
// stays as text. Zero, surrogates and values above 10FFFF become the replacement character; the
// row of eight Fs also shows that a large value does not wrap round.
TEST(SanitizeHtml, AttributeValueDecoding) {
  struct D {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&nbsp;", "\xc2\xa0"},
      {"java&colon;x&Tab;&NewLine;", "java:x\t\n"},
      {"&TAB;", "&TAB;"},  // names are case-sensitive
      {"&amp", "&"},
      {"&ampx", "&ampx"},
      {"&lt1", "&lt1"},
      {"&gt=", "&gt="},
      {"&quot!", "\"!"},
      {"&apos", "&apos"},  // only four names work without ";"
      {"&#106;", "j"},
      {"&#106", "j"},
      {"&#x6A;", "j"},
      {"&#X6a", "j"},
      {"&#00000106;", "j"},
      {"&#000000106;", "&#000000106;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#0;", "\xef\xbf\xbd"},
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#x110000;", "\xef\xbf\xbd"},
      {"&#xFFFFFFFF;", "\xef\xbf\xbd"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&unknown;", "&unknown;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_attribute_value(c.in), c.out) << c.in;
}

// Exercises the small functions directly, at limits that whole documents would reach less plainly.
TEST(SanitizeHtml, Helpers) {
  std::string out;
  // A text reference keeps its & by shape alone, without a look at whether the name exists. Names
  // need at least two characters and at most 32, decimal numbers have at most 7 digits and
  // hexadecimal ones at most 6, and a number without digits is no reference.
  escape_text(out, "&a; &a1; &#1234567; &#12345678; &#x10FFFF; &#x1234567; &#x; &" + std::string(32, 'a') + "; &" +
                       std::string(33, 'a') + ";");
  EXPECT_EQ(out, "&amp;a; &a1; &#1234567; &amp;#12345678; &#x10FFFF; &amp;#x1234567; &amp;#x; &" +
                     std::string(32, 'a') + "; &amp;" + std::string(33, 'a') + ";");
  // Both writers append to the string they are given, so the earlier text has to go first.
  out.clear();
  // The length of 12 is given so that the NUL before f is part of the value; it must vanish. The
  // single quote may stay, since the value is written between double quotes.
  write_attribute(out, "title", std::string("a\"b&c<d>e\0f'", 12));
  EXPECT_EQ(out, " title=\"a&quot;b&amp;c&lt;d&gt;ef'\"");
  // Runs of separators give no empty parts, and the case of B is kept because class names compare
  // with case.
  EXPECT_EQ(split_classes("\ta  B\f\r\nc "), (std::vector<std::string_view>{"a", "B", "c"}));
  // The name ends at the blank, and the returned length of 6 counts the characters read from the
  // input.
  EXPECT_EQ(parse_tag_name("O:P-x9 y"), (std::pair<std::string, std::size_t>{"o:p-x9", 6}));
  std::vector<CssDeclaration> list;
  set_css_declaration(list, "color", "red");
  set_css_declaration(list, "width", "1px");
  // The second colour must take the first slot instead of moving behind width, because the order
  // of the list is the order in which styles are written.
  set_css_declaration(list, "color", "blue");
  EXPECT_EQ(list, (std::vector<CssDeclaration>{{"color", "blue"}, {"width", "1px"}}));
}

// kMaxOpenElements bounds how deep the output nests; elements past it lose their tags but not
// their text.
TEST(SanitizeHtml, OpenElementLimit) {
  // 70 nested divs around a bold word: the outer 60 are written, the inner 10
  // and the bold are unwrapped, and their end tags close written divs from the top.
  std::string in = "<div style='color:red'>";
  // Starts at 1 because the styled div already counts as the first of the 70. Its style is what
  // gives the result formatting value.
  for (int i = 1; i < 70; ++i) in += "<div>";
  in += "<b>x</b>";
  // The first 60 end tags close the written divs, and the last 10 find nothing open and are
  // dropped.
  for (int i = 0; i < 70; ++i) in += "</div>";
  std::string want = "<div style=\"color: red\">";
  for (int i = 1; i < 60; ++i) want += "<div>";
  // No b tags surround x: at depth 60 the b is unwrapped like the ten divs before it.
  want += "x";
  for (int i = 0; i < 60; ++i) want += "</div>";
  EXPECT_EQ(sanitize_html(in), want);
  // Without anything of formatting value written, the result is absent.
  EXPECT_EQ(sanitize_html(in.substr(in.find('>') + 1)), std::nullopt);
  // Elements left open are closed at the end.
  std::string open;
  // No end tags follow, so the 60 that are expected must come from the closing step at the end of
  // the input, none of them for the ten unwrapped elements.
  for (int i = 0; i < 70; ++i) open += "<i>";
  std::string want_open;
  for (int i = 0; i < 60; ++i) want_open += "<i>";
  want_open += "x";
  for (int i = 0; i < 60; ++i) want_open += "</i>";
  EXPECT_EQ(sanitize_html(open + "x"), want_open);
}

// The input limit counts raw bytes, the output limit counts bytes after trimming and escaping. In
// the last case 98,304 less-than signs grow to 4 bytes each, which is 393,216 before the b tags
// add 7 more.
TEST(SanitizeHtml, InputAndOutputSizeLimits) {
  const std::string body = "<b>x</b>";
  // Blanks pad the input to exactly 1,572,864 bytes and are trimmed from the output, so the result
  // stays short and just the input limit is tested.
  std::string exact = body + std::string(kMaxHtmlInput - body.size(), ' ');
  EXPECT_EQ(sanitize_html(exact), "<b>x</b>");
  // The extra byte is a blank that trimming would remove, yet it counts, since the input is
  // measured as it arrives.
  EXPECT_EQ(sanitize_html(exact + " "), std::nullopt);
  EXPECT_EQ(sanitize_html(""), std::nullopt);

  // Output of exactly 393,216 bytes after trimming is returned; one more is not.
  const std::string open = "<b>", close = "</b>";
  // The two tags take 7 bytes, leaving 393,209 for the text.
  const std::string fill(kMaxHtmlOutput - open.size() - close.size(), 'a');
  // The six blanks around the element would push the size over the limit if it were measured
  // before trimming.
  EXPECT_EQ(sanitize_html("   " + open + fill + close + "   ")->size(), kMaxHtmlOutput);
  EXPECT_EQ(sanitize_html(open + fill + "a" + close), std::nullopt);
  // Escaping grows the text past the limit.
  EXPECT_EQ(sanitize_html("<b>" + std::string(kMaxHtmlOutput / 4, '<') + "</b>"), std::nullopt);
}

TEST(SanitizeHtml, InvalidUtf8IsReplaced) {
  // The byte ff and the lead byte c3 each give one replacement character. The bracket after c3 is
  // no continuation byte and must not be swallowed with it.
  EXPECT_EQ(sanitize_html("<b>a\xff\xc3(b</b>"), "<b>a\xef\xbf\xbd\xef\xbf\xbd(b</b>");
}

// Known cross-site-scripting vectors; none may leave anything active behind.
TEST(SanitizeHtml, CrossSiteScriptingVectors) {
  // Expected outputs are not listed, because many forms of result are acceptable here; the loop
  // below checks what must not be in them. The inputs range from script containers and event
  // attributes to disguised link schemes, style values, and comments or declarations that wrap a
  // script.
  const char* vectors[] = {
      "<script>alert(1)</script>",
      "<SCRIPT SRC=//x.js></SCRIPT>",
      "<scr<script>ipt>alert(1)</script>",
      "<<script>script>alert(1)<</script>/script>",
      "<script>document.write('</scr'+'ipt>')</script>",
      "<script\x0c>alert(1)</script\x0c>",
      "<script/xss src=x></script>",
      "<img src=x onerror=alert(1)>",
      "<img src=\"x\" alt=\"\" onerror=\"alert(1)\">",
      "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\">",
      "<b onclick=alert(1)>x</b>",
      "<b/onclick=alert(1)>x</b>",
      "<b\tonmouseover\t=\talert(1)>x</b>",
      "<body onload=alert(1)><b>x</b>",
      "<svg onload=alert(1)><b>x</b>",
      "<svg><script>alert(1)</script></svg><b>x</b>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></math>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<textarea><script>alert(1)</script></textarea><b>x</b>",
      "<title><script>alert(1)</script></title><b>x</b>",
      "<iframe src=javascript:alert(1)></iframe>",
      "<iframe srcdoc='<script>alert(1)</script>'></iframe>",
      "<object data=javascript:alert(1)></object>",
      "<embed src=javascript:alert(1)>",
      "<form action=javascript:alert(1)><button>x</button></form>",
      "<button formaction=javascript:alert(1)>x</button>",
      "<input onfocus=alert(1) autofocus>",
      "<meta http-equiv=refresh content='0;url=javascript:alert(1)'>",
      "<link rel=stylesheet href=javascript:alert(1)>",
      "<base href=javascript:alert(1)//>",
      "<a href=javascript:alert(1)>x</a>",
      "<a href=JaVaScRiPt:alert(1)>x</a>",
      "<a href=' javascript:alert(1)'>x</a>",
      "<a href='java\tscript:alert(1)'>x</a>",
      "<a href='java&#x09;script:alert(1)'>x</a>",
      "<a href='java&Tab;script:alert(1)'>x</a>",
      "<a href='jav&#x0A;ascript:alert(1)'>x</a>",
      "<a href='&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;alert(1)'>x</a>",
      "<a href='&#0000106&#0000097&#0000118&#0000097script:alert(1)'>x</a>",
      "<a href='javascript&colon;alert(1)'>x</a>",
      "<a href='vbscript:msgbox(1)'>x</a>",
      "<a href='data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg=='>x</a>",
      "<a href='DATA:text/html,<script>alert(1)</script>'>x</a>",
      "<a href='http&#x0;://x'>x</a>",
      "<a href='https://x\xc2\x85'>x</a>",
      "<a href=\"https://x\" onclick=\"alert(1)\">x</a>",
      "<a href='https://x\"onmouseover=alert(1)//'>x</a>",
      "<div style=\"background:url(javascript:alert(1))\">x</div>",
      "<div style=\"background-color:url(javascript:alert(1))\">x</div>",
      "<div style=\"width:expression(alert(1))\">x</div>",
      "<div style=\"width:expr/*XSS*/ession(alert(1))\">x</div>",
      "<div style=\"width:&#101;xpression(alert(1))\">x</div>",
      "<div style=\"width:exp&#x72;ession(alert(1))\">x</div>",
      "<div style=\"color:\\65xpression(alert(1))\">x</div>",
      "<div style=\"behavior:url(x.htc)\">x</div>",
      "<div style=\"color:red;behavior:url(x.htc)\">x</div>",
      "<div style=\"-moz-binding:url(x.xml#xss)\">x</div>",
      "<div style=\"color:red;background-image:url(x)\">x</div>",
      "<div style=\"color:red&#59;background:url(x)\">x</div>",
      "<div style=\"color:u&#114;l(x)\">x</div>",
      "<div style=\"color:ur&#x6C;&#x20;(x)\">x</div>",
      "<div style=\"color:red\\;background:url(x)\">x</div>",
      "<div style=\"color:&lt;/style&gt;&lt;script&gt;\">x</div>",
      "<style>@import 'javascript:alert(1)';</style><b>x</b>",
      "<style>b{background:url(javascript:alert(1))}</style><b>x</b>",
      "<style>b{width:expression(alert(1))}</style><b>x</b>",
      "<style>b{width:expr/**/ession(alert(1))}</style><b>x</b>",
      "<style>b{color:red;x:y}</style><style>.a{color:\\65xpression(1)}</style><b class=a>x</b>",
      "<style>b{font-family:'</style><script>alert(1)</script>'}</style><b>x</b>",
      "<font color='expression(alert(1))'>x</font>",
      "<font color=\"url(javascript:1)\">x</font>",
      "<font color='red' style='width:expression(1)' face='x'>x</font>",
      "<!--<script>alert(1)</script>--><b>x</b>",
      "<!--[if IE]><script>alert(1)</script><![endif]--><b>x</b>",
      "<![CDATA[<script>alert(1)</script>]]><b>x</b>",
      "<?php echo '<script>alert(1)</script>' ?><b>x</b>",
      "<template><script>alert(1)</script></template><b>x</b>",
      "<xmp><script>alert(1)</script></xmp><b>x</b>",
      "<plaintext><script>alert(1)</script>",
      "<table background=javascript:alert(1)><tr><td background=x>x</td></tr></table>",
      "<td colspan='2\" onclick=\"alert(1)'>x</td>",
      "<ol start='2 onclick=alert(1)'><li>x</li></ol>",
      "<b>&lt;script&gt;alert(1)&lt;/script&gt;</b>",
      "<b>\"'><script>alert(1)</script></b>",
      "<b title='><script>alert(1)</script>'>x</b>",
      "<b><![endif]><script>alert(1)</script></b>",
      "<a href='https://x' style='color:red' target=_self rel=opener>x</a>",
      "<b style='color:red' style='width:expression(1)'>x</b>",
      "<isindex action=javascript:alert(1) type=image>",
      "<details open ontoggle=alert(1)><b>x</b></details>",
      "<video><source onerror=alert(1)></video><b>x</b>",
      "<marquee onstart=alert(1)><b>x</b></marquee>",
      "<portal src=https://x></portal><slot></slot><dialog open><b>x</b></dialog>",
  };
  // Searched for in lower case within tags. The entry for background ends in an equals sign, so it
  // finds the attribute and not a CSS property name.
  const char* forbidden_in_tags[] = {"script", "on", "javascript", "vbscript", "data:", "expression", "url",
                                     "behavior", "binding", "import", "srcdoc", "background=", "src"};
  for (const char* v : vectors) {
    const auto got = sanitize_html(v);
    // An absent result is a pass: nothing was written that could be active.
    if (!got) continue;
    // Ends the whole test on a violation, since the scan for tags below relies on well-formed
    // output.
    ASSERT_EQ(sanitized_html_violation(*got), std::nullopt) << v << "\n -> " << *got;
    // Outside text content, nothing of the vector may remain.
    std::string tags;
    bool in_tag = false;
    // Collects each tag from its opening to its closing bracket, both included. The flag is set
    // before the append and cleared after it for that reason. Words such as script in visible text
    // are left out, as they do no harm there. This works because angle brackets in text and
    // attribute values are written as references.
    for (char c : *got) {
      if (c == '<') in_tag = true;
      // The cast to unsigned char is required: tolower has undefined behaviour for negative
      // values, which bytes of non-ASCII text can be where char is signed.
      if (in_tag) tags += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c == '>') in_tag = false;
    }
    for (const char* f : forbidden_in_tags) {
      // "on" only as an attribute name.
      const std::string needle = std::string(f) == "on" ? " on" : f;
      // The leading blank in the needle for on keeps it from matching inside names such as
      // font-weight.
      EXPECT_EQ(tags.find(needle), std::string::npos) << v << "\n -> " << *got;
    }
  }
}

// Hostile shapes: deep nesting, huge attributes, broken tags. Each must
// finish quickly, within its limits, and write only the safe subset.
void expect_bounded(const std::string& in) {
  // CPU time of this thread, so a loaded machine does not fail the bound.
  const auto cpu_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::testing::thread_cpu_time()).count();
  };
  const auto t0 = cpu_ms();
  const auto out = sanitize_html(in);
  // Read before the checks below, so their time is not counted. The message shows the first 60
  // characters because inputs can be 1.5 MiB long.
  EXPECT_LT(cpu_ms() - t0, 5000) << in.substr(0, 60);
  if (out) {
    EXPECT_LE(out->size(), kMaxHtmlOutput);
    EXPECT_EQ(sanitized_html_violation(*out), std::nullopt) << in.substr(0, 60);
  }
}

// `unit` repeated to fill `room` bytes.
std::string repeat(std::string_view unit, std::size_t room = kMaxHtmlInput) {
  // Adds whole units while they fit, so the result can end short of room: five-byte div tags give
  // 314,572 copies and 1,572,860 bytes. The unit must not be empty, or the loop would never end.
  std::string s;
  s.reserve(room);
  while (s.size() + unit.size() <= room) s += unit;
  // The default room keeps the text within kMaxHtmlInput. One byte more and sanitize_html would
  // return at once without doing the work that is being timed.
  return s;
}

// Repeats openers that are never closed, stray end tags and lone brackets. Such input is slow if
// each opener starts a new search through the rest of the text, as the cost then grows with the
// square of the length.
TEST(SanitizeHtmlHostile, NestingAndBrokenTags) {
  for (std::string_view unit : {"<div>", "<b><i>", "</b>", "<svg>", "<head>", "<!--", "<b></b>", "<", ">",
                                "</script", "<script>", "&amp;"})
    expect_bounded(repeat(unit));
  // Plain text with no tag at all, to cover one run as long as the limit allows.
  expect_bounded(std::string(kMaxHtmlInput, 'a'));
}

TEST(SanitizeHtmlHostile, AttributesAndLinks) {
  expect_bounded(repeat("<b x>"));
  expect_bounded(repeat("<a href=https://x>"));
  // The 4 bytes held back are for the tag's start and its closing bracket. That leaves room for
  // 393,215 attributes of one name, far past kMaxAttributesPerTag.
  expect_bounded("<b " + repeat("a=1 ", kMaxHtmlInput - 4) + ">");
  expect_bounded("<b title='" + std::string(kMaxHtmlInput - 20, 'x') + "'>x</b>");
  // A single class attribute with several hundred thousand names, which must be split and looked
  // up without slowing down out of proportion.
  expect_bounded("<b class='" + repeat("c ", kMaxHtmlInput - 20) + "'>x</b>");
  // The value is far above kMaxStyleTextBytes, so the semicolons should not be worked through one
  // by one.
  expect_bounded("<b style='" + std::string(kMaxHtmlInput - 20, ';') + "'>x</b>");
}

TEST(SanitizeHtmlHostile, StyleRules) {
  // About 58,000 style elements repeat one rule; after 256 of them the list is full and the rest
  // must cost little.
  expect_bounded(repeat("<style>b{color:red}</style>"));
  // 256 rules that all apply, on as many elements as fit; the merged styles
  // run into the output limit early.
  std::string css;
  // Both selectors match every b of class c, and the widths differ from block to block, so each
  // merge has real replacements to do.
  for (int i = 0; i < 256; ++i)
    css += "b.c,.c{color:red;font-weight:bold;font-style:italic;width:" + std::to_string(i) + "px}";
  const std::string styled = "<style>" + css + "</style>";
  // The room is reduced by the length of the style element, so that the whole input stays within
  // the limit and is really processed.
  expect_bounded(styled + repeat("<b class=c>x</b>", kMaxHtmlInput - styled.size()));
  // The same load with empty elements, where the output consists of tags and styles alone.
  expect_bounded(styled + repeat("<b class=c></b>", kMaxHtmlInput - styled.size()));
}

}  // namespace
}  // namespace velkrin::companion
