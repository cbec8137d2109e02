/*
 * Converts single JSON nodes into C++ values, checking the node's kind first and then, for
 * integers, the range. The record, list and map templates end up in these overloads for their
 * plain values. On failure the output is left untouched and an error text is returned.
 */
#include "companion/settings/json_record.h"

#include <limits>

#include "platform/path_text.h"

namespace velkrin::companion {

namespace {

// Shared by the three unsigned widths; U sets the limit, so 256 fails for uint8_t while 255 fits.
template <class U>
JsonResult read_unsigned(const JsonNode& n, U& out) {
  if (!n.is(JsonNode::Kind::unsigned_number)) {
    if (n.is(JsonNode::Kind::negative)) return json_fail("negative number");
    if (n.is(JsonNode::Kind::fraction)) return json_fail("not a whole number");
    return json_fail("expected a number");
  }
  if (n.unsigned_number > std::numeric_limits<U>::max()) return json_fail("number out of range");
  out = static_cast<U>(n.unsigned_number);
  return {};
}

}  // namespace

JsonResult json_read(const JsonNode& n, bool& out) {
  if (!n.is(JsonNode::Kind::boolean)) return json_fail("expected a boolean");
  out = n.boolean;
  return {};
}

JsonResult json_read(const JsonNode& n, std::uint64_t& out) { return read_unsigned(n, out); }
JsonResult json_read(const JsonNode& n, std::uint32_t& out) { return read_unsigned(n, out); }
JsonResult json_read(const JsonNode& n, std::uint8_t& out) { return read_unsigned(n, out); }

// Two kinds can fit here: negatives are already within int64_t, but unsigned values reach 2^64-1
// and need the check against 2^63-1 before the cast.
JsonResult json_read(const JsonNode& n, std::int64_t& out) {
  if (n.is(JsonNode::Kind::negative)) {
    out = n.negative;
    return {};
  }
  if (n.is(JsonNode::Kind::unsigned_number)) {
    if (n.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return json_fail("number out of range");
    }
    out = static_cast<std::int64_t>(n.unsigned_number);
    return {};
  }
  if (n.is(JsonNode::Kind::fraction)) return json_fail("not a whole number");
  return json_fail("expected a number");
}

JsonResult json_read(const JsonNode& n, std::string& out) {
  if (!n.is(JsonNode::Kind::string)) return json_fail("expected a string");
  out = n.text;
  return {};
}

JsonResult json_read(const JsonNode& n, std::filesystem::path& out) {
  if (!n.is(JsonNode::Kind::string)) return json_fail("expected a path");
  out = platform::path_from_utf8(n.text);
  return {};
}

}  // namespace velkrin::companion
