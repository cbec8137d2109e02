/*
 * Keeps the record of stored backup items: creates it, reads it from JSON, writes it back and adds
 * up its sizes; two helpers choose the backup folder and convert timestamps. Parsing runs from the
 * text to a root node, then through one field table for the manifest and another for each item,
 * and a failure goes back to the caller as text. Saving builds an ordered object, turns it into
 * compact text and replaces the target by way of a temporary file beside it.
 */
#include "companion/backup/manifest.h"

#include <limits>

#include "companion/files/names.h"
#include "companion/settings/json_record.h"
#include "core/fs/atomic_file.h"
#include "platform/path_text.h"

namespace velkrin::companion {

JsonResult json_read(const JsonNode& n, Manifest::Entry& out);

namespace {

constexpr JsonField<Manifest::Entry> kEntryFields[] = {
    {"path", true, &json_member<&Manifest::Entry::path>},
    {"size", true, &json_member<&Manifest::Entry::size>},
    {"created_ms", true, &json_member<&Manifest::Entry::created_ms>},
    {"kind", true, &json_member<&Manifest::Entry::kind>},
    {"added_ms", true, &json_member<&Manifest::Entry::added_ms>},
};

constexpr JsonField<Manifest> kManifestFields[] = {
    {"version", false, &json_member<&Manifest::version>},       {"phone_id", false, &json_member<&Manifest::phone_id>},
    {"phone_name", false, &json_member<&Manifest::phone_name>}, {"items", false, &json_member<&Manifest::items>},
    {"last_ms", false, &json_member<&Manifest::last_ms>},
};

bool blank(std::string_view s) {
  // An empty string counts as blank too, since the search finds nothing in it.
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

JsonResult json_read(const JsonNode& n, Manifest::Entry& out) {
  return json_read_record<Manifest::Entry>(n, kEntryFields, out);
}

Manifest new_manifest(std::string_view phone_id, std::string_view phone_name) {
  Manifest m;
  m.version = 1;
  m.phone_id = phone_id;
  m.phone_name = phone_name;
  return m;
}

std::expected<Manifest, std::string> manifest_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::unexpected("not well-formed JSON");
  Manifest m;
  if (auto r = json_read_record<Manifest>(*root, kManifestFields, m); !r) return std::unexpected(r.error());
  return m;
}

OrderedJson manifest_to_json(const Manifest& m) {
  // The map iterates in byte order of the ids and OrderedJson keeps insertion order, so equal
  // manifests give identical text.
  OrderedJson items = OrderedJson::object();
  for (const auto& [id, e] : m.items) {
    OrderedJson o = OrderedJson::object();
    o["path"] = e.path;
    o["size"] = e.size;
    o["created_ms"] = e.created_ms;
    o["kind"] = e.kind;
    o["added_ms"] = e.added_ms;
    items[id] = std::move(o);
  }
  OrderedJson root = OrderedJson::object();
  root["version"] = m.version;
  root["phone_id"] = m.phone_id;
  root["phone_name"] = m.phone_name;
  root["items"] = std::move(items);
  root["last_ms"] = m.last_ms ? OrderedJson(*m.last_ms) : OrderedJson(nullptr);
  return root;
}

std::expected<void, std::error_code> save_manifest(const Manifest& manifest, const std::filesystem::path& folder) {
  std::error_code ec;
  // This overload reports failure through ec instead of throwing; a folder that already exists is
  // not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  auto text = dump_json(manifest_to_json(manifest), JsonLayout::compact);
  if (!text) return std::unexpected(text.error());
  const auto target = folder / kManifestFile;
  auto sibling = target;
  // += extends the file name itself, while / would make .tmp a child of the target. A sibling also
  // lies in the same folder, so the rename need not cross file systems.
  sibling += ".tmp";
  return fs::write_via_sibling(target, sibling, as_bytes(*text), fs::Durability::no_flush);
}

std::uint64_t manifest_total_bytes(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [id, e] : manifest.items) {
    // Compares with the room left before adding, because the sum itself could wrap. With total at
    // the maximum minus 1 and a size of 2, the room is 1, so total becomes the maximum, and later
    // sizes leave it there.
    total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + e.size;
  }
  return total;
}

std::filesystem::path default_backup_folder(const std::optional<std::string>& configured,
                                            const std::filesystem::path& pictures, std::string_view phone_name) {
  const std::filesystem::path root =
      configured && !blank(*configured) ? platform::path_from_utf8(*configured) : pictures / "iPhone Backup";
  return root / platform::path_from_utf8(windows_safe_name(phone_name));
}

std::chrono::sys_time<std::chrono::milliseconds> system_time_from_ms(std::int64_t ms) {
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
}

}  // namespace velkrin::companion
