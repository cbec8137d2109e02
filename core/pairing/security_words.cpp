/*
 * Turns two 32-byte keys into four words that people can compare. The keys are put in order before
 * hashing, so both devices get the same words whichever key each passes first. The hash output
 * becomes one number, whose digits in base kWordListSize pick the words from a list parsed on
 * first use.
 */
#include "core/pairing/security_words.h"

#include <algorithm>
#include <cstdlib>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/pairing/labels.h"

namespace velkrin::pairing {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The results are views into text, so text must outlive them. A line without a tab is skipped;
// "x\tword\ty" gives "word".
std::vector<std::string_view> parse_word_list(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab + 1);
    // Without a second tab, find returns npos and the whole remainder is kept.
    rest = rest.substr(0, rest.find('\t'));
    words.push_back(trim(rest));
  }
  return words;
}

// The first call parses the list; threads arriving meanwhile wait for it, as C++ guarantees for
// local statics.
const std::vector<std::string_view>& word_list() {
  // Never destroyed: a pairing may still run while the process exits.
  static const auto& list = *new std::vector<std::string_view>([] {
    auto words = parse_word_list(embedded_word_list_text());
    // The build checks the list; a different count here means a broken build.
    if (words.size() != kWordListSize) std::abort();
    return words;
  }());
  return list;
}

SecurityWords security_words(std::span<const std::uint8_t, 32> key_a, std::span<const std::uint8_t, 32> key_b) {
  // Equal keys count as a_first, and either order then gives the same input.
  const bool a_first = !std::lexicographical_compare(key_b.begin(), key_b.end(), key_a.begin(), key_a.end());
  Bytes ikm;
  ikm.reserve(64);
  append(ikm, a_first ? key_a : key_b);
  append(ikm, a_first ? key_b : key_a);
  const auto okm = crypto::hkdf({}, ikm, as_bytes(kSecurityWordsLabel), 8);
  std::uint64_t v = 0;
  // Big-endian: the first output byte ends up as the highest of v.
  for (std::uint8_t byte : *okm) v = (v << 8) | byte;

  constexpr std::uint64_t n = kWordListSize;
  v %= n * n * n * n;
  const auto& list = word_list();
  SecurityWords out;
  // Takes digits from the lowest up, filling from the back: for v = a*n*n*n + b*n*n + c*n + d,
  // out[3] is list[d] and out[0] is list[a].
  for (std::size_t i = 4; i-- > 0;) {
    out[i] = list[static_cast<std::size_t>(v % n)];
    v /= n;
  }
  return out;
}

std::string security_words_text(const SecurityWords& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace velkrin::pairing
