/*
 * Reduces HTML to fixed lists of elements, attributes and CSS properties, and checks markup
 * against the same lists. sanitize_html runs the tokenizer sanitize_html_core twice over one
 * input: the first pass gathers style rules, so a style block also applies to elements before it,
 * and the second writes into an Output. Start tags go from parse_start_tag, which decodes
 * attribute values, to write_element, which merges CSS and escapes again. Output::set_rules must
 * run between the passes. sanitized_html_violation expects the writer's exact spelling, so a
 * change to the writer's format or limits needs the same change there.
 */
#include "companion/html/sanitize_html.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

using namespace std::string_view_literals;

// Their bodies are skipped as plain characters up to the matching end tag, so something that looks
// like a tag inside a script is not read as one.
constexpr std::array kRawTextElements = {"script"sv, "style"sv,   "textarea"sv, "title"sv,    "iframe"sv,
                                         "noscript"sv, "xmp"sv,   "noembed"sv,  "noframes"sv, "plaintext"sv};

// Removed together with their content, unlike unknown elements, which lose just the tag.
constexpr std::array kDroppedElements = {
    "script"sv, "style"sv,  "template"sv, "iframe"sv, "frame"sv,  "frameset"sv, "object"sv, "embed"sv,
    "applet"sv, "link"sv,   "meta"sv,     "base"sv,   "head"sv,   "title"sv,    "noscript"sv, "form"sv,
    "input"sv,  "button"sv, "select"sv,   "option"sv, "textarea"sv, "svg"sv,    "math"sv,   "canvas"sv,
    "audio"sv,  "video"sv,  "source"sv,   "track"sv,  "picture"sv, "map"sv,     "area"sv,   "dialog"sv,
    "slot"sv,   "portal"sv, "xmp"sv,      "noembed"sv, "noframes"sv, "plaintext"sv};

// These have no end tag. Were one of them to open a dropped region, nothing would close it and the
// rest of the document would vanish.
constexpr std::array kDroppedVoidElements = {"link"sv,  "meta"sv,   "base"sv, "input"sv, "embed"sv,
                                             "source"sv, "track"sv, "area"sv, "frame"sv};

constexpr std::array kAllowedElements = {
    // block
    "p"sv, "div"sv, "h1"sv, "h2"sv, "h3"sv, "h4"sv, "h5"sv, "h6"sv, "ul"sv, "ol"sv, "li"sv, "blockquote"sv, "pre"sv,
    "table"sv, "thead"sv, "tbody"sv, "tfoot"sv, "tr"sv, "td"sv, "th"sv, "hr"sv, "br"sv,
    // inline
    "span"sv, "b"sv, "strong"sv, "i"sv, "em"sv, "u"sv, "s"sv, "strike"sv, "del"sv, "ins"sv, "sub"sv, "sup"sv,
    "code"sv, "kbd"sv, "mark"sv, "small"sv, "a"sv, "font"sv, "caption"sv, "colgroup"sv, "col"sv};

// Writing one of these makes the result count as formatted. p, div, span or li alone do not, and
// sanitize_html returns nothing for input that has no formatting.
constexpr std::array kFormattingElements = {
    "b"sv,   "strong"sv, "i"sv,  "em"sv,  "u"sv,  "s"sv,  "strike"sv, "del"sv, "ins"sv,        "sub"sv,
    "sup"sv, "code"sv,   "kbd"sv, "mark"sv, "h1"sv, "h2"sv, "h3"sv,     "h4"sv,  "h5"sv,         "h6"sv,
    "ul"sv,  "ol"sv,     "blockquote"sv, "pre"sv, "table"sv};

constexpr std::array kAllowedVoidElements = {"br"sv, "hr"sv, "col"sv};

// Output::set_rules stores positions in this list as bytes and uses the list's size for "not
// found", so it must stay at 255 entries or fewer.
constexpr std::array kAllowedCssProperties = {
    "font-weight"sv,     "font-style"sv,  "font-family"sv,    "font-size"sv,        "font-variant"sv,
    "line-height"sv,     "letter-spacing"sv, "text-decoration"sv, "text-decoration-line"sv,
    "text-decoration-style"sv, "text-decoration-color"sv, "color"sv, "background-color"sv, "text-align"sv,
    "text-indent"sv,     "vertical-align"sv, "white-space"sv,  "margin-left"sv,      "margin-top"sv,
    "margin-bottom"sv,   "padding-left"sv, "list-style-type"sv, "border"sv,          "border-top"sv,
    "border-right"sv,    "border-bottom"sv, "border-left"sv,  "border-collapse"sv,  "padding"sv,
    "width"sv};

// "/*" is refused as well: comments inside a value are the classic way to
// split "expression" or "url(" past a substring check, and no formatting
// value needs one.
constexpr std::array kForbiddenCssFragments = {"expression"sv, "javascript:"sv, "@import"sv, "behavior"sv,
                                               "-moz-binding"sv, "\\"sv,        "<"sv,        "/*"sv};

// The colon is part of the prefix, so a relative link such as "/page" or "#top" matches none of
// these and is refused.
constexpr std::array kAllowedLinkSchemes = {"https:"sv, "http:"sv, "mailto:"sv, "tel:"sv};

struct NamedRef {
  std::string_view name;
  char32_t cp;
};
// The order matters: decode_attribute_value_into takes the first four by position as the names
// that may also appear without a semicolon.
constexpr std::array kNamedRefs = {NamedRef{"amp", U'&'},    NamedRef{"lt", U'<'},     NamedRef{"gt", U'>'},
                                   NamedRef{"quot", U'"'},   NamedRef{"apos", U'\''},  NamedRef{"nbsp", U'\u00A0'},
                                   NamedRef{"colon", U':'},  NamedRef{"Tab", U'\t'},   NamedRef{"NewLine", U'\n'}};

template <std::size_t N>
const std::string_view* find_in(const std::array<std::string_view, N>& list, std::string_view name) {
  for (const auto& e : list)
    if (e == name) return &e;
  return nullptr;
}
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return find_in(list, name) != nullptr;
}

// Bits, because one element can be in several lists: "table" is allowed and formatting, 8 + 16 =
// 24, and "link" is dropped and void, 2 + 4 = 6.
enum ElementFlag : std::uint8_t {
  kRawText = 1 << 0,
  kDropped = 1 << 1,
  kDroppedVoid = 1 << 2,
  kAllowed = 1 << 3,
  kFormatting = 1 << 4,
  kAllowedVoid = 1 << 5,
};

struct ElementInfo {
  std::uint8_t flags = 0;
  std::string_view name;  // points into the static lists, for the open stack
};

// One hash lookup per tag instead of walking the lists: hostile input has
// hundreds of thousands of tags.
const ElementInfo* element_info(std::string_view name) {
  // Built on the first call and only read afterwards. The keys are views of string literals, so
  // they stay valid for the whole run.
  static const auto table = [] {
    std::unordered_map<std::string_view, ElementInfo> t;
    const auto mark = [&](const auto& list, std::uint8_t flag) {
      for (const auto& n : list) {
        auto& e = t[n];
        e.flags |= flag;
        e.name = n;
      }
    };
    mark(kRawTextElements, kRawText);
    mark(kDroppedElements, kDropped);
    mark(kDroppedVoidElements, kDroppedVoid);
    mark(kAllowedElements, kAllowed);
    mark(kFormattingElements, kFormatting);
    mark(kAllowedVoidElements, kAllowedVoid);
    return t;
  }();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool has_flag(std::string_view name, std::uint8_t flag) {
  const auto* e = element_info(name);
  return e && (e->flags & flag);
}

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// With ":" in the set, "o:p" is read as one unknown name instead of as an element "o" followed by
// leftovers.
constexpr bool is_tag_name_char(char c) { return is_alnum(c) || c == ':' || c == '-'; }

// Declared here because parse_start_tag needs it, while the definition stands in a later block of
// the same unnamed namespace.
void decode_attribute_value_into(std::string& out, std::string_view v);

bool is_control_cp(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works on code points, not bytes: the controls 0x80 to 0x9F take two bytes in UTF-8, and their
// second byte also occurs inside ordinary characters.
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto st = text::utf8_next(s, i);
    if (is_control_cp(st.code_point)) return true;
    i += st.length;
  }
  return false;
}

// "url" followed, after optional white space, by "(".
bool contains_url_call(std::string_view lower) {
  // Expects lower-case input. The search resumes one byte after each hit, so "url url (" is still
  // caught at its second "url".
  for (std::size_t p = lower.find("url"); p != std::string_view::npos; p = lower.find("url", p + 1)) {
    std::size_t i = p + 3;
    while (i < lower.size()) {
      const auto st = text::utf8_next(lower, i);
      if (!text::is_white_space(st.code_point)) break;
      i += st.length;
    }
    if (i < lower.size() && lower[i] == '(') return true;
  }
  return false;
}

// Reads "+123" or "123" as an unsigned 32-bit number, as colspan and start are given.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  s = text::trim_white_space(s);
  // std::from_chars accepts no plus sign, so it has to go first. Just one is removed: "++5" fails
  // the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still be too large: 4294967296 is one past the 32-bit range, gives an error
  // code and so no value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Attribute {
  std::string name;
  std::string value;
};

// One start tag. Reused from tag to tag so that its strings keep their
// capacity: the tokenizer reads hundreds of thousands of tags in hostile input.
struct Tag {
  std::string name;
  std::vector<Attribute> slots;
  std::size_t count = 0;  // slots in use
  bool self_closing = false;
  std::size_t end = 0;  // just after the closing ">"

  // Names are stored in lower case, so n must be lower case too. The pointer refers to a reused
  // slot and holds only until the next tag is read into this object.
  const std::string* get(std::string_view n) const {
    for (std::size_t i = 0; i < count; ++i)
      if (slots[i].name == n) return &slots[i].value;
    return nullptr;
  }
};

void assign_lower(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = text::ascii_lower(c);
}

// Reads a start tag at `pos` (the "<") into `tag`. False when the tag or a
// quoted value is not closed before the end of input; the caller then stops
// reading. Without `keep_attributes` only the tag's extent is read.
bool parse_start_tag(std::string_view in, std::size_t pos, Tag& tag, bool keep_attributes) {
  std::size_t len = 0;
  while (pos + 1 + len < in.size() && is_tag_name_char(in[pos + 1 + len])) ++len;
  assign_lower(tag.name, in.substr(pos + 1, len));
  tag.count = 0;
  tag.self_closing = false;
  std::size_t i = pos + 1 + len;
  const std::size_t n = in.size();
  while (true) {
    // Only a slash directly before ">" makes a tag self-closing. In "<svg / >" the last skipped
    // character is the space, so the tag stays open.
    char last_skipped = 0;
    while (i < n && (text::is_ascii_space(in[i]) || in[i] == '/')) last_skipped = in[i++];
    if (i >= n) return false;
    if (in[i] == '>') {
      if (last_skipped == '/') tag.self_closing = true;
      tag.end = i + 1;
      return true;
    }
    tag.self_closing = false;
    std::size_t j = i;
    while (j < n && !text::is_ascii_space(in[j]) && in[j] != '/' && in[j] != '=' && in[j] != '>') ++j;
    if (j == i) {  // a stray "=": skip it
      ++i;
      continue;
    }
    const std::string_view raw_name = in.substr(i, j - i);
    i = j;
    while (i < n && text::is_ascii_space(in[i])) ++i;
    std::string_view raw_value;
    if (i < n && in[i] == '=') {
      ++i;
      while (i < n && text::is_ascii_space(in[i])) ++i;
      if (i >= n) return false;
      if (in[i] == '"' || in[i] == '\'') {
        // A quoted value runs to the same quote character, so a ">" inside it does not end the
        // tag.
        const std::size_t close = in.find(in[i], i + 1);
        if (close == std::string_view::npos) return false;
        raw_value = in.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        // A slash belongs to an unquoted value: "href=x/>" gives the value "x/" and a tag that is
        // not self-closing.
        std::size_t k = i;
        while (k < n && !text::is_ascii_space(in[k]) && in[k] != '>') ++k;
        raw_value = in.substr(i, k - i);
        i = k;
      }
    }
    // Attributes over the limit are still read through, because the end of the tag can only be
    // found by stepping over their quoted values.
    if (!keep_attributes || tag.count >= kMaxAttributesPerTag) continue;
    if (tag.count == tag.slots.size()) tag.slots.emplace_back();
    // The name is written into the first free slot before count grows, so get() compares it with
    // the earlier attributes only. A duplicate leaves count alone and its slot is overwritten by
    // the next attribute.
    Attribute& slot = tag.slots[tag.count];
    assign_lower(slot.name, raw_name);
    if (tag.get(slot.name) != nullptr) continue;  // the first of a name wins
    decode_attribute_value_into(slot.value, raw_value);
    ++tag.count;
  }
}

// Position of the "</name" that ends a raw-text element, or npos.
std::size_t find_raw_text_end(std::string_view in, std::size_t from, std::string_view name) {
  for (std::size_t p = in.find("</", from); p != std::string_view::npos; p = in.find("</", p + 2)) {
    const std::size_t after = p + 2 + name.size();
    // Later hits lie further right still, so once the name no longer fits, none of them can match.
    if (after > in.size()) return std::string_view::npos;
    if (!text::starts_with_ascii_ci(in.substr(p + 2), name)) continue;
    // The name must end here as well: "</scripts>" does not close a script. The end of input
    // counts as an end of the name.
    if (after == in.size() || text::is_ascii_space(in[after]) || in[after] == '/' || in[after] == '>') return p;
  }
  return std::string_view::npos;
}

// The output state of the writing pass. The span of non-blank output is
// tracked as it grows so that a pass whose result would be too long anyway
// stops early instead of building megabytes of styled tags.
struct Output {
  std::string text;
  std::vector<std::string_view> stack;  // names from kAllowedElements
  // Set by a formatting element, a written style or an accepted link, and never reset. It decides
  // whether the result is worth returning.
  bool formatting = false;
  // Not owned. The vector must outlive this object and stay unchanged after set_rules, since
  // rule_properties runs parallel to it by index.
  const std::vector<StyleRule>* rules = nullptr;
  bool rules_have_classes = false;
  // For each rule, the index in kAllowedCssProperties of each declaration,
  // so that merging rules needs no string work.
  std::vector<std::vector<std::uint8_t>> rule_properties;

  void set_rules(const std::vector<StyleRule>& r) {
    rules = &r;
    rules_have_classes = std::any_of(r.begin(), r.end(), [](const StyleRule& x) { return x.class_name; });
    rule_properties.clear();
    for (const auto& rule : r) {
      auto& idx = rule_properties.emplace_back();
      for (const auto& d : rule.declarations)
        idx.push_back(static_cast<std::uint8_t>(
            std::find(kAllowedCssProperties.begin(), kAllowedCssProperties.end(), d.property) -
            kAllowedCssProperties.begin()));
    }
  }

  // Bytes before this offset have been scanned by track(), so text may only grow at its end.
  // Changing earlier bytes would leave content_begin and content_end wrong.
  std::size_t tracked = 0;
  std::size_t content_begin = std::string::npos;
  std::size_t content_end = 0;
  bool overflow = false;

  // Scans just what was added since the last call, which keeps a whole pass linear. It must be
  // called with complete UTF-8 characters at the end of text. Tags are non-blank characters too,
  // so markup counts towards the size limit.
  void track() {
    for (std::size_t i = tracked; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {  // the common case, without decoding
        if (!text::is_ascii_space(static_cast<char>(b)) && b != 0x0B) {
          if (content_begin == std::string::npos) content_begin = i;
          content_end = i + 1;
        }
        ++i;
        continue;
      }
      const auto st = text::utf8_next(text, i);
      if (!text::is_white_space(st.code_point)) {
        if (content_begin == std::string::npos) content_begin = i;
        content_end = i + st.length;
      }
      i += st.length;
    }
    tracked = text.size();
    if (content_begin != std::string::npos && content_end - content_begin > kMaxHtmlOutput) overflow = true;
  }
};

// `v` already trimmed, as every CSS value is before its check.
bool font_color_allowed(std::string_view v) {
  // The character list below has no ";" and no ":", so a color cannot bring a second declaration
  // into the joined style.
  if (v.empty() || v.size() > 40) return false;
  for (char c : v) {
    if (is_alnum(c)) continue;
    if (c == '#' || c == '(' || c == ')' || c == ',' || c == '.' || c == '%' || c == ' ') continue;
    return false;
  }
  // The character list alone lets "expression(...)" and "url(...)" through.
  return css_value_allowed(v);
}

// Expects a decoded and trimmed value. Decoding first matters: "javascript&colon;x" only shows its
// real scheme afterwards, and then matches no allowed prefix.
bool href_allowed(std::string_view href) {
  if (href.empty() || href.size() > kMaxHrefBytes) return false;
  if (has_control_char(href)) return false;
  for (auto scheme : kAllowedLinkSchemes)
    if (text::starts_with_ascii_ci(href, scheme)) return true;
  return false;
}

// The name must be a view into the static lists, because the open stack keeps it after the tag has
// been overwritten. A font element is written as span, but style rules are matched against its
// source name.
void write_element(Output& out, const Tag& tag, std::string_view name) {
  const std::string_view out_name = name == "font" ? "span"sv : name;

  std::vector<CssDeclaration> styles;
  if (!out.rules->empty()) {
    std::unordered_set<std::string_view> classes;
    if (out.rules_have_classes)
      if (const auto* cls = tag.get("class"))
        for (auto c : split_classes(*cls)) classes.insert(c);
    // Later rules replace earlier values; a property keeps the place where it first appeared.
    std::array<const std::string*, kAllowedCssProperties.size()> value{};
    // The first "used" entries hold property indexes in order of appearance. With "p{color:red}
    // p{width:1px;color:blue}", color (11) and then width (29) enter order, while value[11] moves
    // from red to blue, giving "color: blue; width: 1px".
    std::array<std::uint8_t, kAllowedCssProperties.size()> order{};
    std::size_t used = 0;
    for (std::size_t r = 0; r < out.rules->size(); ++r) {
      const auto& rule = (*out.rules)[r];
      if (rule.declarations.empty()) continue;
      if (rule.tag && *rule.tag != name) continue;
      if (rule.class_name && !classes.contains(*rule.class_name)) continue;
      for (std::size_t k = 0; k < rule.declarations.size(); ++k) {
        const std::uint8_t p = out.rule_properties[r][k];
        if (p >= value.size()) continue;  // rules only hold listed properties
        if (value[p] == nullptr) order[used++] = p;
        // Points into the rule itself, which is possible because the rules do not change during
        // the writing pass.
        value[p] = &rule.declarations[k].value;
      }
    }
    for (std::size_t i = 0; i < used; ++i)
      styles.push_back({std::string(kAllowedCssProperties[order[i]]), *value[order[i]]});
  }
  // Applied after the style rules, so an inline value replaces one from a rule but keeps that
  // property's place.
  if (const auto* style = tag.get("style"))
    for (const auto& d : filter_css(*style)) set_css_declaration(styles, d.property, d.value);
  if (name == "font")
    if (const auto* color = tag.get("color"))
      if (const auto trimmed = text::trim_white_space(*color); font_color_allowed(trimmed))
        set_css_declaration(styles, "color", trimmed);

  out.text += '<';
  out.text += out_name;
  if (!styles.empty()) {
    // The separators "; " and ": " are fixed: style_violation splits on exactly these. A value
    // cannot contain ";" because filter_css has already cut there.
    std::string joined;
    for (const auto& d : styles) {
      if (!joined.empty()) joined += "; ";
      joined += d.property;
      joined += ": ";
      joined += d.value;
    }
    write_attribute(out.text, "style", joined);
    out.formatting = true;
  }
  if (name == "td" || name == "th") {
    for (auto attr : {"colspan"sv, "rowspan"sv}) {
      const auto* v = tag.get(attr);
      if (!v) continue;
      const auto num = parse_u32(*v);
      // 1 is the default and would add nothing. The number is written anew instead of copied, so
      // "+05" becomes "5", the one spelling that sanitized_html_violation accepts.
      if (num && *num >= 2 && *num <= 100) write_attribute(out.text, attr, std::to_string(*num));
    }
  }
  if (name == "ol") {
    if (const auto* v = tag.get("start")) {
      const auto num = parse_u32(*v);
      if (num && *num >= 2 && *num <= 99'999) write_attribute(out.text, "start", std::to_string(*num));
    }
  }
  if (name == "a") {
    if (const auto* v = tag.get("href")) {
      const auto href = text::trim_white_space(*v);
      // When the address is refused, the element is still written as a bare "a" so that its text
      // keeps its place, but it does not count as formatting.
      if (href_allowed(href)) {
        write_attribute(out.text, "href", href);
        write_attribute(out.text, "rel", "noopener noreferrer");
        write_attribute(out.text, "target", "_blank");
        out.formatting = true;
      }
    }
  }
  out.text += '>';
  if (has_flag(name, kFormatting)) out.formatting = true;
  // Void elements stay off the stack, since everything on it is later given an end tag.
  if (!has_flag(name, kAllowedVoid)) out.stack.push_back(out_name);
}

// Closes the innermost open element of this name and whatever was opened inside it, so the output
// stays nested. With p, b, i open, closing b gives keep = 2 - 1 = 1 and writes the ends of i and
// b. A later end tag for i then finds nothing and is ignored.
void close_to(Output& out, std::string_view name) {
  const auto it = std::find(out.stack.rbegin(), out.stack.rend(), name);
  if (it == out.stack.rend()) return;  // not open: a stray end tag
  const std::size_t keep = static_cast<std::size_t>(out.stack.rend() - it) - 1;
  while (out.stack.size() > keep) {
    out.text += "</";
    out.text += out.stack.back();
    out.text += '>';
    out.stack.pop_back();
  }
}

// One tokenizer pass. Without `out` it only collects style rules into `rules`.
void sanitize_html_core(std::string_view in, std::vector<StyleRule>& rules, Output* out) {
  // While drop_depth is above zero, output is suppressed. Only tags with this same name change the
  // depth, so other unbalanced tags inside the region cannot end it early.
  std::string drop_name;
  std::size_t drop_depth = 0;
  Tag tag;
  std::size_t pos = 0;
  const std::size_t n = in.size();
  while (pos < n) {
    if (out) {
      // The size is measured once per token, so the text can pass the limit by one token's output
      // before the pass stops.
      out->track();
      if (out->overflow) return;
    }
    if (in[pos] != '<') {
      std::size_t next = in.find('<', pos);
      if (next == std::string_view::npos) next = n;
      if (out && drop_depth == 0) escape_text(out->text, in.substr(pos, next - pos));
      pos = next;
      continue;
    }
    const std::string_view rest = in.substr(pos);
    if (rest.starts_with("<!--")) {
      // A comment that is never closed swallows the rest of the input.
      const std::size_t e = in.find("-->", pos + 4);
      pos = e == std::string_view::npos ? n : e + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      const std::size_t e = in.find('>', pos + 2);
      pos = e == std::string_view::npos ? n : e + 1;
      continue;
    }
    if (rest.size() >= 3 && rest[1] == '/' && is_alpha(rest[2])) {
      std::string name = parse_tag_name(rest.substr(2)).first;
      const std::size_t e = in.find('>', pos + 2);
      pos = e == std::string_view::npos ? n : e + 1;
      if (drop_depth > 0) {
        if (name == drop_name) --drop_depth;
      } else if (out) {
        // write_element put "span" on the stack for a font element, so its end tag has to be
        // looked up under that name.
        close_to(*out, name == "font" ? "span"sv : std::string_view(name));
      }
      continue;
    }
    // A "<" that starts no tag is text, as in "1 < 2". Only this one character is consumed, and
    // what follows is read as usual.
    if (rest.size() < 2 || !is_alpha(rest[1])) {
      if (out && drop_depth == 0) out->text += "&lt;";
      ++pos;
      continue;
    }

    if (!parse_start_tag(in, pos, tag, out != nullptr)) return;  // unterminated tag or quoted value: the rest is ignored
    pos = tag.end;

    const ElementInfo* info = element_info(tag.name);
    const std::uint8_t flags = info ? info->flags : 0;
    // Must come before the drop check. A style block usually sits in the dropped head and would
    // otherwise never be collected, and text such as "</svg>" inside a script could end a dropped
    // region.
    if (flags & kRawText) {
      const std::size_t end_tag = find_raw_text_end(in, tag.end, tag.name);
      const std::size_t body_end = end_tag == std::string_view::npos ? n : end_tag;
      // Rules are collected in the first pass only. Adding to the vector while writing would break
      // the pointers and indexes that Output holds.
      if (!out && tag.name == "style") collect_style_rules(in.substr(tag.end, body_end - tag.end), rules);
      if (end_tag == std::string_view::npos) {
        pos = n;
      } else {
        const std::size_t gt = in.find('>', end_tag + 2);
        pos = gt == std::string_view::npos ? n : gt + 1;
      }
      continue;
    }
    // The slash closes an element only for svg and math. HTML ignores it elsewhere, so "<form/>"
    // still opens a dropped region.
    const bool self_closing_foreign = tag.self_closing && (tag.name == "svg" || tag.name == "math");
    if (drop_depth > 0) {
      // The end tag of head is optional in HTML. Without this case a page that omits it would lose
      // its whole body.
      if (tag.name == "body" && drop_name == "head")
        drop_depth = 0;
      else if (tag.name == drop_name && !self_closing_foreign)
        ++drop_depth;
      continue;
    }
    if (flags & kDropped) {
      if (!self_closing_foreign && !(flags & kDroppedVoid)) {
        drop_name = tag.name;
        drop_depth = 1;
      }
      continue;
    }
    if (!out) continue;
    // The image is left out and its alternative text takes its place as ordinary text.
    if (tag.name == "img") {
      if (const auto* alt = tag.get("alt")) escape_text(out->text, *alt);
      continue;
    }
    // Once kMaxOpenElements are open, further allowed tags are unwrapped like unknown ones, br
    // included. This bounds the stack that close_to searches. info cannot be null here because a
    // flag was set.
    if ((flags & kAllowed) && out->stack.size() < kMaxOpenElements) write_element(*out, tag, info->name);
    // Anything else is unwrapped: the tag goes, its content stays.
  }
  if (out) out->track();
}

}  // namespace

// No value means that there is nothing formatted to offer: the input is empty or too large, the
// output is too long or blank, or no formatting survived.
std::optional<std::string> sanitize_html(std::string_view html) {
  if (html.empty() || html.size() > kMaxHtmlInput) return std::nullopt;
  std::string repaired;
  std::string_view in = html;
  if (!text::is_valid_utf8(html)) {
    // The view taken below points into repaired, which therefore has to live until both passes are
    // done.
    repaired = text::utf8_lossy(html);
    in = repaired;
  }

  std::vector<StyleRule> rules;
  sanitize_html_core(in, rules, nullptr);

  Output out;
  // Reserves at most 64 KiB up front, so a large input that yields little text does not claim its
  // full size.
  out.text.reserve(std::min<std::size_t>(in.size(), 64 * 1024));
  // Comes after the first pass because it builds its index from the finished rules.
  out.set_rules(rules);
  sanitize_html_core(in, rules, &out);
  if (out.overflow) return std::nullopt;
  while (!out.stack.empty()) {
    out.text += "</";
    out.text += out.stack.back();
    out.text += '>';
    out.stack.pop_back();
  }
  // The end tags just added count towards the limit as well, so the size is checked once more.
  out.track();
  if (out.overflow || out.content_begin == std::string::npos || !out.formatting) return std::nullopt;
  // Cuts blank text from both ends. Tags count as content, so the cut never falls inside one.
  return out.text.substr(out.content_begin, out.content_end - out.content_begin);
}

// Callers must trim first, because a value with outer white space is refused, not trimmed. The
// fragments are stored in lower case and compared with a lower-cased copy, so "EXPRESSION" is
// found too.
bool css_value_allowed(std::string_view value) {
  if (value.empty() || text::utf8_length(value) > kMaxCssValueChars) return false;
  if (value != text::trim_white_space(value)) return false;
  if (has_control_char(value)) return false;
  const std::string lower = text::ascii_lowercase(value);
  for (auto frag : kForbiddenCssFragments)
    if (lower.find(frag) != std::string::npos) return false;
  return !contains_url_call(lower);
}

// Keeps the declarations that pass and skips the others one by one. A text over the size limit
// gives an empty list as a whole, and a repeated property takes its last accepted value.
std::vector<CssDeclaration> filter_css(std::string_view style) {
  std::vector<CssDeclaration> out;
  if (style.size() > kMaxStyleTextBytes) return out;
  std::size_t start = 0;
  // start is moved on before the checks, so each continue still makes progress. A trailing ";"
  // leads to one last empty part, which has no colon and is skipped.
  while (start <= style.size()) {
    std::size_t semi = style.find(';', start);
    if (semi == std::string_view::npos) semi = style.size();
    const std::string_view part = style.substr(start, semi - start);
    start = semi + 1;
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string property = text::ascii_lowercase(text::trim_white_space(part.substr(0, colon)));
    std::string value(part.substr(colon + 1));
    const std::string lower = text::ascii_lowercase(value);
    // The offset found in the lower-cased copy is used on the original, which relies on both
    // having the same length. In "red !important" the mark is at 4, and removing its 10 characters
    // leaves "red ", trimmed next. Its priority is lost, so order alone decides.
    if (const std::size_t imp = lower.find("!important"); imp != std::string::npos) value.erase(imp, 10);
    const std::string_view trimmed = text::trim_white_space(value);
    if (property.empty() || !in_list(kAllowedCssProperties, property)) continue;
    if (!css_value_allowed(trimmed)) continue;
    set_css_declaration(out, property, trimmed);
  }
  return out;
}

// Replacing in place keeps one entry per property and leaves it where it first appeared.
void set_css_declaration(std::vector<CssDeclaration>& list, std::string_view property, std::string_view value) {
  for (auto& d : list) {
    if (d.property == property) {
      d.value = value;
      return;
    }
  }
  list.push_back({std::string(property), std::string(value)});
}

namespace {

// Admits plain names only, so combinators, pseudo-classes and ids fail: "p b", "a:hover" and "#x"
// yield no rule.
bool selector_part_ok(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

// Removes comments first, then the markers "<!--" and "-->", but keeps the CSS between those
// markers. An unclosed comment drops everything after it.
std::string strip_css_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("/*", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    i = close + 2;
  }
  std::string result;
  result.reserve(out.size());
  for (std::size_t j = 0; j < out.size();) {
    if (out.compare(j, 4, "<!--") == 0) {
      j += 4;
    } else if (out.compare(j, 3, "-->") == 0) {
      j += 3;
    } else {
      result += out[j++];
    }
  }
  return result;
}

}  // namespace

// Appends to rules, so several style blocks add up in document order. A block over the length
// limit is ignored as a whole.
void collect_style_rules(std::string_view style_text, std::vector<StyleRule>& rules) {
  if (text::utf8_length(style_text) > kMaxStyleElementChars) return;
  const std::string text = strip_css_comments(style_text);
  const std::string_view t = text;
  std::size_t pos = 0;
  while (true) {
    const std::size_t brace = t.find('{', pos);
    if (brace == std::string_view::npos) return;
    const std::string_view selectors = text::trim_white_space(t.substr(pos, brace - pos));
    // At-rules such as @media are skipped with all their nested blocks by counting braces. If the
    // braces never balance, i reaches the end and the next search for "{" ends the function.
    if (selectors.starts_with('@')) {
      std::size_t depth = 1;
      std::size_t i = brace + 1;
      for (; i < t.size() && depth > 0; ++i) {
        if (t[i] == '{') ++depth;
        if (t[i] == '}') --depth;
      }
      pos = i;
      continue;
    }
    const std::size_t close = t.find('}', brace + 1);
    if (close == std::string_view::npos) return;
    const auto declarations = filter_css(t.substr(brace + 1, close - brace - 1));
    std::size_t s = 0;
    while (s <= selectors.size()) {
      std::size_t comma = selectors.find(',', s);
      if (comma == std::string_view::npos) comma = selectors.size();
      const std::string_view sel = text::trim_white_space(selectors.substr(s, comma - s));
      s = comma + 1;
      if (sel.empty()) continue;
      StyleRule rule;
      // ".x" leaves the tag unset and so fits every element with that class, "p.x" needs both, and
      // "p.x.y" is refused because its class part still holds a dot.
      const std::size_t dot = sel.find('.');
      if (dot == std::string_view::npos) {
        if (!selector_part_ok(sel)) continue;
        // Tag names are lowered to match the tokenizer's names. Class names keep their case and
        // are compared exactly.
        rule.tag = text::ascii_lowercase(sel);
      } else {
        const std::string_view tag = sel.substr(0, dot);
        const std::string_view cls = sel.substr(dot + 1);
        if (!selector_part_ok(cls) || (!tag.empty() && !selector_part_ok(tag))) continue;
        if (!tag.empty()) rule.tag = text::ascii_lowercase(tag);
        rule.class_name = std::string(cls);
      }
      if (rules.size() >= kMaxStyleRules) return;
      // Copied, not moved, since the next selector in the same comma list needs the declarations
      // too.
      rule.declarations = declarations;
      rules.push_back(std::move(rule));
    }
    pos = close + 1;
  }
}

// For text taken from HTML source: a well-formed character reference is kept, so "&nbsp;" stays as
// it is, while the bare "&" in "AT&T" becomes "&amp;". NUL characters are dropped.
void escape_text(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '\0':
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&': {
        bool reference = false;
        std::size_t j = i + 1;
        if (j < n && is_alpha(text[j])) {
          // A name counts with 2 to 32 characters and a closing semicolon. Its spelling alone is
          // checked, not whether such a reference exists.
          std::size_t k = j + 1;
          while (k < n && k - j < 32 && is_alnum(text[k])) ++k;
          reference = k - j >= 2 && k < n && text[k] == ';';
        } else if (j < n && text[j] == '#') {
          std::size_t k = j + 1;
          if (k < n && (text[k] == 'x' || text[k] == 'X')) {
            // Six hex digits, or seven decimal ones below, reach the highest code point, 10FFFF or
            // 1114111. With a digit more, the scan stops on a digit instead of ";" and the "&" is
            // escaped.
            const std::size_t d = ++k;
            while (k < n && k - d < 6 && is_hex(text[k])) ++k;
            reference = k > d && k < n && text[k] == ';';
          } else {
            const std::size_t d = k;
            while (k < n && k - d < 7 && is_digit(text[k])) ++k;
            reference = k > d && k < n && text[k] == ';';
          }
        }
        // Only the ampersand is written here. The rest of the reference follows as ordinary
        // characters in the next rounds.
        out += reference ? "&"sv : "&amp;"sv;
        break;
      }
      default:
        out += c;
    }
  }
}

// Expects a decoded value, so unlike escape_text it escapes every "&"; a reference left in the
// value would otherwise be doubled in meaning when read back. The name goes out unescaped, so
// callers must pass a fixed one.
void write_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    switch (c) {
      case '\0':
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

std::string decode_attribute_value(std::string_view v) {
  std::string out;
  decode_attribute_value_into(out, v);
  return out;
}

namespace {

// Replaces the content of out, which must not be the storage behind v. It decodes in one pass:
// "&amp;lt;" becomes "&lt;" and not "<".
void decode_attribute_value_into(std::string& out, std::string_view v) {
  out.clear();
  if (v.find('&') == std::string_view::npos) {
    out.assign(v);
    return;
  }
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    // Numeric reference: "&#" then 1 to 8 decimal digits, or "x" and 1 to 8 hex digits.
    if (i + 1 < n && v[i + 1] == '#') {
      std::size_t k = i + 2;
      const bool hex = k < n && (v[k] == 'x' || v[k] == 'X');
      if (hex) ++k;
      const std::size_t d = k;
      while (k < n && (hex ? is_hex(v[k]) : is_digit(v[k]))) ++k;
      const std::size_t digits = k - d;
      // Eight digits always fit in 32 bits, 99999999 in decimal and FFFFFFFF in hex, so the
      // conversion cannot overflow. With none or more than eight, the "&" stays literal.
      if (digits >= 1 && digits <= 8) {
        std::uint32_t num = 0;
        std::from_chars(v.data() + d, v.data() + k, num, hex ? 16 : 10);
        char32_t cp = num;
        // Zero, surrogates and numbers beyond Unicode have no valid UTF-8 form, so the replacement
        // character stands in for them.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = text::kReplacementCharacter;
        text::append_utf8(out, cp);
        if (k < n && v[k] == ';') ++k;
        i = k;
        continue;
      }
      out += v[i++];
      continue;
    }
    const std::string_view rest = v.substr(i + 1);
    bool done = false;
    for (const auto& ref : kNamedRefs) {
      if (rest.size() > ref.name.size() && rest.starts_with(ref.name) && rest[ref.name.size()] == ';') {
        text::append_utf8(out, ref.cp);
        i += 1 + ref.name.size() + 1;
        done = true;
        break;
      }
    }
    if (done) continue;
    // Without a semicolon, the next character must not be a letter, a digit or "=". This keeps
    // query strings whole: "?a=1&lt=2" is left alone, while "&lt " is decoded.
    for (const auto& ref : {kNamedRefs[0], kNamedRefs[1], kNamedRefs[2], kNamedRefs[3]}) {
      if (!rest.starts_with(ref.name)) continue;
      const std::size_t after = ref.name.size();
      if (after < rest.size() && (is_alnum(rest[after]) || rest[after] == '=')) continue;
      text::append_utf8(out, ref.cp);
      i += 1 + after;
      done = true;
      break;
    }
    if (done) continue;
    out += v[i++];
  }
}

}  // namespace

// The results are views into value and are valid only as long as its storage. Repeated classes are
// returned repeatedly.
std::vector<std::string_view> split_classes(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && text::is_ascii_space(value[i])) ++i;
    const std::size_t start = i;
    while (i < value.size() && !text::is_ascii_space(value[i])) ++i;
    if (i > start) out.push_back(value.substr(start, i - start));
  }
  return out;
}

// Uses the same character set and lower-casing as parse_start_tag, so the names of start and end
// tags compare equal. The second result is the length of the name in the input.
std::pair<std::string, std::size_t> parse_tag_name(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_tag_name_char(text[n])) ++n;
  return {text::ascii_lowercase(text.substr(0, n)), n};
}

}  // namespace velkrin::companion

namespace velkrin::companion {

namespace {

// Undoes the four escapes of write_attribute in a single pass, so "&amp;quot;" gives the text
// "&quot;". Other references stay as written.
std::string unescape_attribute(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    bool hit = false;
    for (auto [ent, ch] : {std::pair{"&quot;"sv, '"'}, std::pair{"&amp;"sv, '&'}, std::pair{"&lt;"sv, '<'},
                           std::pair{"&gt;"sv, '>'}}) {
      if (v.substr(i).starts_with(ent)) {
        out += ch;
        i += ent.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += v[i++];
  }
  return out;
}

std::optional<std::string> style_violation(std::string_view style) {
  std::size_t s = 0;
  // An empty style and a trailing "; " both end in an empty declaration and are reported, as the
  // writer produces neither.
  while (s <= style.size()) {
    std::size_t e = style.find("; ", s);
    if (e == std::string_view::npos) e = style.size();
    const std::string_view decl = style.substr(s, e - s);
    s = e + 2;
    const std::size_t colon = decl.find(": ");
    if (colon == std::string_view::npos) return "style declaration without ': '";
    const std::string_view prop = decl.substr(0, colon);
    const std::string_view value = decl.substr(colon + 2);
    if (!in_list(kAllowedCssProperties, prop)) return "css property " + std::string(prop);
    if (!css_value_allowed(value) || value != text::trim_white_space(value)) return "css value " + std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// Returns a description of the first departure, or no value if there is none. It judges tags one
// at a time and keeps no stack, so nesting is not part of the check. Names are compared exactly,
// which makes an upper-case tag a violation.
std::optional<std::string> sanitized_html_violation(std::string_view html) {
  if (!text::is_valid_utf8(html)) return "invalid UTF-8";
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    const char c = html[i];
    if (c == '>') return "bare '>' in text";
    if (c == '\0') return "NUL in text";
    if (c != '<') {
      ++i;
      continue;
    }
    ++i;
    const bool end_tag = i < n && html[i] == '/';
    if (end_tag) ++i;
    std::size_t j = i;
    while (j < n && is_alnum(html[j])) ++j;
    const std::string_view name = html.substr(i, j - i);
    // font is in the allowed list as input, but the writer turns it into span, so it must not
    // appear in output.
    if (!in_list(kAllowedElements, name) || name == "font") return "element " + std::string(name);
    i = j;
    if (end_tag) {
      if (i >= n || html[i] != '>') return "malformed end tag";
      if (in_list(kAllowedVoidElements, name)) return "end tag of a void element";
      ++i;
      continue;
    }
    std::vector<std::string_view> seen;
    while (true) {
      if (i >= n) return "unterminated tag";
      if (html[i] == '>') {
        ++i;
        break;
      }
      // Exactly one space stands before an attribute, as write_attribute puts it. Double spaces,
      // line breaks or a slash are reported.
      if (html[i] != ' ') return "unexpected character in tag";
      ++i;
      std::size_t k = i;
      while (k < n && html[k] >= 'a' && html[k] <= 'z') ++k;
      const std::string_view attr = html.substr(i, k - i);
      if (k + 1 >= n || html[k] != '=' || html[k + 1] != '"') return "malformed attribute";
      const std::size_t close = html.find('"', k + 2);
      if (close == std::string_view::npos) return "unterminated attribute";
      const std::string_view raw = html.substr(k + 2, close - k - 2);
      if (raw.find_first_of("<>") != std::string_view::npos) return "unescaped character in attribute";
      const std::string value = unescape_attribute(raw);
      i = close + 1;
      if (std::find(seen.begin(), seen.end(), attr) != seen.end()) return "duplicate attribute";
      seen.push_back(attr);
      if (attr == "style") {
        if (auto v = style_violation(value)) return v;
      } else if ((attr == "colspan" || attr == "rowspan") && (name == "td" || name == "th")) {
        const auto num = parse_u32(value);
        // Turning the number back into text catches spellings that parse but that the writer never
        // uses, such as "+5" or "05".
        if (!num || *num < 2 || *num > 100 || std::to_string(*num) != value) return "bad " + std::string(attr);
      } else if (attr == "start" && name == "ol") {
        const auto num = parse_u32(value);
        if (!num || *num < 2 || *num > 99'999 || std::to_string(*num) != value) return "bad start";
      } else if (attr == "href" && name == "a") {
        // href_allowed looks at the start and the characters of the address but not at trailing
        // spaces, so trimming is checked separately.
        if (!href_allowed(value) || value != text::trim_white_space(value)) return "bad href " + value;
      } else if (attr == "rel" && name == "a") {
        if (value != "noopener noreferrer") return "bad rel";
      } else if (attr == "target" && name == "a") {
        if (value != "_blank") return "bad target";
      } else {
        // Reached also by known attributes on the wrong element, such as href on a span.
        return "attribute " + std::string(attr) + " on " + std::string(name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace velkrin::companion
