/*
 * Lets another process of the same user drive the in-memory clipboard over a local socket. One
 * detached thread accepts connections and gives each a detached thread of its own, which cuts the
 * stream into lines and answers each with one line of JSON. A hold adds a further detached thread
 * that ends it later. All of them share the one clipboard by reference and none is joined, so the
 * clipboard must outlive them. An error answer also ends its connection, so a client must
 * reconnect after a bad request.
 */
#include "platform/standin/clipboard_door.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/folders.h"
#include "platform/standin/runtime_folder.h"
#include "platform/thread_name.h"

namespace velkrin::platform::standin {

namespace {

constexpr std::size_t kDoorMaxRequest = 16 * 1024 * 1024;
constexpr std::int64_t kDoorMaxHoldMs = 60'000;

std::string door_error(std::string_view why) { return nlohmann::json{{"error", why}}.dump(); }

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Accepts digits in either case; an odd length or any other character rejects the whole text.
// Empty text gives an empty vector, which is a valid value for a format.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a5", hi is 10 and lo is 5, giving 160 + 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Holds overlap: only the release of the newest hold lets go.
std::atomic<std::uint64_t>& door_hold_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// Collects every entry before touching the clipboard's contents, so one bad entry means nothing is
// copied. When a format appears twice, the later bytes win.
std::string door_copy(testing::MemoryClipboard& clipboard, const nlohmann::json& request) {
  const auto app = request.find("app");
  const auto list = request.find("formats");
  if (app == request.end() || !app->is_string() || list == request.end() || !list->is_array()) {
    return door_error("copy needs app and formats");
  }
  std::map<std::uint32_t, std::vector<std::uint8_t>> formats;
  for (const auto& entry : *list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[1].is_string()) return door_error("bad format entry");
    // Zero marks an unusable format: a number over 0xFFFF, a negative or a value of another type
    // leaves it at zero and is refused below, as is a literal 0.
    std::uint32_t format = 0;
    if (entry[0].is_number_unsigned() && entry[0].get<std::uint64_t>() <= 0xFFFF) {
      format = entry[0].get<std::uint32_t>();
    } else if (entry[0].is_string()) {
      format = clipboard.register_format(entry[0].get<std::string>());
    }
    auto bytes = from_hex(entry[1].get<std::string>());
    if (format == 0 || !bytes) return door_error("bad format entry");
    formats[format] = std::move(*bytes);
  }
  clipboard.copy(app->get<std::string>(), formats);
  return nlohmann::json{{"ok", true}}.dump();
}

// Answers as soon as the hold is in place; the detached thread ends it after ms.
std::string door_hold(testing::MemoryClipboard& clipboard, const nlohmann::json& request) {
  const auto ms = request.find("ms");
  // An unsigned number too large for int64 turns negative in the conversion, so the first
  // comparison refuses it.
  if (ms == request.end() || !ms->is_number_integer() || ms->get<std::int64_t>() < 0 ||
      ms->get<std::int64_t>() > kDoorMaxHoldMs) {
    return door_error("hold needs ms up to 60000");
  }
  // The newest hold decides even when it is the shorter one: if hold 1 lasts 5000 ms and hold 2
  // starts meanwhile for 100 ms, the clipboard is let go when hold 2 ends, and hold 1 then finds
  // generation 2 and does nothing.
  const auto generation = ++door_hold_generation();
  clipboard.hold();
  try {
    std::thread([&clipboard, generation, period = std::chrono::milliseconds(ms->get<std::int64_t>())] {
      set_current_thread_name("clip-door-hold");
      // The other program's own time with the clipboard, not a wait for anything.
      std::this_thread::sleep_for(period);
      if (door_hold_generation().load() == generation) clipboard.release_hold();
    }).detach();
  } catch (const std::system_error&) {
    // The generation has already moved on, so no earlier hold's thread would release any more;
    // this path must do it.
    clipboard.release_hold();
    return door_error("no thread for the hold");
  }
  return nlohmann::json{{"ok", true}}.dump();
}

std::string door_read(testing::MemoryClipboard& clipboard) {
  nlohmann::json formats = nlohmann::json::object();
  // JSON object keys are strings, so format 13 appears under "13".
  for (const auto& [format, bytes] : clipboard.formats()) formats[std::to_string(format)] = to_hex(bytes);
  const auto owner = clipboard.owner_program_path();
  return nlohmann::json{{"ok", true},
                        {"sequence_reads", clipboard.sequence_reads()},
                        {"settled", clipboard.settled_waiters()},
                        {"opens", clipboard.open_attempts()},
                        {"owner", owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)},
                        {"formats", std::move(formats)}}
      .dump();
}

bool door_send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // whole process. A send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void serve_door_connection(testing::MemoryClipboard& clipboard, int fd) {
  std::string pending;
  char chunk[64 * 1024];
  for (;;) {
    // Looks for a buffered line before receiving, so several requests that arrive in one chunk are
    // answered in order.
    const auto newline = pending.find('\n');
    if (newline == std::string::npos) {
      // Tested before each receive, so pending can exceed the limit by up to one 64 KiB chunk.
      if (pending.size() > kDoorMaxRequest) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string request = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    const std::string answer = clipboard_door_answer(clipboard, request);
    // Recognises a failure by its text, which relies on door_error writing compact JSON whose
    // first key is "error".
    if (!door_send_all(fd, answer + "\n") || answer.starts_with("{\"error\"")) break;
  }
  ::close(fd);
}

// The kernel supplies these credentials, recorded when the peer connected; the peer does not send
// them itself.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string clipboard_door_answer(testing::MemoryClipboard& clipboard, const std::string& request) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of throwing
  // on the connection's thread.
  const auto parsed = nlohmann::json::parse(request, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return door_error("not a JSON object");
  const auto op = parsed.find("op");
  if (op == parsed.end() || !op->is_string()) return door_error("no op");
  const auto& name = op->get_ref<const std::string&>();
  if (name == "copy") return door_copy(clipboard, parsed);
  if (name == "hold") return door_hold(clipboard, parsed);
  if (name == "lock") {
    const auto locked = parsed.find("locked");
    if (locked == parsed.end() || !locked->is_boolean()) return door_error("lock needs locked");
    clipboard.set_locked(locked->get<bool>());
    return nlohmann::json{{"ok", true}}.dump();
  }
  if (name == "read") return door_read(clipboard);
  return door_error("unknown op");
}

std::expected<void, std::string> open_clipboard_door(testing::MemoryClipboard& clipboard) {
  auto folder = runtime_folder(kAppIdentifier);
  if (!folder) return std::unexpected("runtime folder: " + folder.error().message());
  const auto path = (*folder / kClipboardDoorSocket).native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path that exactly fills sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());  // left by an earlier run
  // bind creates the socket file under the umask, so 077 denies group and others from the first
  // moment. The umask belongs to the whole process, so it is put back directly afterwards.
  const mode_t old_mask = ::umask(077);
  const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listener, 8) != 0) {
    // Copied before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(listener);
    return std::unexpected("listen: " + why);
  }
  try {
    std::thread([&clipboard, listener] {
      set_current_thread_name("clip-door");
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // These two errors concern a single attempt, so the listener stays in use.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        if (!peer_is_same_user(fd)) {
          ::close(fd);
          continue;
        }
        try {
          std::thread(serve_door_connection, std::ref(clipboard), fd).detach();
        } catch (const std::system_error&) {
          ::close(fd);
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(listener);
    // No thread took over the listener, so it was closed here.
    return std::unexpected(std::string("no thread: ") + e.what());
  }
  return {};
}

}  // namespace velkrin::platform::standin
