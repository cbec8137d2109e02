/*
 * Turns JSON values into text, puts text on disk and reads it back leniently. A save runs
 * dump_json first and then save_text_file, which creates the folder and hands the bytes to the
 * writer chosen by SaveMethod; failures come back as error codes. A read passes from
 * read_text_file through read_settings_text to read_json_file, and on the way the error codes
 * become nullopt, which tells the caller to use its defaults.
 */
#include "companion/settings/settings_file.h"

#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "platform/file.h"

namespace velkrin::companion {

std::expected<std::string, std::error_code> dump_json(const OrderedJson& value, JsonLayout layout) {
  try {
    // In nlohmann's dump an indent of -1 gives one line without blanks, while 2 puts each member
    // on its own line.
    return value.dump(layout == JsonLayout::pretty ? 2 : -1);
  } catch (const nlohmann::json::exception&) {
    // Only invalid UTF-8 in a text can make the writer fail.
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
}

std::filesystem::path save_sibling(const std::filesystem::path& target, SaveMethod method) {
  auto p = target;
  switch (method) {
    // The new extension takes the place of the last one only: "a.b.json" gives "a.b.json.tmp" here
    // and "a.b.tmp" below.
    case SaveMethod::json_tmp_sibling: p.replace_extension("json.tmp"); return p;
    case SaveMethod::tmp_sibling:
    case SaveMethod::atomic: p.replace_extension("tmp"); return p;
    case SaveMethod::in_place: return {};
  }
  return {};
}

std::expected<void, std::error_code> save_text_file(const std::filesystem::path& target, std::string_view text,
                                                     SaveMethod method) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  const auto bytes = as_bytes(text);
  switch (method) {
    case SaveMethod::json_tmp_sibling:
    case SaveMethod::tmp_sibling:
      return fs::write_via_sibling(target, save_sibling(target, method), bytes, fs::Durability::no_flush);
    case SaveMethod::atomic: return fs::write_atomic(target, bytes);
    case SaveMethod::in_place: {
      auto file = platform::real_file_system().open(
          target, {.access = platform::Access::write, .creation = platform::Creation::create_or_truncate});
      if (!file) return std::unexpected(file.error());
      const auto written = file->write_all(bytes);
      // The file is closed even after a failed write, and the write error is reported first as the
      // earlier cause. A close error alone still fails the save.
      const auto closed = file->close();
      if (!written) return std::unexpected(written.error());
      if (!closed) return std::unexpected(closed.error());
      return {};
    }
  }
  return {};
}

std::expected<void, std::error_code> save_json_file(const std::filesystem::path& target, const OrderedJson& value,
                                                    JsonLayout layout, SaveMethod method) {
  auto text = dump_json(value, layout);
  if (!text) return std::unexpected(text.error());
  return save_text_file(target, *text, method);
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(as_chars(*bytes));
}

std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (text) return std::move(*text);
  // Comparing with std::errc goes through the portable error condition, so the system's own code
  // for a missing file matches too.
  if (text.error() != std::errc::no_such_file_or_directory) {
    log::warn("settings file not read: its defaults are used",
              {{"file", platform::path_utf8(path)}, {"error", text.error().message()}});
  }
  return std::nullopt;
}

std::optional<JsonNode> read_json_file(const std::filesystem::path& path) {
  auto text = read_settings_text(path);
  if (!text) return std::nullopt;
  auto node = parse_json(*text);
  // Only text that was read and then refused by the parser gets here; an unreadable file has
  // already returned above and stays in place.
  if (!node) set_damaged_settings_aside(path, "not one well-formed JSON value");
  return node;
}

}  // namespace velkrin::companion
