#include "app/commands/arguments.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace velkrin::app {

namespace {

using nlohmann::json;

// A message of the decoder, or none when the value fits.
using Problem = std::optional<std::string>;

bool is_unsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// [wall ms, clock counter, device]: exactly three elements.
bool is_stamp(const json& v) {
  return v.is_array() && v.size() == 3 && is_unsigned(v[0]) && is_unsigned(v[1]) &&
         v[1].get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max() && v[2].is_string();
}

Problem expect(bool ok, std::string_view what) {
  if (ok) return std::nullopt;
  return "expected " + std::string(what);
}

Problem check_word(const json& v, const std::vector<std::string_view>& words) {
  // A name may also come as an object whose single key is that name.
  if (v.is_object() && v.size() == 1) return check_word(json(v.begin().key()), words);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (std::find(words.begin(), words.end(), s) != words.end()) return std::nullopt;
    std::string list;
    for (auto w : words) list += (list.empty() ? "`" : ", `") + std::string(w) + "`";
    return "unknown variant `" + s + "`, expected one of " + list;
  }
  return "expected a string";
}

struct Field {
  std::string_view name;
  ArgType type;
  std::vector<std::string_view> words = {};
};

Problem check_value(const json& v, ArgType type, const std::vector<std::string_view>& words);

// A record: every field present (optional ones may be null) and of its type.
// Absent fields: refused unless optional by type, or every field may be
// absent (a record whose reader gives each one a default).
enum class Absent { refused, defaulted };

Problem check_record(const json& v, std::initializer_list<Field> fields, Absent absent = Absent::refused) {
  if (!v.is_object()) return "expected a map";
  for (const auto& f : fields) {
    const auto it = v.find(f.name);
    const bool optional =
        absent == Absent::defaulted || f.type == ArgType::opt_text || f.type == ArgType::opt_bool;
    if (it == v.end()) {
      if (optional) continue;
      return "missing field `" + std::string(f.name) + "`";
    }
    if (auto p = check_value(*it, f.type, f.words)) return "field `" + std::string(f.name) + "`: " + *p;
  }
  return std::nullopt;
}

Problem check_capture_destination(const json& v) {
  if (!v.is_object()) return "expected a map";
  const auto mode = v.find("mode");
  if (mode == v.end()) return "missing field `mode`";
  if (auto p = check_word(*mode, {"folder", "insert"})) return p;
  if (mode->get_ref<const std::string&>() == "folder") {
    const auto path = v.find("path");
    if (path == v.end()) return "missing field `path`";
    if (!path->is_string()) return "field `path`: expected a string";
  }
  return std::nullopt;
}

Problem check_value(const json& v, ArgType type, const std::vector<std::string_view>& words) {
  switch (type) {
    case ArgType::text:
      return expect(v.is_string(), "a string");
    case ArgType::opt_text:
      return expect(v.is_null() || v.is_string(), "a string or null");
    case ArgType::boolean:
      return expect(v.is_boolean(), "a boolean");
    case ArgType::opt_bool:
      return expect(v.is_null() || v.is_boolean(), "a boolean or null");
    case ArgType::u64:
      return expect(is_unsigned(v), "a non-negative integer below 2^64");
    case ArgType::u32:
      return expect(is_unsigned(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max(),
                    "a non-negative integer below 2^32");
    case ArgType::text_list:
      return expect(v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); }),
                    "a list of strings");
    case ArgType::stamp_list:
      return expect(v.is_array() && std::all_of(v.begin(), v.end(), is_stamp), "a list of [u64, u32, string] stamps");
    case ArgType::json:
      return std::nullopt;
    case ArgType::word:
      return check_word(v, words);
    case ArgType::channel:
      return std::nullopt;  // checked against the page's channels by the caller
    case ArgType::stream_prefs:
      return check_record(v, {{"camera", ArgType::boolean, {}},
                              {"mirror", ArgType::boolean, {}},
                              {"virtual_camera", ArgType::boolean, {}},
                              {"audio_output", ArgType::opt_text, {}},
                              {"play_audio", ArgType::boolean, {}},
                              {"mirror_on_top", ArgType::boolean, {}}});
    case ArgType::backup_settings:
      return check_record(v, {{"enabled", ArgType::boolean, {}},
                              {"folder", ArgType::opt_text, {}},
                              {"layout", ArgType::word, {"year_month", "year_date"}},
                              {"naming", ArgType::word, {"original", "date"}},
                              {"sidecars", ArgType::boolean, {}}});
    case ArgType::sync_settings:
      return check_record(v, {{"record_pc_copies", ArgType::boolean, {}},
                              {"ignore_private", ArgType::boolean, {}},
                              {"exclude_apps", ArgType::text_list, {}},
                              {"max_items", ArgType::u64, {}},
                              {"max_days", ArgType::u64, {}},
                              {"image_cap_mib", ArgType::u64, {}},
                              {"history_hotkey", ArgType::boolean, {}}},
                          Absent::defaulted);
    case ArgType::notify_settings:
      return check_record(v, {{"enabled", ArgType::boolean, {}},
                              {"toasts", ArgType::boolean, {}},
                              {"hide_previews", ArgType::boolean, {}},
                              {"muted_apps", ArgType::text_list, {}}});
    case ArgType::capture_settings: {
      if (auto p = check_record(v, {{"hotkey", ArgType::boolean, {}},
                                    {"destination", ArgType::json, {}},
                                    {"original_photos", ArgType::boolean, {}},
                                    {"printing", ArgType::boolean, {}}})) {
        return p;
      }
      if (auto p = check_capture_destination(v["destination"])) return "field `destination`: " + *p;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool optional_type(ArgType type) { return type == ArgType::opt_text || type == ArgType::opt_bool; }

std::string invalid(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(message);
}

}  // namespace

const nlohmann::json& DecodedArgs::operator[](std::string_view key) const {
  static const nlohmann::json null_value;
  const auto it = values.find(key);
  return it == values.end() ? null_value : it->second;
}

std::expected<DecodedArgs, std::string> decode_args(std::string_view command, std::string_view args_json,
                                                    const std::vector<ArgSpec>& specs,
                                                    const platform::Invocation& invocation) {
  DecodedArgs out;
  if (specs.empty()) return out;
  const json args = json::parse(args_json.empty() ? std::string_view("{}") : args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected(invalid(command, specs.front().key, "the arguments are not a JSON object"));
  }
  for (const auto& spec : specs) {
    const auto it = args.find(spec.key);
    if (it == args.end()) {
      if (optional_type(spec.type)) {
        out.values.emplace(std::string(spec.key), nullptr);
        continue;
      }
      return std::unexpected("command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    if (spec.type == ArgType::channel) {
      const auto id = it->is_object() ? it->find("__channel") : it->end();
      std::shared_ptr<platform::Channel> channel;
      if (it->is_object() && id != it->end() && is_unsigned(*id) && invocation.channel) {
        channel = invocation.channel(id->get<std::uint64_t>());
      }
      if (!channel) {
        return std::unexpected("invalid channel `" + std::string(spec.key) + "` for command `" +
                               std::string(command) + "`");
      }
      out.channels.emplace(std::string(spec.key), std::move(channel));
      continue;
    }
    if (auto problem = check_value(*it, spec.type, spec.words)) {
      return std::unexpected(invalid(command, spec.key, *problem));
    }
    out.values.emplace(std::string(spec.key), *it);
  }
  return out;
}

}  // namespace velkrin::app
