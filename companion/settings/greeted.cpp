/*
 * Loads, extends and saves the set of phone ids already greeted. Text is parsed into a JSON tree,
 * checked into a record holding a plain vector, and only then turned into a set; saving walks the
 * set back into an array.
 */
#include "companion/settings/greeted.h"

#include <vector>

#include "companion/settings/json_record.h"
#include "companion/settings/settings_file.h"

namespace velkrin::companion {

namespace {

struct GreetedRecord {
  std::vector<std::string> devices;
};

// The key is not required, so {} reads as an empty set and not as a broken file.
constexpr JsonField<GreetedRecord> kGreetedFields[] = {
    {"devices", false, &json_member<&GreetedRecord::devices>},
};

OrderedJson to_json(const Greeted& greeted) {
  OrderedJson devices = OrderedJson::array();
  for (const auto& id : greeted) devices.push_back(id);
  OrderedJson root = OrderedJson::object();
  root["devices"] = std::move(devices);
  return root;
}

}  // namespace

std::optional<Greeted> greeted_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  GreetedRecord r;
  if (!json_read_record<GreetedRecord>(*root, kGreetedFields, r)) return std::nullopt;
  // The set sorts and drops repeats: B, A, B becomes A, B.
  return Greeted(r.devices.begin(), r.devices.end());
}

Greeted read_greeted(const std::filesystem::path& path) {
  return read_settings_file<Greeted>(path, greeted_from_json);
}

bool greeted_insert(Greeted& greeted, std::string_view device_id) { return greeted.emplace(device_id).second; }

std::expected<void, std::error_code> write_greeted(const std::filesystem::path& path, const Greeted& greeted) {
  return save_json_file(path, to_json(greeted), JsonLayout::compact, SaveMethod::json_tmp_sibling);
}

}  // namespace velkrin::companion
