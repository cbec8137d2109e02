#pragma once
// A parsed JSON document that keeps what the settings readers must see and a
// plain JSON object would hide: every member of an object in file order
// (duplicates included), and whether a number was written as a whole number.
//
// The text is untrusted (a user may edit it, a crash may truncate it), so the
// parser bounds the nesting and never throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkrin::companion {

// Deeper documents are refused; no settings record comes near this.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonMember;

struct JsonNode {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    negative,  // a whole number below zero, in `negative`
    unsigned_number,  // a whole number from zero, in `unsigned_number`
    fraction,  // any number written with a fraction or an exponent, or too large
    string,
    array,
    object,
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_number = 0;
  std::string text;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;  // in file order, duplicates kept

  bool is(Kind k) const { return kind == k; }
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Parses exactly one JSON value: UTF-8 without a byte-order mark, nothing but
// JSON white space after it, strings of valid UTF-8, at most max_depth
// nested arrays and objects. nullopt for anything else.
std::optional<JsonNode> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace velkrin::companion
