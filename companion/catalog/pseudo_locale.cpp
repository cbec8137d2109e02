/*
 * Rewrites an English catalog message into accented, bracketed and padded text that the formatter
 * can still read. The message is decoded to code points, walked once by pseudo and encoded again.
 * At a brace, pseudo relies on the formatter's own match_brace and parse_placeholder, so both see
 * the same structure; plural and select branches go through pseudo again, each padded for its own
 * letters. Filler words use the same letter table as the text.
 */
#include "companion/catalog/pseudo_locale.h"

#include <array>

#include "companion/catalog/message_format.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

constexpr std::u32string_view kLetters = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Same order as kLetters: lower case at 0 to 25, upper case at 26 to 51. look_alike computes its
// index from that, so "Q" reads 26 + 16 = 42.
constexpr std::u32string_view kLookAlikes =
    U"áƀçðéƒĝĥîĵķļɱñöþǫŕšţûṽŵẋýžÅƁÇÐÉƑĜĤÎĴĶĻṀÑÖÞǪŔŠŢÛṼŴẊÝŽ";
// A look-alike typed as a letter plus a combining accent would count as two characters and shift
// every entry after it; the size check stops that at compile time.
static_assert(kLetters.size() == 52 && kLookAlikes.size() == 52);

constexpr std::array<std::string_view, 12> kLatinFiller = {
    "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do", "eiusmod", "tempor"};

char32_t look_alike(char32_t c) {
  if (c >= U'a' && c <= U'z') return kLookAlikes[c - U'a'];
  if (c >= U'A' && c <= U'Z') return kLookAlikes[26 + (c - U'A')];
  return c;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The filler words written through the letter table, built once.
const std::array<std::u32string, 12>& filler_words() {
  static const std::array<std::u32string, 12> words = [] {
    std::array<std::u32string, 12> w;
    for (std::size_t i = 0; i < kLatinFiller.size(); ++i) {
      for (char ch : kLatinFiller[i]) w[i].push_back(look_alike(static_cast<char32_t>(ch)));
    }
    return w;
  }();
  return words;
}

// depth counts the plural and select levels around msg. The result has its opening bracket even
// for empty input.
std::u32string pseudo(std::u32string_view msg, int depth) {
  std::u32string out;
  out.reserve(msg.size() * 2 + 8);
  std::size_t letters = 0;
  std::size_t i = 0;
  while (i < msg.size()) {
    const char32_t c = msg[i];
    if (c == U'{') {
      const auto close = match_brace(msg, i);
      if (!close) {
        out.push_back(U'{');
        ++i;
        continue;
      }
      const std::u32string_view content = msg.substr(i + 1, *close - i - 1);
      const Placeholder p = parse_placeholder(content);
      // A simple placeholder is copied exactly, since a changed name would no longer match its
      // argument. Its letters are not counted either: "Connected to {phone}" has 11, not 16.
      if (p.kind == PlaceholderKind::simple) {
        out += U'{';
        out += content;
        out += U'}';
      } else {
        // Rebuilt from the parsed parts, with name and keys unaccented so the formatter still
        // finds them. Spacing becomes uniform: "{x,select,a{Hi}" starts as "{x, select, a {".
        out += U'{';
        out += p.name;
        out += p.kind == PlaceholderKind::plural ? U", plural," : U", select,";
        for (const auto& [key, text] : p.branches) {
          out += U' ';
          out += key;
          out += U" {";
          if (depth >= kMaxMessageNesting) {
            out += text;  // too deep to transform; left for the formatter as it stands
          } else {
            std::u32string inner = pseudo(text, depth + 1);
            while (!inner.empty() && inner.back() == U']') inner.pop_back();
            out += inner;
          }
          out += U'}';
        }
        out += U'}';
      }
      i = *close + 1;
      continue;
    }
    if (is_ascii_letter(c)) ++letters;
    out.push_back(look_alike(c));
    ++i;
  }
  // Integer form of the rounding: 4 letters give 12 / 5 = 2, 11 give 26 / 5 = 5, and 0 gives 0.
  const std::size_t pad = (letters * 2 + 4) / 5;  // 40 %, rounded up
  std::u32string result = U"[";
  result += out;
  if (pad > 0) {
    const auto& words = filler_words();
    std::size_t taken = 0;
    // Starts at the second word and adds whole words, so the padding may overshoot: a pad of 6
    // takes two words of 5 letters. Spaces are not counted.
    for (std::size_t k = 1; taken < pad; ++k) {
      const std::u32string& w = words[k % words.size()];
      result += U' ';
      result += w;
      taken += w.size();
    }
  }
  result += U']';
  return result;
}

}  // namespace

std::string pseudo_localize(std::string_view message) {
  // Working on code points keeps every position from match_brace on a character boundary.
  return text::encode_utf8(pseudo(text::utf8_to_u32(message, text::Utf8Replacement::per_byte), 0));
}

}  // namespace velkrin::companion
