#pragma once
// The four words that the PC and the phone both show after pairing, so that
// the user can see that each side holds the other's real key.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::pairing {

inline constexpr std::size_t kWordListSize = 7776;

using SecurityWords = std::array<std::string_view, 4>;

// The word list's text as built into the program: lines of five dice digits,
// a tab and the word.
std::string_view embedded_word_list_text();

// The words of a list text in line order: per line (LF, or CR LF), the text
// after the first tab up to the next tab or the line's end, trimmed of white
// space; lines without a tab give no word. The views point into text.
std::vector<std::string_view> parse_word_list(std::string_view text);

// The built-in list, parsed once on first use (other threads wait for that
// parse) and shared read-only afterwards; always 7776 words.
const std::vector<std::string_view>& word_list();

// Four words from the two 32-byte static public keys, in display order. The
// order of the arguments does not matter; equal keys are fine. Never fails;
// the views point into the shared list.
SecurityWords security_words(std::span<const std::uint8_t, 32> key_a, std::span<const std::uint8_t, 32> key_b);

// The words joined by single spaces, as the host shows them.
std::string security_words_text(const SecurityWords& words);

}  // namespace velkrin::pairing
