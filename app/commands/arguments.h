#pragma once
// The named arguments of a command: their JSON forms, and their decoding
// from a page's argument object before any body runs. Main thread or a
// runtime task; pure apart from the channel lookup.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The decoded arguments. Optional arguments that were null or absent hold
// null; a channel argument is in channels, not in values.
struct DecodedArgs {
  std::map<std::string, nlohmann::json, std::less<>> values;
  std::map<std::string, std::shared_ptr<platform::Channel>, std::less<>> channels;

  const nlohmann::json& operator[](std::string_view key) const;
};

// Reads the arguments in the order given; stops at the first that cannot be
// filled and gives the rejection text, which names the command and the key.
// Members that no argument asks for are ignored.
std::expected<DecodedArgs, std::string> decode_args(std::string_view command, std::string_view args_json,
                                                    const std::vector<ArgSpec>& specs,
                                                    const platform::Invocation& invocation);

}  // namespace velkrin::app
