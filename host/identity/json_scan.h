#pragma once
// A small JSON reader for texts that hold secrets (the identity record). It
// works on the caller's buffer and copies nothing but what the caller asks
// for, into the caller's own (self-wiping) buffer, so that no fragment of a
// key is left in memory the reader allocated. General settings files use
// companion/settings/json_node.h instead.
//
// The grammar is RFC 8259's: strings of valid UTF-8 with the standard
// escapes, numbers, literals, arrays and objects nested at most kMaxDepth
// deep. No state beyond the cursor; one thread at a time per cursor.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "platform/secret_bytes.h"

namespace velkrin::host {

class JsonScan {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  explicit JsonScan(ByteView text) : text_(text) {}

  // Skips JSON white space.
  void skip_space();
  // Whether the cursor, after white space, is at the given character; consumes
  // it when it is.
  bool take(char c);
  // Whether only white space is left.
  bool at_end();
  // Reads one string at the cursor (after white space) and appends its
  // decoded bytes to out. Nothing is appended before the string proved whole,
  // except into out itself, which the caller owns and wipes.
  std::expected<void, std::string> string(platform::SecretBytes& out);
  std::expected<std::string, std::string> key();
  // One whole number at the cursor, at most `max`; a fraction, an exponent, a
  // sign or a larger value is refused.
  std::expected<std::uint64_t, std::string> unsigned_number(std::uint64_t max);
  // Skips one value of any kind.
  std::expected<void, std::string> skip_value(std::size_t depth = 0);

  // "<what> at offset N" for the cursor's place.
  std::string error_here(std::string_view what) const;

 private:
  std::expected<void, std::string> string_into(platform::SecretBytes* out);
  std::expected<void, std::string> number();
  std::optional<std::uint8_t> peek() const;

  ByteView text_;
  std::size_t pos_ = 0;
};

// Whether bytes are one complete JSON value, optionally surrounded by white
// space. Allocates nothing.
bool is_json_document(ByteView bytes);

}  // namespace velkrin::host
