#pragma once
// Reduces rich HTML (clipboard contents, HTML from a phone) to a small safe
// subset: a fixed list of formatting elements, a few attributes, inline styles
// from harmless CSS properties, and links to web, mail and telephone
// addresses only. Class rules from style sheets (as office programs write
// them) are folded into inline styles.
//
// This is a forgiving single-pass tokenizer, not a parser: it never builds a
// tree. It runs twice over the input: the first pass only collects style
// rules, the second writes the output. All functions are pure and thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkrin::companion {

inline constexpr std::size_t kMaxHtmlInput = 1'572'864;   // 1.5 MiB
inline constexpr std::size_t kMaxHtmlOutput = 393'216;    // 384 KiB, after trimming
inline constexpr std::size_t kMaxAttributesPerTag = 64;
inline constexpr std::size_t kMaxOpenElements = 60;
inline constexpr std::size_t kMaxStyleElementChars = 200'000;
inline constexpr std::size_t kMaxStyleRules = 256;
inline constexpr std::size_t kMaxStyleTextBytes = 4096;
inline constexpr std::size_t kMaxCssValueChars = 200;
inline constexpr std::size_t kMaxHrefBytes = 2048;

struct CssDeclaration {
  std::string property;  // lower case
  std::string value;
  bool operator==(const CssDeclaration&) const = default;
};

// One class rule of a style sheet: applies to elements of `tag` (any when
// absent) that carry `class_name` (any when absent).
struct StyleRule {
  std::vector<CssDeclaration> declarations;
  std::optional<std::string> tag;
  std::optional<std::string> class_name;
};

// The sanitized fragment, or nullopt when the input is empty or larger than
// kMaxHtmlInput, or the result is empty, larger than kMaxHtmlOutput or holds
// nothing of formatting value (then the receiver should use the plain text).
// Input that is not valid UTF-8 is read with replacement characters, so the
// result is always valid UTF-8. Never fails otherwise.
std::optional<std::string> sanitize_html(std::string_view html);

// Declarations of a style attribute that survive the property list and the
// value checks, in first-insertion order. Empty when `style` is longer than
// kMaxStyleTextBytes.
std::vector<CssDeclaration> filter_css(std::string_view style);

// The checks every CSS value must pass before it reaches the output, whatever
// path it takes (style attribute, style sheet rule or a font colour), once
// trimmed: not empty, no white space at either end (every path trims first),
// at most kMaxCssValueChars characters, no control characters, no
// forbidden fragment ("expression", "javascript:", "@import", "behavior",
// "-moz-binding", "\", "<", a comment opener "/*"), and no "url(".
bool css_value_allowed(std::string_view value);

// Inserts or, when the property is present, replaces its value in place.
void set_css_declaration(std::vector<CssDeclaration>& list, std::string_view property, std::string_view value);

// Collects the rules of one style element's text into `rules` (at most
// kMaxStyleRules in all); at-rules, descendant, attribute, pseudo-class and
// universal selectors give nothing.
void collect_style_rules(std::string_view style_text, std::vector<StyleRule>& rules);

// Text content: drops NUL, escapes "<" and ">", keeps "&" only where it
// starts a character reference.
void escape_text(std::string& out, std::string_view text);
// Appends ` name="value"` with the value escaped for a double-quoted attribute.
void write_attribute(std::string& out, std::string_view name, std::string_view value);
// Decodes the character references allowed in attribute values.
std::string decode_attribute_value(std::string_view value);
// Splits a class attribute at ASCII white space, empty parts dropped.
std::vector<std::string_view> split_classes(std::string_view value);
// Checks that `html` lies inside the subset that sanitize_html writes: only
// listed elements, only their permitted attributes, well-formed tags, style
// declarations that filter_css keeps and link addresses that pass the link
// rule. Returns a description of the first violation, nullopt when clean.
// Used by tests and fuzz targets as an independent reading of the output.
std::optional<std::string> sanitized_html_violation(std::string_view html);

// The lower-cased run of ASCII letters, digits, ":" and "-" at the start, and its length.
std::pair<std::string, std::size_t> parse_tag_name(std::string_view text);

}  // namespace velkrin::companion
