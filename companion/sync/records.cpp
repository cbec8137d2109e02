/*
 * Looks up one field of a record and answers by the type it really holds, so for the flag, text
 * and integer readers a missing field and one of another type give the same result.
 */
#include "companion/sync/records.h"

#include <algorithm>

namespace velkrin::companion::sync {

std::strong_ordering stamp_order(const Stamp& a, const Stamp& b) { return a <=> b; }

// The pointer leads into record.fields, so it is valid only while that entry and the record exist.
const Stamped* find_field(const Record& record, std::string_view name) {
  const auto it = record.fields.find(std::string(name));
  return it == record.fields.end() ? nullptr : &it->second;
}

bool field_is_true(const Record& record, std::string_view name) {
  const Stamped* f = find_field(record, name);
  if (f == nullptr) return false;
  const bool* b = std::get_if<bool>(&f->v);
  return b != nullptr && *b;
}

std::optional<std::string> text_field(const std::map<std::string, Stamped>& fields, std::string_view name) {
  const auto it = fields.find(std::string(name));
  if (it == fields.end()) return std::nullopt;
  // Text that is present but empty comes back as an empty string, distinct from nullopt.
  if (const auto* s = std::get_if<std::string>(&it->second.v)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> integer_field(const std::map<std::string, Stamped>& fields, std::string_view name) {
  const auto it = fields.find(std::string(name));
  if (it == fields.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.v)) return *i;
  return std::nullopt;
}

// Order counts: {"a", "b"} and {"b", "a"} are not equal.
bool text_lists_equal(const TextList& a, const TextList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velkrin::companion::sync
