/*
 * Remembers which version of each watched item was sent and keeps that in a JSON file. A caller
 * asks ledger_already_sent, records the item after sending it, and saves with write_ledger;
 * recording alone changes only memory. The reader and the writer share one fixed order of three
 * numbers per item, so a change to one needs the same change in the other.
 */
#include "companion/settings/watch_ledger.h"

#include "companion/settings/json_record.h"

namespace velkrin::companion {

// Written as the array [size, mtime_ms, files].
JsonResult json_read(const JsonNode& n, LedgerEntry& out) {
  // The count is tested before the elements are indexed, and a fourth number is refused as well.
  if (!n.is(JsonNode::Kind::array) || n.items.size() != 3) return json_fail("expected three numbers");
  if (auto r = json_read(n.items[0], out.size); !r) return r;
  if (auto r = json_read(n.items[1], out.mtime_ms); !r) return r;
  return json_read(n.items[2], out.files);
}

namespace {

// Here "sent" is required, so "{}" is refused and not read as an empty ledger.
constexpr JsonField<Ledger> kWatchLedgerFields[] = {
    {"sent", true, &json_member<&Ledger::sent>},
};

}  // namespace

bool ledger_already_sent(const Ledger& ledger, std::string_view name, const LedgerEntry& entry) {
  const auto it = ledger.sent.find(std::string(name));
  // Equality is exact, so an older modification time also counts as a change.
  return it != ledger.sent.end() && it->second == entry;
}

void ledger_record(Ledger& ledger, std::string_view name, const LedgerEntry& entry) {
  ledger.sent.insert_or_assign(std::string(name), entry);
}

std::optional<Ledger> ledger_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  Ledger l;
  if (!json_read_record<Ledger>(*root, kWatchLedgerFields, l)) return std::nullopt;
  return l;
}

OrderedJson ledger_to_json(const Ledger& ledger) {
  OrderedJson sent = OrderedJson::object();
  // The map is walked in name order, so equal ledgers give equal text.
  for (const auto& [name, e] : ledger.sent) {
    OrderedJson a = OrderedJson::array();
    a.push_back(e.size);
    a.push_back(e.mtime_ms);
    a.push_back(e.files);
    sent[name] = std::move(a);
  }
  OrderedJson root = OrderedJson::object();
  root["sent"] = std::move(sent);
  return root;
}

Ledger read_ledger(const std::filesystem::path& path) {
  return read_settings_file<Ledger>(path, ledger_from_json);
}

std::expected<void, std::error_code> write_ledger(const std::filesystem::path& path, const Ledger& ledger) {
  return save_json_file(path, ledger_to_json(ledger), JsonLayout::compact, SaveMethod::tmp_sibling);
}

}  // namespace velkrin::companion
