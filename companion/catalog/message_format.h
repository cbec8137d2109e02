#pragma once
// Formatting of catalog messages: named placeholders, select branches and
// plural branches with exact-number branches and "#" for the number.
//
//   "{n, plural, =0 {No files} one {# file} other {# files}}"
//   "{side, select, received {this PC} other {your iPhone}} is out of space"
//
// There is no quoting: an apostrophe is an ordinary character. The formatter
// never fails; broken patterns come out as literal text.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkrin::companion {

// One named argument. Numbers travel as decimal text. The views must outlive
// the call that receives them.
struct MessageArg {
  std::string_view name;
  std::string_view value;
};
using MessageArgs = std::span<const MessageArg>;

enum class PlaceholderKind { simple, select, plural };

// The inside of one "{...}", as characters.
struct Placeholder {
  std::u32string name;
  PlaceholderKind kind = PlaceholderKind::simple;
  std::vector<std::pair<std::u32string, std::u32string>> branches;  // (key, text), in order
};

// Position of the "}" that balances the "{" at start, or none when the text
// ends first.
std::optional<std::size_t> match_brace(std::u32string_view chars, std::size_t start);

// Splits a placeholder's content into name, kind and branches.
Placeholder parse_placeholder(std::u32string_view content);

// "zero", "one", "two", "few", "many" or "other" for a whole number in the
// language of the locale code. Pseudo-locales ("qps-...") follow English.
std::string_view plural_category(std::string_view locale, std::uint64_t n);

// Formats message with args for locale. number_text, when given, replaces
// every "#" (the formatter passes it down into plural branches; top-level
// callers leave it out). The first argument of a given name counts.
std::string format_message(std::string_view message, MessageArgs args, std::string_view locale,
                           std::optional<std::string_view> number_text = std::nullopt);
inline std::string format_message(std::string_view message, std::initializer_list<MessageArg> args,
                                  std::string_view locale) {
  return format_message(message, MessageArgs(args.begin(), args.size()), locale);
}

// Branch texts nested deeper than this are copied as they stand instead of
// being formatted, so a hostile message cannot exhaust the stack.
inline constexpr int kMaxMessageNesting = 32;

}  // namespace velkrin::companion
