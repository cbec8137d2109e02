// What a start of the program is handed from outside: the message a later
// start sends the running copy (its command line and working folder), the
// command line's files and switches, and a clicked toast's activation
// arguments.
//
// The bytes are read as the hand-over message; what decodes encodes to the
// bytes it was read from. Its arguments (or, when the bytes are no message,
// the bytes cut at each NUL) are a command line: its files are exactly the
// arguments after the program's path that are not options, in order, and
// each switch present runs once, in the fixed order, for the first failing
// status. The bytes are also a toast's activation arguments: only a
// "positive" or "negative" action with a whole uid is acted on; and a toast
// the program builds from the bytes reads back as its own action.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry/switches.h"
#include "app/notify/notify_page.h"
#include "app/window/launch_args.h"
#include "platform/single_instance_message.h"

namespace {

using namespace velkrin;

[[noreturn]] void fail() { std::abort(); }

void check_launch_args(const std::vector<std::string>& args) {
  const auto parsed = app::parse_launch_args(args);
  std::vector<std::string> files;
  bool minimized = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--minimized") minimized = true;
    if (args[i].rfind("--", 0) != 0) files.push_back(args[i]);
  }
  if (parsed.files != files || parsed.minimized != minimized) fail();
}

void check_switches(const std::vector<std::string>& args, std::uint8_t seed) {
  // Each body gives a status of its own, from the input's first byte.
  std::vector<int> ran;
  const int status[4] = {seed & 1 ? 3 : 0, seed & 2 ? 4 : 0, seed & 4 ? 1 : 0, seed & 8 ? 2 : 0};
  const bool have_path = (seed & 16) == 0;
  // Body i notes that it ran and gives its status.
  const auto body = [&](int i) {
    return [&ran, &status, i] {
      ran.push_back(i);
      return status[i];
    };
  };
  app::SwitchBodies bodies{
      .install_camera_module = [run = body(0)](const std::filesystem::path&) { return run(); },
      .uninstall_camera_module = body(1),
      .remove_firewall_rule = body(2),
      .add_firewall_rules = body(3),
      .program_path = [&]() -> std::optional<std::filesystem::path> {
        if (!have_path) return std::nullopt;
        return std::filesystem::path("/opt/velkrin/velkrin");
      },
  };
  const auto result = app::run_switches(args, bodies);

  constexpr const char* kNames[4] = {"--vcam-install", "--vcam-uninstall", "--firewall-remove", "--firewall-add"};
  std::vector<int> expected;
  for (int i = 0; i < 4; ++i) {
    if (std::find(args.begin(), args.end(), kNames[i]) != args.end()) expected.push_back(i);
  }
  if (!expected.empty() && expected.front() == 0 && !have_path) {
    if (!ran.empty() || result != app::kNoProgramPath) fail();
    return;
  }
  if (ran != expected) fail();
  if (expected.empty()) {
    if (result) fail();
    return;
  }
  int first_failure = 0;
  for (const int i : expected) {
    if (status[i] != 0) {
      first_failure = status[i];
      break;
    }
  }
  if (result != first_failure) fail();
}

// The value of the first "&"-separated piece that starts with key.
std::optional<std::string_view> piece(std::string_view text, std::string_view key) {
  while (true) {
    const auto amp = text.find('&');
    const auto p = text.substr(0, amp);
    if (p.rfind(key, 0) == 0) return p.substr(key.size());
    if (amp == std::string_view::npos) return std::nullopt;
    text.remove_prefix(amp + 1);
  }
}

void check_activation(std::string_view arguments) {
  const auto a = app::parse_toast_activation(arguments);
  if (a.open_window) return;
  const auto action = piece(arguments, "action=");
  const auto uid = piece(arguments, "uid=");
  if (!action || !uid || *action != (a.positive ? "positive" : "negative")) fail();
  std::string_view digits = *uid;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) fail();
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) fail();
  }
  if (value != a.uid) fail();
}

// The activation arguments of every button of a toast document, unescaped:
// each button is <action content="..." arguments="...">, and no attribute
// value holds a raw quotation mark.
std::vector<std::string> button_arguments(const std::string& xml) {
  std::vector<std::string> out;
  const std::string_view open = "<action content=\"";
  const std::string_view key = "\" arguments=\"";
  for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const auto content_end = xml.find('"', at + open.size());
    if (content_end == std::string::npos || xml.compare(content_end, key.size(), key) != 0) fail();
    const auto start = content_end + key.size();
    const auto end = xml.find('"', start);
    if (end == std::string::npos) fail();
    std::string value = xml.substr(start, end - start);
    for (auto amp = value.find("&amp;"); amp != std::string::npos; amp = value.find("&amp;", amp + 1)) {
      value.replace(amp, 5, "&");
    }
    out.push_back(std::move(value));
  }
  return out;
}

void check_toast_round_trip(std::string_view bytes) {
  app::NotifyToast toast;
  std::uint32_t uid = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) uid = (uid << 8) | static_cast<std::uint8_t>(bytes[i]);
  toast.uid = uid;
  toast.title = std::string(bytes.substr(0, bytes.size() / 2));
  toast.app = std::string(bytes.substr(bytes.size() / 2));
  const std::uint8_t which = bytes.empty() ? 3 : static_cast<std::uint8_t>(bytes.back()) % 4;
  if (which & 1) toast.positive = std::string(bytes.substr(bytes.size() / 3));
  if (which & 2) toast.negative = std::string(bytes.substr(0, bytes.size() / 3));
  const auto args = button_arguments(app::notification_toast_xml(toast));
  std::vector<bool> expected;
  if (toast.positive) expected.push_back(true);
  if (toast.negative) expected.push_back(false);
  if (args.size() != expected.size()) fail();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = app::parse_toast_activation(args[i]);
    if (a.open_window || a.uid != uid || a.positive != expected[i]) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::size_t at = 0;
  const auto message = platform::decode_later_start([&](void* out, std::size_t n) {
    if (n > size - at) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  });
  std::vector<std::string> args;
  if (message) {
    if (platform::encode_later_start(*message) != bytes.substr(0, at)) fail();
    args = message->args;
  } else {
    std::size_t start = 0;
    while (start <= bytes.size()) {
      const auto nul = std::min(bytes.find('\0', start), bytes.size());
      args.emplace_back(bytes.substr(start, nul - start));
      start = nul + 1;
    }
  }
  check_launch_args(args);
  check_switches(args, size > 0 ? data[0] : 0);

  check_activation(bytes);
  check_toast_round_trip(bytes);
  return 0;
}
