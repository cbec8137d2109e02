#pragma once
// The named arguments of a command: their JSON forms, and their decoding
// from a page's argument object before any body runs. Main thread or a
// runtime task; pure apart from the channel lookup.
//
// Each argument is decoded once, here, into its C++ type (a record into its
// settings struct); the bodies read the typed values and never touch the
// page's JSON, so a value the page got wrong is refused before any body runs
// and no body can trip over a missing or mistyped field.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/state/stream_state.h"
#include "companion/backup/backup_settings.h"
#include "companion/settings/capture_settings.h"
#include "companion/settings/notify_settings.h"
#include "companion/settings/sync_settings.h"
#include "companion/sync/records.h"
#include "platform/window_shell.h"

namespace velkrin::app {

enum class ArgType {
  text,
  opt_text,  // string, null or absent
  boolean,
  opt_bool,  // true, false, null or absent
  u64,
  u32,
  text_list,   // array of strings
  stamp_list,  // array of [u64 wall, u32 counter, string device]
  json,        // any value, passed on unchanged
  word,        // a string out of ArgSpec::words
  channel,     // {"__channel": id} of a channel the calling page made
  stream_prefs,
  backup_settings,
  sync_settings,
  notify_settings,
  capture_settings,
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::text;
  std::vector<std::string_view> words;  // only for ArgType::word
};

// One field of a record argument, as the decoder checks it.
struct RecordField {
  std::string_view name;
  ArgType type;
  std::vector<std::string_view> words = {};
  bool optional = false;  // may be absent (and, for opt_text/opt_bool, null)
};
// The fields of a record type (empty for the other types). Pure.
std::vector<RecordField> record_fields(ArgType type);

// A decoded argument: monostate for an optional argument that was null or
// absent; a word as its text; u32 and u64 as std::uint64_t.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>,
                 std::vector<companion::sync::Stamp>, nlohmann::json, StreamPrefs, companion::BackupSettings,
                 companion::SyncSettings, companion::NotifySettings, companion::CaptureSettings>;

// The decoded arguments. Reading a key that was not decoded, or as another
// type than its own, gives the type's empty value: it never throws.
struct DecodedArgs {
  std::map<std::string, ArgValue, std::less<>> values;
  std::map<std::string, std::shared_ptr<platform::Channel>, std::less<>> channels;

  template <typename T>
  const T* get(std::string_view key) const {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
  }
  template <typename T>
  T value(std::string_view key) const {
    const T* v = get<T>(key);
    return v ? *v : T{};
  }
  std::string text(std::string_view key) const { return value<std::string>(key); }
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const { return value<bool>(key); }
  std::optional<bool> opt_flag(std::string_view key) const;
  std::uint64_t number(std::string_view key) const { return value<std::uint64_t>(key); }
};

// Reads the arguments in the order given; stops at the first that cannot be
// filled and gives the rejection text, which names the command and the key.
// Members that no argument asks for are ignored; an argument object that
// names one key twice (at any depth) is refused, as is one nested deeper
// than the settings files may be.
std::expected<DecodedArgs, std::string> decode_args(std::string_view command, std::string_view args_json,
                                                    const std::vector<ArgSpec>& specs,
                                                    const platform::Invocation& invocation);

}  // namespace velkrin::app
