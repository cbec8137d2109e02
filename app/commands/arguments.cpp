/*
 * Decodes the JSON argument object of a command into typed C++ values, following a list of specs.
 * decode_args parses the text once, then takes the specs in order: check_value tests the JSON
 * shape and words the complaint, and only then does typed read the value, since its plain reads
 * rely on that check. Records are checked field by field against record_fields; some are then read
 * here, others handed to the readers of the settings files. Channels take their own path and land
 * in a separate map. The first problem ends the decoding with a message.
 */
#include "app/commands/arguments.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "companion/settings/json_node.h"

namespace velkrin::app {

namespace {

using nlohmann::json;

// A message of the decoder, or none when the value fits.
using Problem = std::optional<std::string>;

// Goes by the JSON number kind, so 5 passes while -1 and 5.0 do not. The signed branch covers a
// non-negative value stored as a signed integer.
bool is_unsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_u32(const json& v) {
  // The kind is tested first because get would throw on a string or another non-number.
  return is_unsigned(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// [wall ms, clock counter, device]: exactly three elements.
bool is_stamp(const json& v) {
  // The size test has to precede the indexing, which is not bounds checked on a const array.
  return v.is_array() && v.size() == 3 && is_unsigned(v[0]) && is_u32(v[1]) && v[2].is_string();
}

Problem expect(bool ok, std::string_view what) {
  if (ok) return std::nullopt;
  return "expected " + std::string(what);
}

// The name a word value carries: a string, or an object whose single key is
// that name.
std::optional<std::string> word_name(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Only the key counts here; the value behind it is not looked at, so {"date": 5} reads as
  // "date".
  if (v.is_object() && v.size() == 1) return v.begin().key();
  return std::nullopt;
}

Problem check_word(const json& v, const std::vector<std::string_view>& words) {
  const auto name = word_name(v);
  if (!name) return "expected a string";
  if (std::find(words.begin(), words.end(), *name) != words.end()) return std::nullopt;
  std::string list;
  // Builds the list for the message, as in: expected one of `original`, `date`.
  for (auto w : words) list += (list.empty() ? "`" : ", `") + std::string(w) + "`";
  return "unknown variant `" + *name + "`, expected one of " + list;
}

// Declared ahead because check_record and check_value call each other: a record is a value, and
// its fields are values again.
Problem check_value(const json& v, ArgType type, const std::vector<std::string_view>& words);

// A record: an object whose fields are present (optional ones may be left
// out) and of their types.
Problem check_record(const json& v, const std::vector<RecordField>& fields) {
  // Fields the list does not name are ignored. The first failing field, in the order of the list,
  // decides the message.
  if (!v.is_object()) return "expected a map";
  for (const auto& f : fields) {
    const auto it = v.find(f.name);
    if (it == v.end()) {
      // Optional means the field may be absent; once present it must still have its type.
      if (f.optional) continue;
      return "missing field `" + std::string(f.name) + "`";
    }
    // Prefixes the inner message with the field's name, so a bad layout reads: field `layout`:
    // unknown variant `x`, expected one of `year_month`, `year_date`.
    if (auto p = check_value(*it, f.type, f.words)) return "field `" + std::string(f.name) + "`: " + *p;
  }
  return std::nullopt;
}

Problem check_capture_destination(const json& v) {
  if (!v.is_object()) return "expected a map";
  const auto mode = v.find("mode");
  if (mode == v.end()) return "missing field `mode`";
  // The settings file holds the mode as a plain name only.
  if (!mode->is_string()) return "field `mode`: expected a string";
  // check_word would also accept a single-key object, which the string test above has already
  // ruled out; the get below depends on that.
  if (auto p = check_word(*mode, {"folder", "insert"})) return "field `mode`: " + *p;
  // Only "folder" needs a path. With "insert" a path may be missing or of any type, as it is not
  // examined.
  if (mode->get<std::string>() == "folder") {
    const auto path = v.find("path");
    if (path == v.end()) return "missing field `path`";
    if (!path->is_string()) return "field `path`: expected a string";
  }
  return std::nullopt;
}

// Returns none when the value fits. The words matter only for ArgType::word; the other types
// ignore them.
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
      // The parser turns an integer too large for 64 bits into a floating-point number, so 2^64
      // itself is refused here.
      return expect(is_unsigned(v), "a non-negative integer below 2^64");
    case ArgType::u32:
      return expect(is_u32(v), "a non-negative integer below 2^32");
    case ArgType::text_list:
      return expect(v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); }),
                    "a list of strings");
    case ArgType::stamp_list:
      return expect(v.is_array() && std::all_of(v.begin(), v.end(), is_stamp), "a list of [u64, u32, string] stamps");
    case ArgType::json:
      // Any JSON value will do, null included.
      return std::nullopt;
    case ArgType::word:
      return check_word(v, words);
    case ArgType::channel:
      return std::nullopt;  // checked against the page's channels by the caller
    case ArgType::capture_settings:
      if (auto p = check_record(v, record_fields(type))) return p;
      // check_record has just proved that destination is present, so the result of find can be
      // dereferenced. Its listed type accepts anything, which is why its shape is tested here.
      if (auto p = check_capture_destination(*v.find("destination"))) return "field `destination`: " + *p;
      return std::nullopt;
    case ArgType::stream_prefs:
    case ArgType::backup_settings:
    case ArgType::sync_settings:
    case ArgType::notify_settings:
      return check_record(v, record_fields(type));
  }
  return std::nullopt;
}

// Readers of a value already checked; each still looks before it reads.
bool flag_at(const json& record, std::string_view key, bool fallback) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
std::uint64_t number_at(const json& record, std::string_view key, std::uint64_t fallback) {
  const auto it = record.find(key);
  return it != record.end() && is_unsigned(*it) ? it->get<std::uint64_t>() : fallback;
}
std::vector<std::string> texts_of(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // Entries that are not strings are skipped; after check_value there are none. Order and
    // repeats are kept.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

StreamPrefs stream_prefs_of(const json& v) {
  StreamPrefs p;
  // The fallback is the struct's own default. For a checked record it is not used, since the
  // boolean fields are required there.
  p.camera = flag_at(v, "camera", p.camera);
  p.mirror = flag_at(v, "mirror", p.mirror);
  p.virtual_camera = flag_at(v, "virtual_camera", p.virtual_camera);
  // Absent and null alike: the system's default output.
  const auto out = v.find("audio_output");
  p.audio_output = out != v.end() && out->is_string() ? std::optional<std::string>(out->get<std::string>())
                                                      : std::nullopt;
  p.play_audio = flag_at(v, "play_audio", p.play_audio);
  p.mirror_on_top = flag_at(v, "mirror_on_top", p.mirror_on_top);
  return p;
}

// Every field may be absent and keeps its default then.
companion::SyncSettings sync_settings_of(const json& v) {
  companion::SyncSettings s;
  s.record_pc_copies = flag_at(v, "record_pc_copies", s.record_pc_copies);
  s.ignore_private = flag_at(v, "ignore_private", s.ignore_private);
  // An empty list that is present replaces the default; only an absent field leaves it alone.
  if (const auto it = v.find("exclude_apps"); it != v.end()) s.exclude_apps = texts_of(*it);
  s.max_items = number_at(v, "max_items", s.max_items);
  s.max_days = number_at(v, "max_days", s.max_days);
  s.image_cap_mib = number_at(v, "image_cap_mib", s.image_cap_mib);
  s.history_hotkey = flag_at(v, "history_hotkey", s.history_hotkey);
  return s;
}

std::vector<companion::sync::Stamp> stamps_of(const json& v) {
  std::vector<companion::sync::Stamp> out;
  for (const auto& h : v) {
    if (!is_stamp(h)) continue;
    // The narrowing of the second element loses nothing, because is_stamp has limited it to 32
    // bits.
    out.push_back({h[0].get<std::uint64_t>(), static_cast<std::uint32_t>(h[1].get<std::uint64_t>()),
                   h[2].get<std::string>()});
  }
  return out;
}

// A record the settings files' readers make into their struct; they refuse
// what the check above let through only for finer rules (a path that is no
// path, say).
template <typename T>
std::expected<ArgValue, std::string> through_reader(const json& v, std::optional<T> (*reader)(std::string_view),
                                                    std::string_view what) {
  // The readers take text, so the value is written out again as compact JSON. The replace handler
  // substitutes malformed UTF-8, where the default one would throw.
  auto made = reader(v.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!made) return std::unexpected("expected " + std::string(what));
  return ArgValue(std::in_place_type<T>, std::move(*made));
}

// Names the held type outright instead of leaving it to conversion, so a later get with the same
// type finds the value.
template <typename T, typename... A>
ArgValue arg_of(A&&... args) {
  return ArgValue(std::in_place_type<T>, std::forward<A>(args)...);
}

// The checked value in its C++ type.
std::expected<ArgValue, std::string> typed(const json& v, ArgType type) {
  switch (type) {
    case ArgType::text:
      return arg_of<std::string>(v.get<std::string>());
    case ArgType::opt_text:
      // Null becomes an empty ArgValue, the same result decode_args stores for an absent optional
      // key.
      return v.is_string() ? arg_of<std::string>(v.get<std::string>()) : ArgValue();
    case ArgType::boolean:
      return arg_of<bool>(v.get<bool>());
    case ArgType::opt_bool:
      return v.is_boolean() ? arg_of<bool>(v.get<bool>()) : ArgValue();
    case ArgType::u64:
    case ArgType::u32:
      // Both widths are stored as 64 bits, so a u32 argument must also be fetched as
      // std::uint64_t.
      return arg_of<std::uint64_t>(v.get<std::uint64_t>());
    case ArgType::text_list:
      return arg_of<std::vector<std::string>>(texts_of(v));
    case ArgType::stamp_list:
      return arg_of<std::vector<companion::sync::Stamp>>(stamps_of(v));
    case ArgType::json:
      return arg_of<json>(v);
    case ArgType::word:
      // Both spellings collapse to the plain name: "date" and {"date": null} give the same string.
      return arg_of<std::string>(word_name(v).value_or(std::string()));
    case ArgType::channel:
      // decode_args handles channels before it gets here, so this case only completes the switch.
      return ArgValue();
    case ArgType::stream_prefs:
      return arg_of<StreamPrefs>(stream_prefs_of(v));
    case ArgType::sync_settings:
      return arg_of<companion::SyncSettings>(sync_settings_of(v));
    case ArgType::backup_settings:
      return through_reader(v, companion::backup_settings_from_json, "backup settings");
    case ArgType::notify_settings:
      return through_reader(v, companion::notify_settings_from_json, "notification settings");
    case ArgType::capture_settings:
      return through_reader(v, companion::capture_settings_from_json, "capture settings");
  }
  return ArgValue();
}

// Only these two types may be left out of the arguments. A json argument may be null but its key
// must be there.
bool optional_type(ArgType type) { return type == ArgType::opt_text || type == ArgType::opt_bool; }

std::string invalid(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(message);
}

// Parses the argument object, noting a key given twice in one object (the
// parser itself keeps the last silently) and nesting deeper than the limit.
struct Parsed {
  // Discarded when the text is not valid JSON, because parsing runs without exceptions.
  json value;
  std::optional<std::string> duplicate;
  bool too_deep = false;
};

Parsed parse_args(std::string_view text) {
  Parsed out;
  // Works as a stack, so a key counts as repeated only within its own object: {"a":1,"b":{"a":2}}
  // passes, while {"a":1,"a":2} notes a.
  std::vector<std::set<std::string>> open;  // the keys of each object being read
  const json::parser_callback_t note = [&](int depth, json::parse_event_t event, json& parsed) {
    // Only sets a flag; parsing continues and decode_args refuses the result afterwards.
    if (static_cast<std::size_t>(depth) > companion::kMaxJsonDepth) out.too_deep = true;
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false in second when the key was already in the set. Only the first
        // repeated key is kept for the message.
        if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second &&
            !out.duplicate) {
          out.duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the element; false would drop it from the parsed value.
    return true;
  };
  // Empty text counts as an empty object, so a command with only optional arguments may be called
  // without any.
  out.value = json::parse(text.empty() ? std::string_view("{}") : text, note, false);
  return out;
}

}  // namespace

// The one list of fields that check_record works from. Each entry holds name, type, allowed words
// and whether the field may be absent, the last two being left out where not needed.
std::vector<RecordField> record_fields(ArgType type) {
  switch (type) {
    case ArgType::stream_prefs:
      return {{"camera", ArgType::boolean},
              {"mirror", ArgType::boolean},
              {"virtual_camera", ArgType::boolean},
              {"audio_output", ArgType::opt_text, {}, true},
              {"play_audio", ArgType::boolean},
              {"mirror_on_top", ArgType::boolean}};
    case ArgType::backup_settings:
      return {{"enabled", ArgType::boolean},
              {"folder", ArgType::opt_text, {}, true},
              {"layout", ArgType::word, {"year_month", "year_date"}},
              {"naming", ArgType::word, {"original", "date"}},
              {"sidecars", ArgType::boolean}};
    case ArgType::sync_settings:
      // The settings file's reader gives each an absent field its default.
      return {{"record_pc_copies", ArgType::boolean, {}, true}, {"ignore_private", ArgType::boolean, {}, true},
              {"exclude_apps", ArgType::text_list, {}, true},   {"max_items", ArgType::u64, {}, true},
              {"max_days", ArgType::u64, {}, true},             {"image_cap_mib", ArgType::u64, {}, true},
              {"history_hotkey", ArgType::boolean, {}, true}};
    case ArgType::notify_settings:
      return {{"enabled", ArgType::boolean},
              {"toasts", ArgType::boolean},
              {"hide_previews", ArgType::boolean},
              {"muted_apps", ArgType::text_list}};
    case ArgType::capture_settings:
      return {{"hotkey", ArgType::boolean},
              {"destination", ArgType::json},  // {"mode", "path"}, checked on its own
              {"original_photos", ArgType::boolean},
              {"printing", ArgType::boolean}};
    default:
      // An empty list would let check_record accept any object, so a new record type needs its own
      // case above.
      return {};
  }
}

std::optional<std::string> DecodedArgs::opt_text(std::string_view key) const {
  const auto* v = get<std::string>(key);
  // Copies the text, so the result does not depend on the lifetime of the decoded arguments.
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<bool> DecodedArgs::opt_flag(std::string_view key) const {
  const auto* v = get<bool>(key);
  return v ? std::optional<bool>(*v) : std::nullopt;
}

std::expected<DecodedArgs, std::string> decode_args(std::string_view command, std::string_view args_json,
                                                    const std::vector<ArgSpec>& specs,
                                                    const platform::Invocation& invocation) {
  DecodedArgs out;
  // Without specs the text is not even parsed. This also guarantees that specs.front() below
  // exists.
  if (specs.empty()) return out;
  const auto parsed = parse_args(args_json);
  const json& args = parsed.value;
  if (args.is_discarded() || !args.is_object()) {
    // Problems of the whole object are reported under the first spec's key, since the message
    // format needs one.
    return std::unexpected(invalid(command, specs.front().key, "the arguments are not a JSON object"));
  }
  if (parsed.too_deep) return std::unexpected(invalid(command, specs.front().key, "nested too deeply"));
  // Covers repeated keys at any depth, even inside an argument that no spec names.
  if (parsed.duplicate) {
    return std::unexpected(invalid(command, specs.front().key, "duplicate key `" + *parsed.duplicate + "`"));
  }
  for (const auto& spec : specs) {
    const auto it = args.find(spec.key);
    if (it == args.end()) {
      if (optional_type(spec.type)) {
        // The key is still entered, with an empty value, so absent and null look alike to the
        // command.
        out.values.emplace(std::string(spec.key), ArgValue());
        continue;
      }
      return std::unexpected("command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    if (spec.type == ArgType::channel) {
      const auto id = it->is_object() ? it->find("__channel") : it->end();
      std::shared_ptr<platform::Channel> channel;
      // A channel arrives as an object such as {"__channel": 7}. The lookup may be unset, and
      // calling it is skipped then; that case, a malformed id and a null result all end in the
      // error below.
      if (it->is_object() && id != it->end() && is_unsigned(*id) && invocation.channel) {
        channel = invocation.channel(id->get<std::uint64_t>());
      }
      if (!channel) {
        return std::unexpected("invalid channel `" + std::string(spec.key) + "` for command `" +
                               std::string(command) + "`");
      }
      // Channels go into their own map and leave no entry in values.
      out.channels.emplace(std::string(spec.key), std::move(channel));
      continue;
    }
    if (auto problem = check_value(*it, spec.type, spec.words)) {
      return std::unexpected(invalid(command, spec.key, *problem));
    }
    auto value = typed(*it, spec.type);
    // The settings readers can still refuse a value whose shape passed check_value.
    if (!value) return std::unexpected(invalid(command, spec.key, value.error()));
    out.values.emplace(std::string(spec.key), std::move(*value));
  }
  return out;
}

}  // namespace velkrin::app
