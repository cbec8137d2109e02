// Phones steering the PC: a script of remote-control messages from three
// phones (one allowed, one never decided, one denied), the user's answers,
// local mouse moves and the hot key, a secure desktop coming and going, and
// time passing. The controller's actions go to the input model the program
// sends its batches to, as the program's injector does.
//
// Whatever the script, input reaches the PC only for a phone the user
// allowed, only while no secure desktop is up, and (the laser dot aside)
// not while a local move paused the phones. Every batch is well formed:
// each record carries the program's marker, absolute moves stay on the
// 0-65535 scale, a chord releases what it pressed in reverse order, keys are
// the named ones, letters or digits, and typed text holds no control
// characters and whole surrogate pairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "companion/remote/input_action.h"
#include "fuzz/fuzz_input.h"
#include "host/remote/remote_controller.h"
#include "platform/input.h"

namespace {

using namespace velkrin;
namespace fam = families;
using platform::InputRecord;

[[noreturn]] void fail() { std::abort(); }

const char* const kDevices[] = {"phone-allowed", "phone-unset", "phone-denied"};
const char* const kKeys[] = {
    "a",    "z",   "0",   "9",   "A",     "enter", "f5",  "page_down", "app_prev", "show_desktop",
    "ctrl", "win", "tab", "esc", "Enter", "",      "f13", "play_pause"};

struct Script {
  std::shared_ptr<platform::RecordingInput> device = std::make_shared<platform::RecordingInput>(false);
  std::uint64_t now = 0;
  std::uint64_t paused_until = 0;  // set when a local move paused a phone
  bool secure = false;
  std::map<std::string, bool, std::less<>> allowed;  // the user's last word per phone
  const std::string* sender = nullptr;               // the phone whose message is handled
};

struct Injector final : host::InputInjector {
  explicit Injector(Script& s) : s(s) {}
  void inject(const companion::InputAction& action) override {
    if (const auto* laser = std::get_if<companion::InputLaser>(&action)) {
      if (!laser->visible) return;  // hiding the dot is always allowed
      if (!s.sender || s.secure) fail();
      if (const auto it = s.allowed.find(*s.sender); it == s.allowed.end() || !it->second) fail();
      if (laser->x < 0.0F || laser->x > 1.0F || laser->y < 0.0F || laser->y > 1.0F) fail();
      return;
    }
    if (!s.sender || s.secure || s.now < s.paused_until) fail();
    if (const auto it = s.allowed.find(*s.sender); it == s.allowed.end() || !it->second) fail();
    companion::send_input_action(*s.device, action);
  }
  bool is_secure_desktop() override { return s.secure; }
  Script& s;
};

bool modifier(std::uint16_t vk) { return vk == 0x10 || vk == 0x11 || vk == 0x12 || vk == 0x5B; }

bool known_vk(std::uint16_t vk) {
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9') || modifier(vk)) return true;
  static const std::set<std::uint16_t> named = {0x1B, 0x09, 0x0D, 0x08, 0x2E, 0x20, 0x25, 0x27, 0x26, 0x28, 0x24,
                                                0x23, 0x21, 0x22, 0xB3, 0xB0, 0xB1, 0xAF, 0xAE, 0xAD, 0x44};
  return named.contains(vk) || (vk >= 0x70 && vk <= 0x7B);
}

void check_batch(const std::vector<InputRecord>& batch) {
  if (batch.empty()) fail();
  std::vector<std::uint16_t> held;  // keys pressed and not yet released, in order
  bool high_surrogate = false;
  for (const auto& r : batch) {
    if (r.extra != platform::kInputMarker) fail();
    if (r.kind == InputRecord::Kind::mouse) {
      if (r.flags & platform::kMouseAbsolute) {
        if (r.dx < 0 || r.dx > 65535 || r.dy < 0 || r.dy > 65535) fail();
      }
      continue;
    }
    if (r.flags & platform::kKeyUnicode) {
      const std::uint16_t u = r.scan;
      if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) fail();
      if (r.flags & platform::kKeyUp) continue;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (high_surrogate) fail();
        high_surrogate = true;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        if (!high_surrogate) fail();
        high_surrogate = false;
      } else if (high_surrogate) {
        fail();
      }
      continue;
    }
    if (!known_vk(r.vk)) fail();
    if (!(r.flags & platform::kKeyUp)) {
      held.push_back(r.vk);
    } else if (!held.empty()) {
      // What is released goes in the reverse order of its presses.
      if (held.back() != r.vk) fail();
      held.pop_back();
    }
  }
  if (high_surrogate) fail();
  // A press without its release is a "down" of one key and its modifiers;
  // anything else pressed is released within the batch.
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    if (!modifier(held[i])) fail();
  }
}

fam::RemoteMsg message(fuzzing::FuzzInput& in) {
  switch (in.byte() % 7) {
    case 0:
      return fam::RemoteOpen{(in.byte() & 1) != 0};
    case 1:
      return fam::RemoteState{static_cast<fam::RemoteStateCode>(in.byte() % 7), std::nullopt};
    case 2: {
      fam::RemotePointer p;
      p.kind = static_cast<std::uint8_t>(in.byte() % 5);
      p.dt = in.byte();
      p.a = static_cast<std::int16_t>(in.u16());
      p.b = static_cast<std::int16_t>(in.u16());
      return p;
    }
    case 3:
      return fam::RemoteButton{static_cast<fam::MouseButton>(in.byte() % 3),
                               static_cast<fam::PointerAction>(in.byte() % 4)};
    case 4: {
      fam::RemoteKey k;
      const std::uint8_t pick = in.byte();
      if (pick < 0xF0) {
        k.key = kKeys[pick % std::size(kKeys)];
      } else {
        const auto raw = in.take(in.byte() % 12);
        k.key.assign(raw.begin(), raw.end());
      }
      k.mods = in.byte();
      k.action = static_cast<fam::PointerAction>(in.byte() % 4);
      return k;
    }
    case 5: {
      const auto raw = in.take(in.u16() % 1100);
      return fam::RemoteText{std::string(raw.begin(), raw.end())};
    }
    default:
      return fam::RemotePresenter{static_cast<fam::PresenterAction>(in.byte() % 8)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in{data, size};
  Script s;
  s.allowed = {{kDevices[0], true}, {kDevices[2], false}};
  s.device->set_screen({static_cast<std::int32_t>(in.u16()) - 32768, 0, static_cast<std::int32_t>(in.u16()),
                        static_cast<std::int32_t>(in.byte()) * 8});
  // Replies say when a local move paused a phone, and for how long.
  auto events = std::make_shared<const std::function<void(host::HostEvent)>>([&](host::HostEvent e) {
    if (const auto* state = std::get_if<host::events::RemoteState>(&e)) {
      if (state->state == "paused" && state->pause_ms) {
        s.paused_until = std::max(s.paused_until, s.now + *state->pause_ms);
      }
    }
  });
  host::RemoteController controller(
      {{kDevices[0], host::RemotePermission::allowed}, {kDevices[2], host::RemotePermission::denied}},
      std::make_shared<Injector>(s), events, [&] { return s.now; });

  std::size_t steps = 0;
  while (!in.empty() && ++steps <= 256) {
    const std::uint8_t op = in.byte();
    const std::string device = kDevices[op % 3];
    switch ((op >> 2) % 8) {
      case 0:
      case 1:
      case 2: {
        session::RemotePeer peer{device, "Phone", (op & 0x80) == 0};
        auto msg = message(in);
        s.sender = &device;
        controller.on_remote_message([](const fam::RemoteState&) {}, peer, std::move(msg));
        s.sender = nullptr;
        break;
      }
      case 3: {
        const bool allow = (in.byte() & 1) != 0;
        s.allowed[device] = allow;
        controller.record_remote_permission(device, allow);
        break;
      }
      case 4:
        controller.remote_guard_event(static_cast<std::int8_t>(in.byte()), (in.byte() & 1) != 0);
        break;
      case 5:
        s.now += in.u16();
        break;
      case 6:
        if (in.byte() & 1) {
          s.allowed.erase(device);
          controller.forget(device);
        } else {
          controller.session_closed(device, nullptr);
        }
        break;
      default:
        s.secure = !s.secure;
        if (in.byte() & 1)
          s.device->set_cursor(std::nullopt);
        else
          s.device->set_cursor(platform::ScreenPoint{static_cast<std::int32_t>(in.u16()) - 32768,
                                                     static_cast<std::int32_t>(in.u16()) - 32768});
        break;
    }
  }
  for (const auto& batch : s.device->batches()) check_batch(batch.records);
  return 0;
}
