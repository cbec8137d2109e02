#pragma once
// Reading records out of a JsonNode by the settings files' rules:
// - a record is an object whose known keys are matched by name (unknown keys
//   are skipped, a known key given twice is an error), or an array holding its
//   values in key order (values missing at the end take their defaults);
// - a map (an object keyed by text) lets a later key replace an earlier one;
// - a value of the wrong JSON type is an error; null only where the field is
//   optional; whole numbers must fit their field (no sign, fraction or
//   overflow where none is allowed);
// - an enumeration is a text, or an object whose only key is that text and
//   whose value is null.
// Every reader returns an error text; callers that only need "broken" drop it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/settings/json_node.h"

namespace velkrin::companion {

using JsonResult = std::expected<void, std::string>;

inline JsonResult json_fail(std::string why) { return std::unexpected(std::move(why)); }

JsonResult json_read(const JsonNode& n, bool& out);
JsonResult json_read(const JsonNode& n, std::uint64_t& out);
JsonResult json_read(const JsonNode& n, std::int64_t& out);
JsonResult json_read(const JsonNode& n, std::uint32_t& out);
JsonResult json_read(const JsonNode& n, std::uint8_t& out);
JsonResult json_read(const JsonNode& n, std::string& out);
// A path is read from its text.
JsonResult json_read(const JsonNode& n, std::filesystem::path& out);

// null means "not set".
template <class T>
JsonResult json_read(const JsonNode& n, std::optional<T>& out) {
  if (n.is(JsonNode::Kind::null)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = json_read(n, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
JsonResult json_read(const JsonNode& n, std::vector<T>& out) {
  if (!n.is(JsonNode::Kind::array)) return json_fail("expected an array");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T value{};
    if (auto r = json_read(item, value); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// Exactly N elements.
template <class T, std::size_t N>
JsonResult json_read(const JsonNode& n, std::array<T, N>& out) {
  if (!n.is(JsonNode::Kind::array)) return json_fail("expected an array");
  if (n.items.size() != N) return json_fail("expected an array of " + std::to_string(N) + " elements");
  for (std::size_t i = 0; i < N; ++i) {
    if (auto r = json_read(n.items[i], out[i]); !r) return r;
  }
  return {};
}

// A map keyed by text: a key that occurs again replaces the earlier entry.
template <class V>
JsonResult json_read(const JsonNode& n, std::map<std::string, V>& out) {
  if (!n.is(JsonNode::Kind::object)) return json_fail("expected an object");
  out.clear();
  for (const auto& [key, value] : n.members) {
    V v{};
    if (auto r = json_read(value, v); !r) return r;
    out.insert_or_assign(key, std::move(v));
  }
  return {};
}

// An enumeration: "word" or {"word": null}.
template <class E>
JsonResult json_read_enum(const JsonNode& n, std::span<const std::pair<std::string_view, E>> words, E& out) {
  const std::string* word = nullptr;
  if (n.is(JsonNode::Kind::string)) {
    word = &n.text;
  } else if (n.is(JsonNode::Kind::object) && n.members.size() == 1 &&
             n.members[0].value.is(JsonNode::Kind::null)) {
    word = &n.members[0].key;
  } else {
    return json_fail("expected a variant name");
  }
  for (const auto& [w, value] : words) {
    if (*word == w) {
      out = value;
      return {};
    }
  }
  return json_fail("unknown variant " + *word);
}

// One field of a record: its key, whether a file without it is broken, and
// how its value is read into the record.
template <class R>
struct JsonField {
  std::string_view key;
  bool required;
  JsonResult (*read)(const JsonNode&, R&);
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};

// The reader of a plain member: JsonField<R>{"key", false, &json_member<&R::field>}.
template <auto M>
JsonResult json_member(const JsonNode& n, typename MemberPointer<decltype(M)>::Record& r) {
  return json_read(n, r.*M);
}

// Reads a record (object or array form) into out, whose absent fields keep
// the defaults they already hold.
template <class R>
JsonResult json_read_record(const JsonNode& n, std::span<const JsonField<R>> fields, R& out) {
  std::vector<bool> seen(fields.size(), false);
  if (n.is(JsonNode::Kind::object)) {
    for (const auto& [key, value] : n.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return json_fail("duplicate field " + key);
        seen[i] = true;
        if (auto r = fields[i].read(value, out); !r) return json_fail(key + ": " + r.error());
        break;
      }
    }
  } else if (n.is(JsonNode::Kind::array)) {
    if (n.items.size() > fields.size()) return json_fail("too many values");
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      seen[i] = true;
      if (auto r = fields[i].read(n.items[i], out); !r) return json_fail(std::string(fields[i].key) + ": " + r.error());
    }
  } else {
    return json_fail("expected an object");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return json_fail("missing field " + std::string(fields[i].key));
  }
  return {};
}

}  // namespace velkrin::companion
