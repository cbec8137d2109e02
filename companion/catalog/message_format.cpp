/*
 * Expands messages with "{name}", plural and select placeholders into UTF-8. The message is
 * decoded to UTF-32 first, so brace positions count code points. Formatter then walks it, copying
 * literal text and handing each balanced brace group to the parser; the branch chosen by a plural
 * or select is walked again by the same code, one level deeper. A plural also sets the number that
 * "#" stands for inside its branch, while a select passes on the number it was given.
 */
#include "companion/catalog/message_format.h"

#include <algorithm>
#include <charconv>

#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

// Plural value: an optional "+" and ASCII digits within 64 bits; anything
// else, absence included, counts as 0.
std::uint64_t plural_value(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a digit 5 still
    // fits and gives the 64-bit maximum, while a 6 makes the whole value count as 0.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string decimal(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

class Formatter {
 public:
  Formatter(MessageArgs args, std::string_view locale) : args_(args), locale_(locale) {}

  void run(std::u32string_view msg, std::optional<std::string_view> number_text, int depth,
           std::string& out) const {
    std::size_t i = 0;
    while (i < msg.size()) {
      const char32_t c = msg[i];
      if (c == U'#') {
        if (number_text) {
          out += *number_text;
        } else {
          out.push_back('#');
        }
        ++i;
      } else if (c == U'{') {
        const auto close = match_brace(msg, i);
        if (!close) {
          // An opening brace without a partner ends parsing: the rest is written as it stands,
          // including any "#" in it. A stray closing brace is plain text and takes the last branch
          // of this chain.
          text::append_utf8(out, msg.substr(i));
          return;
        }
        // The parsed placeholder is a temporary that lives until this call returns, which keeps
        // the branch pointers used during the recursion valid.
        placeholder(parse_placeholder(msg.substr(i + 1, *close - i - 1)), number_text, depth, out);
        i = *close + 1;
      } else {
        text::append_utf8(out, c);
        ++i;
      }
    }
  }

 private:
  std::optional<std::string_view> value(std::u32string_view name) const {
    const std::string key = text::encode_utf8(name);
    // The first argument with the name wins when names repeat.
    for (const MessageArg& a : args_) {
      if (a.name == key) return a.value;
    }
    return std::nullopt;
  }

  static const std::u32string* branch(const Placeholder& p, std::u32string_view key) {
    for (const auto& [k, text] : p.branches) {
      if (k == key) return &text;
    }
    return nullptr;
  }

  void branch_text(const std::u32string* text, std::optional<std::string_view> number_text, int depth,
                   std::string& out) const {
    if (text == nullptr) return;
    // Stops the recursion for deeply nested messages. The branch text is still written at the
    // limit, but with its braces and "#" left unexpanded.
    if (depth >= kMaxMessageNesting) {
      text::append_utf8(out, *text);
      return;
    }
    run(*text, number_text, depth + 1, out);
  }

  void placeholder(const Placeholder& p, std::optional<std::string_view> number_text, int depth,
                   std::string& out) const {
    const auto v = value(p.name);
    switch (p.kind) {
      case PlaceholderKind::simple:
        if (v) out += *v;  // inserted as is: braces and "#" in values are not parsed
        return;
      case PlaceholderKind::select: {
        // A missing argument selects with an empty string, which normally leads to "other".
        const std::u32string selector = v ? text::utf8_to_u32(*v, text::Utf8Replacement::per_byte) : std::u32string();
        const std::u32string* text = branch(p, selector);
        if (text == nullptr) text = branch(p, U"other");
        branch_text(text, number_text, depth, out);
        return;
      }
      case PlaceholderKind::plural: {
        const std::uint64_t n = plural_value(v);
        const std::string n_text = decimal(n);
        // An exact key beats the category: for n = 1 in English the order tried is "=1", "one",
        // "other". The key is built from the parsed number, so an argument "+007" looks for "=7".
        std::u32string exact = U"=";
        for (char ch : n_text) exact.push_back(static_cast<char32_t>(ch));
        const std::u32string* text = branch(p, exact);
        if (text == nullptr) {
          const std::string_view category = plural_category(locale_, n);
          std::u32string key(category.begin(), category.end());
          text = branch(p, key);
        }
        if (text == nullptr) text = branch(p, U"other");
        // Inside the branch "#" prints the parsed number, so "+5" appears as "5" and text that is
        // no number as "0". An outer plural's number is hidden until this branch ends.
        branch_text(text, n_text, depth, out);
        return;
      }
    }
  }

  MessageArgs args_;
  std::string_view locale_;
};

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// Expects start to be at an opening brace, and returns the index of its partner. In "{a{b}c}" from
// 0, the brace at 4 only lowers the depth to 1, and the one at 6 is returned.
std::optional<std::size_t> match_brace(std::u32string_view chars, std::size_t start) {
  std::int64_t depth = 0;
  for (std::size_t i = start; i < chars.size(); ++i) {
    if (chars[i] == U'{') {
      ++depth;
    } else if (chars[i] == U'}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

Placeholder parse_placeholder(std::u32string_view content) {
  Placeholder p;
  const std::size_t c1 = content.find(U',');
  const std::u32string_view part1 = content.substr(0, c1);
  std::optional<std::u32string_view> part2, part3;
  if (c1 != std::u32string_view::npos) {
    // Only the first two commas separate parts; later ones belong to the branch list, so branch
    // texts may contain commas.
    const std::size_t c2 = content.find(U',', c1 + 1);
    part2 = content.substr(c1 + 1, c2 == std::u32string_view::npos ? std::u32string_view::npos : c2 - c1 - 1);
    if (c2 != std::u32string_view::npos) part3 = content.substr(c2 + 1);
  }
  p.name = std::u32string(text::trim_white_space(part1));
  const std::u32string_view kind = part2 ? text::trim_white_space(*part2) : std::u32string_view();
  if (kind == U"plural") {
    p.kind = PlaceholderKind::plural;
  } else if (kind == U"select") {
    p.kind = PlaceholderKind::select;
  } else {
    // With no kind or an unknown one, p keeps its default kind and has no branches; whatever
    // followed the name is dropped.
    return p;
  }
  const std::u32string_view list = part3.value_or(std::u32string_view());
  std::size_t pos = 0;
  for (;;) {
    while (pos < list.size() && text::is_white_space(list[pos])) ++pos;
    if (pos >= list.size()) break;
    const std::size_t key_start = pos;
    while (pos < list.size() && !text::is_white_space(list[pos]) && list[pos] != U'{') ++pos;
    // The key ends at white space or at the brace, so "one{x}" and "one {x}" read alike.
    const std::u32string_view key = list.substr(key_start, pos - key_start);
    const std::size_t open = list.find(U'{', pos);
    if (open == std::u32string_view::npos) break;
    const auto close = match_brace(list, open);
    if (!close) break;
    p.branches.emplace_back(std::u32string(key), std::u32string(list.substr(open + 1, *close - open - 1)));
    // Continues after the closing brace, so nested braces in a branch text are never taken for
    // keys of this list.
    pos = *close + 1;
  }
  return p;
}

std::string_view plural_category(std::string_view locale, std::uint64_t n) {
  // Pseudo-locales take the English rule.
  if (locale.size() > 2 && locale.starts_with("qps")) locale = "en";
  const std::string_view primary = locale.substr(0, locale.find('-'));
  const std::uint64_t mod10 = n % 10, mod100 = n % 100;
  const bool million = n != 0 && n % 1000000 == 0;
  if (primary.size() != 2) return n == 1 ? "one" : "other";
  if (in(primary, {"ja", "ko", "zh", "th", "vi", "id"})) return "other";
  if (primary == "fr") {
    if (n <= 1) return "one";
    return million ? "many" : "other";
  }
  // Must precede the next group, which also lists "pt": Brazilian counts 0 as "one", while "pt-PT"
  // falls through and gets "other". The comparison is case-sensitive, so locale has to be spelled
  // as in the catalog.
  if (in(primary, {"hi", "fa"}) || (primary == "pt" && (locale == "pt" || locale == "pt-BR"))) {
    return n <= 1 ? "one" : "other";
  }
  if (in(primary, {"pt", "es", "it"})) {
    if (n == 0) return "other";
    if (n == 1) return "one";
    return million ? "many" : "other";
  }
  // Last digit 2 to 4, except for numbers ending in 12 to 14: 22 and 104 qualify, 12 and 113 do
  // not.
  const bool few_slavic = mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14);
  if (in(primary, {"ru", "uk"})) {
    // 21 and 101 are "one" here, but 11 and 111 are "many". Polish below keeps "one" for 1 alone,
    // so 21 is "many" there.
    if (mod10 == 1 && mod100 != 11) return "one";
    return few_slavic ? "few" : "many";
  }
  if (primary == "pl") {
    if (n == 1) return "one";
    return few_slavic ? "few" : "many";
  }
  if (primary == "cs") {
    if (n == 1) return "one";
    return n >= 2 && n <= 4 ? "few" : "other";
  }
  if (primary == "ro") {
    if (n == 0) return "few";
    if (n == 1) return "one";
    // Goes by the last two digits: 119 is "few", while 101 and 120 are "other".
    return mod100 >= 2 && mod100 <= 19 ? "few" : "other";
  }
  if (primary == "ar") {
    if (n == 0) return "zero";
    if (n == 1) return "one";
    if (n == 2) return "two";
    if (mod100 >= 3 && mod100 <= 10) return "few";
    if (mod100 >= 11) return "many";
    // Left for numbers from 100 up that end in 00, 01 or 02, since 0, 1 and 2 themselves were
    // answered above.
    return "other";
  }
  if (primary == "he") {
    if (n == 1) return "one";
    if (n == 2) return "two";
    return "other";
  }
  return n == 1 ? "one" : "other";
}

std::string format_message(std::string_view message, MessageArgs args, std::string_view locale,
                           std::optional<std::string_view> number_text) {
  const std::u32string chars = text::utf8_to_u32(message, text::Utf8Replacement::per_byte);
  std::string out;
  out.reserve(message.size() + 16);
  // Depth starts at 0, and number_text serves any "#" outside a plural branch; without it, such a
  // "#" stays literal.
  Formatter(args, locale).run(chars, number_text, 0, out);
  return out;
}

}  // namespace velkrin::companion
