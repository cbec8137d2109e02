/*
 * Turns one remote-control request into a batch of keyboard and mouse records and hands it to the
 * input device. send_input_action gathers what a move needs from the device, input_records picks a
 * builder by the type held in the variant, and a non-empty batch goes out in one send. The
 * builders keep no state between calls, so everything but that last step can be tested without a
 * device. Key presses resolve their name through key_code, while is_remote_key_name checks names
 * against the same table under a stricter rule for single characters.
 */
#include "companion/remote/input_action.h"

#include <algorithm>
#include <array>

#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

using platform::InputRecord;
using families::PointerAction;

constexpr std::uint16_t kVkTab = 0x09;
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kWheelDelta = 120;

struct NamedKey {
  std::string_view name;
  KeyCode code;
};

constexpr std::uint8_t kCtrl = families::kModCtrl;
constexpr std::uint8_t kAlt = families::kModAlt;
constexpr std::uint8_t kShift = families::kModShift;
constexpr std::uint8_t kWin = families::kModWin;

// The second number of each entry holds the modifier bits pressed along with the key, so app_prev
// is Tab with Alt and Shift. Keep the array size equal to the number of entries: a spare slot
// would have an empty name, and an empty key name would then match it.
constexpr std::array<NamedKey, 40> kNamedKeys = {{
    {"esc", {0x1B, 0}},         {"tab", {0x09, 0}},          {"enter", {0x0D, 0}},
    {"backspace", {0x08, 0}},   {"delete", {0x2E, 0}},       {"space", {0x20, 0}},
    {"left", {0x25, 0}},        {"right", {0x27, 0}},        {"up", {0x26, 0}},
    {"down", {0x28, 0}},        {"home", {0x24, 0}},         {"end", {0x23, 0}},
    {"page_up", {0x21, 0}},     {"page_down", {0x22, 0}},    {"f1", {0x70, 0}},
    {"f2", {0x71, 0}},          {"f3", {0x72, 0}},           {"f4", {0x73, 0}},
    {"f5", {0x74, 0}},          {"f6", {0x75, 0}},           {"f7", {0x76, 0}},
    {"f8", {0x77, 0}},          {"f9", {0x78, 0}},           {"f10", {0x79, 0}},
    {"f11", {0x7A, 0}},         {"f12", {0x7B, 0}},          {"ctrl", {0x11, 0}},
    {"alt", {0x12, 0}},         {"shift", {0x10, 0}},        {"win", {0x5B, 0}},
    {"play_pause", {0xB3, 0}},  {"next_track", {0xB0, 0}},   {"prev_track", {0xB1, 0}},
    {"volume_up", {0xAF, 0}},   {"volume_down", {0xAE, 0}},  {"mute", {0xAD, 0}},
    {"app_next", {0x09, kAlt}}, {"app_prev", {0x09, kAlt | kShift}}, {"task_view", {0x09, kWin}},
    {"show_desktop", {0x44, kWin}},
}};

// Covers page_up (0x21) through down (0x28), plus 0x2D and delete (0x2E). The extended flag tells
// these navigation keys from the numeric-pad keys that share their codes.
bool is_extended(std::uint16_t vk) { return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E; }

InputRecord mouse(std::uint32_t flags, std::int32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
  InputRecord r;
  r.kind = InputRecord::Kind::mouse;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}

InputRecord key(std::uint16_t vk, bool up) {
  InputRecord r;
  r.kind = InputRecord::Kind::keyboard;
  r.vk = vk;
  r.flags = (up ? platform::kKeyUp : 0U) | (is_extended(vk) ? platform::kKeyExtended : 0U);
  return r;
}

// The UTF-16 unit travels in scan and vk keeps its default, because with the Unicode flag the
// system takes the character from the scan field.
InputRecord unicode(std::uint16_t unit, bool up) {
  InputRecord r;
  r.kind = InputRecord::Kind::keyboard;
  r.scan = unit;
  r.flags = platform::kKeyUnicode | (up ? platform::kKeyUp : 0U);
  return r;
}

std::vector<InputRecord> move_records(const InputMove& m, const std::optional<platform::ScreenPoint>& cursor,
                                      const platform::VirtualScreen& screen) {
  // Without a known position the deltas go out as they are, as a relative move that the system may
  // scale by the user's pointer speed.
  if (!cursor) return {mouse(platform::kMouseMove, 0, m.dx, m.dy)};
  // A size below 2 counts as 1, so the upper bound passed to clamp never falls below the lower
  // one, which would be undefined.
  const std::int64_t width = screen.width < 2 ? 1 : screen.width;
  const std::int64_t height = screen.height < 2 ? 1 : screen.height;
  // The sum is made in 64 bits, so a huge delta runs into the clamp instead of overflowing.
  const std::int64_t x = std::clamp<std::int64_t>(std::int64_t{cursor->x} + m.dx, screen.left,
                                                  std::int64_t{screen.left} + width - 1);
  const std::int64_t y = std::clamp<std::int64_t>(std::int64_t{cursor->y} + m.dy, screen.top,
                                                  std::int64_t{screen.top} + height - 1);
  // Absolute positions run from 0 at the first pixel to 65535 at the last, hence width - 1. Cursor
  // 900 plus 60 on a 1920 desktop gives 960 * 65535 / 1919 = 32784.
  const std::int64_t nx = (x - screen.left) * 65535 / std::max<std::int64_t>(width - 1, 1);
  const std::int64_t ny = (y - screen.top) * 65535 / std::max<std::int64_t>(height - 1, 1);
  // The virtual-desktop flag spreads that range over all monitors; without it the same numbers
  // would be mapped to the primary one.
  return {mouse(platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute, 0,
                static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny))};
}

std::vector<InputRecord> button_records(const InputButton& b) {
  static constexpr std::uint32_t kDown[] = {platform::kMouseLeftDown, platform::kMouseRightDown,
                                            platform::kMouseMiddleDown};
  static constexpr std::uint32_t kUp[] = {platform::kMouseLeftUp, platform::kMouseRightUp, platform::kMouseMiddleUp};
  // Must come before the lookups below, since both arrays have three entries.
  if (b.button > 2) return {};
  const auto down = mouse(kDown[b.button]);
  const auto up = mouse(kUp[b.button]);
  switch (b.action) {
    case PointerAction::Click: return {down, up};
    case PointerAction::Double: return {down, up, down, up};
    case PointerAction::Down: return {down};
    case PointerAction::Up: return {up};
  }
  return {};
}

std::vector<InputRecord> key_records(const InputKey& k) {
  const auto code = key_code(k.name);
  if (!code) return {};
  // OR-ing the two sets means a modifier that is both requested and implied is pressed once:
  // show_desktop with mods 8 still gives 8. The mask drops bits that have no modifier key.
  const std::uint8_t mods = (k.mods | code->implied) & 0x0F;
  static constexpr std::pair<std::uint8_t, std::uint16_t> kModKeys[] = {
      {kCtrl, 0x11}, {kAlt, 0x12}, {kShift, 0x10}, {kWin, 0x5B}};
  std::vector<std::uint16_t> modifiers;
  for (const auto& [bit, vk] : kModKeys) {
    if (mods & bit) modifiers.push_back(vk);
  }
  std::vector<InputRecord> out;
  // Click and Double satisfy both tests, so a double key action is a single press and release.
  const bool press = k.action != PointerAction::Up;
  const bool release = k.action != PointerAction::Down;
  if (press) {
    for (auto vk : modifiers) out.push_back(key(vk, false));
    out.push_back(key(code->vk, false));
  }
  if (release) {
    out.push_back(key(code->vk, true));
    // Modifiers are released in reverse order after the key itself, so the key is pressed and
    // released while all of them are held.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back(key(*it, true));
  }
  return out;
}

std::vector<InputRecord> text_records(const InputText& t) {
  std::vector<InputRecord> out;
  std::size_t pos = 0;
  while (pos < t.text.size()) {
    const auto next = text::utf8_next(t.text, pos);
    pos += next.length;
    const char32_t c = next.code_point;
    // Line feed and tab become real Enter and Tab presses instead of Unicode characters.
    if (c == U'\n' || c == U'\t') {
      const std::uint16_t vk = c == U'\n' ? kVkReturn : kVkTab;
      out.push_back(key(vk, false));
      out.push_back(key(vk, true));
    } else if (c >= 0x10000) {
      // Characters beyond 16 bits are split into a surrogate pair, high half first. For U+1F600, v
      // is 0xF600, which gives 0xD83D and 0xDE00.
      const char32_t v = c - 0x10000;
      const auto high = static_cast<std::uint16_t>(0xD800 + (v >> 10));
      const auto low = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
      for (auto unit : {high, low}) {
        out.push_back(unicode(unit, false));
        out.push_back(unicode(unit, true));
      }
    } else {
      out.push_back(unicode(static_cast<std::uint16_t>(c), false));
      out.push_back(unicode(static_cast<std::uint16_t>(c), true));
    }
  }
  return out;
}

}  // namespace

std::optional<KeyCode> key_code(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= '0' && c <= '9') return KeyCode{static_cast<std::uint16_t>(c), 0};
    // A letter's virtual key is its uppercase ASCII code, so "a" and "A" both give 0x41 and
    // neither implies Shift.
    if (c >= 'a' && c <= 'z') return KeyCode{static_cast<std::uint16_t>(c - 'a' + 'A'), 0};
    if (c >= 'A' && c <= 'Z') return KeyCode{static_cast<std::uint16_t>(c), 0};
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

bool is_remote_key_name(std::string_view name) {
  // Stricter than key_code: an uppercase letter resolves there but is refused here.
  if (name.size() == 1) return (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9');
  return std::any_of(kNamedKeys.begin(), kNamedKeys.end(), [&](const NamedKey& k) { return k.name == name; });
}

std::vector<InputRecord> input_records(const InputAction& action, const std::optional<platform::ScreenPoint>& cursor,
                                       const platform::VirtualScreen& screen) {
  return std::visit(
      [&](const auto& a) -> std::vector<InputRecord> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, InputMove>) {
          return move_records(a, cursor, screen);
        } else if constexpr (std::is_same_v<T, InputScroll>) {
          std::vector<InputRecord> out;
          if (a.vertical != 0) out.push_back(mouse(platform::kMouseWheel, a.vertical));
          if (a.horizontal != 0) out.push_back(mouse(platform::kMouseHWheel, a.horizontal));
          return out;
        } else if constexpr (std::is_same_v<T, InputZoom>) {
          // Multiplying as unsigned lets an extreme step count wrap instead of overflowing a
          // signed type; -2 steps still come out as -240.
          const auto data = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.steps) * kWheelDelta);
          // Ctrl is held around the wheel turn, the gesture many programs read as zoom.
          return {key(kVkControl, false), mouse(platform::kMouseWheel, data), key(kVkControl, true)};
        } else if constexpr (std::is_same_v<T, InputButton>) {
          return button_records(a);
        } else if constexpr (std::is_same_v<T, InputKey>) {
          return key_records(a);
        } else if constexpr (std::is_same_v<T, InputText>) {
          return text_records(a);
        } else {
          // InputLaser ends up here. A new alternative in the variant would too, and would
          // silently produce nothing until it gets its own branch.
          return {};
        }
      },
      action);
}

void send_input_action(platform::InputDevice& device, const InputAction& action) {
  std::optional<platform::ScreenPoint> cursor;
  platform::VirtualScreen screen;
  if (std::holds_alternative<InputMove>(action)) {
    cursor = device.cursor();
    // Without a cursor the default screen is enough, because move_records returns before reading
    // it.
    if (cursor) screen = device.virtual_screen();
  }
  const auto records = input_records(action, cursor, screen);
  if (!records.empty()) device.send(records);
}

}  // namespace velkrin::companion
