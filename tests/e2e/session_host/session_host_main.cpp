// A session host for the end-to-end tests: serves sessions on 127.0.0.1 with
// the real handshake and session code, so the Python phone can drive them.
//
//   session_host --data DIR [--port N] [--reply-timeout-ms N] [--pairing-window]
//
// DIR holds trusted.json (read at start, written on a revocation). Prints one
// JSON line when it listens: {"port", "static_pk" (hex), "device_id"}. Then
// one JSON line per happening:
//   {"event": "session", "mode", "peer", "device_id"}   a session started
//   {"event": "refused", "code", "error"}                a connection ended in its handshake
//   {"event": "clipboard" | "text", "id", "text"}        the phone pushed something
//   {"event": "file_failed", "name", "code"}
//   {"event": "file_received", "path", "size", "resumed_from"}
//   {"event": "revoked"}, {"event": "closed", "reason"}
// Commands on stdin, one per line, each answered by one JSON line; they act
// on the newest session:
//   push-clipboard TEXT -> {"push": "ok", "id"} or {"push": "error", "id", "code", "kind", "msg"}
//   push-text TEXT      -> the same for a Text push
//   sync TYPE HEXBODY   -> {"sync": "ok"} or {"sync": "error", "code", "msg"} (send_ext; TYPE in hex)
//   send-file PATH [NAME] -> {"send": "ok", "blake3", "size", "resumed_from", "bytes_sent", "file_id"}
//                            or {"send": "error", "code", "kind", "msg"}
//   send-files JSON     -> {"batch": "ok", "outcomes": [...], "delivered", "failed", "bytes_sent", "offers"}
//                          or {"batch": "error", ...}; JSON is {"items": [{"path" | "stream_path", "size"
//                          (streams; null for unknown), "name", "mime"}], "max_files", "max_bytes"}
//   close               -> {"closed": true}
//
// --pair qr|pin opens a pairing window and adds "pin" and "link" (the pairing
// link) to the ready line; then {"event": "paired", "device_id", "words"} follows
// each fresh pairing, {"event": "pairing_reopened", "pin", "generation", "reason",
// "reopens"} each reopened offer, and the command pairing-state (no session
// needed) answers {"open", "pin", "qr_secret" (hex), "generation", "pin_failures",
// "attempts"}. A test program: it shows the secrets so that the phone can use them.
//
// --fake-handlers offers clipboard pulls, browsing, remote control and photo
// backup and fills every handler slot with a printing fake (fake_handlers.h
// lists their events and commands).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encoding/encoding.h"
#include "core/identity/clock.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/pairing/pairing_link.h"
#include "core/pairing/pairing_window.h"
#include "core/pairing/security_words.h"
#include "core/session/batch_sender.h"
#include "core/session/file_sender.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"
#include "core/wire/clipboard_messages.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/tcp_socket.h"
#include "tests/e2e/session_host/fake_handlers.h"

namespace {

using namespace velkrin;
using nlohmann::json;

std::mutex g_out;

void print(const json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump() << std::endl;
}

std::string kind_of(const wire::ProtocolError& e) {
  if (e.is_remote()) return "remote";
  if (e.is_protocol()) return "protocol";
  if (e.is_closed()) return "closed";
  if (e.is_io()) return "io";
  return "crypto";
}

json error_json(const wire::ProtocolError& e) {
  return {{"code", e.numeric_code()}, {"kind", kind_of(e)}, {"msg", std::string(e.message())}, {"error", e.display()}};
}

class Host {
 public:
  explicit Host(const std::filesystem::path& data, std::optional<std::chrono::milliseconds> reply_timeout,
                bool pairing_window, bool fake_handlers = false) {
    auto store = identity::load_trust_store(data / "trusted.json");
    if (!store) {
      std::fprintf(stderr, "trusted.json: %s\n", store.error().display().c_str());
      std::exit(2);
    }
    config_.name = "Velkrin test PC";
    config_.role = 2;
    config_.inbox = data / "inbox";
    config_.trust_store = std::make_shared<session::SharedTrustStore>();
    config_.trust_store->store = std::move(*store);
    config_.pairing_slot = std::make_shared<pairing::PairingSlot>();
    if (pairing_window) *config_.pairing_slot->lock() = pairing::new_pairing_window();
    const auto keys = crypto::x25519_generate();
    config_.static_private = keys.private_key;
    config_.static_public = keys.public_key;
    hooks_.caps.batch_capable = true;
    hooks_.reply_timeout = reply_timeout;
    if (fake_handlers) {
      fakes::offer_features(hooks_.caps);
      hooks_.session_bound = [](const crypto::X25519Public&, std::string_view, session::SessionMode,
                                const std::shared_ptr<session::SessionHandle>& s, bool) { fakes::install(s, print); };
    }
    hooks_.pairing_reopened = [](const session::PairingReopened& r) {
      print({{"event", "pairing_reopened"},
             {"pin", r.pin},
             {"generation", r.generation},
             {"reason", r.reason ? json(*r.reason) : json(nullptr)},
             {"reopens", r.reopens}});
    };
  }

  const session::ResponderConfig& config() const { return config_; }

  void serve(platform::TcpListener& listener) {
    for (;;) {
      auto socket = listener.accept();
      if (!socket) return;
      std::thread([this, s = std::move(*socket)]() mutable { connection(std::move(s)); }).detach();
    }
  }

  std::shared_ptr<session::SessionHandle> newest() {
    std::lock_guard lock(mutex_);
    return newest_;
  }

 private:
  void connection(platform::TcpSocket socket) {
    auto accepted = session::accept_session(std::move(socket), config_, hooks_);
    if (!accepted) {
      print({{"event", "refused"}, {"code", accepted.error().numeric_code()}, {"error", accepted.error().display()}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      newest_ = accepted->session;
    }
    print({{"event", "session"},
           {"mode", static_cast<int>(accepted->mode)},
           {"peer", accepted->peer_name},
           {"device_id", identity::device_id_text_for_key(accepted->peer_static)}});
    if (accepted->pairing)
      print({{"event", "paired"},
             {"device_id", accepted->pairing->device.device_id},
             {"words", pairing::security_words_text(accepted->pairing->words)}});
    receive_worker(std::move(accepted->events));
  }

  // Drains the session's events until the session ends.
  static void receive_worker(session::EventReceiver events) {
    while (auto event = events.recv()) {
      std::visit(
          [](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, session::ClipboardReceived>) {
              print(
                  {{"event", "clipboard"}, {"id", e.clipboard.id}, {"text", std::string(as_chars(e.clipboard.data))}});
            } else if constexpr (std::is_same_v<T, session::TextReceived>) {
              print({{"event", "text"}, {"id", e.text.id}, {"text", e.text.text}});
            } else if constexpr (std::is_same_v<T, session::FileFailed>) {
              print({{"event", "file_failed"}, {"name", e.name}, {"code", static_cast<int>(e.code)}});
            } else if constexpr (std::is_same_v<T, session::FileReceived>) {
              print({{"event", "file_received"}, {"path", e.path.string()}, {"size", e.size}, {"resumed_from", e.resumed_from}});
            } else if constexpr (std::is_same_v<T, session::Revoked>) {
              print({{"event", "revoked"}});
            } else {
              print({{"event", "closed"}, {"reason", e.reason}});
            }
          },
          *event);
    }
  }

  session::ResponderConfig config_;
  session::SessionHooks hooks_;
  std::mutex mutex_;
  std::shared_ptr<session::SessionHandle> newest_;  // guarded by mutex_
};

json push(session::SessionHandle& s, bool clipboard, std::string_view text) {
  const std::uint64_t id = s.next_push_id();
  const wire::Frame frame = clipboard ? wire::encode_clipboard({id, std::string(wire::kPlainTextMime), to_bytes(text),
                                                                identity::unix_now_ms(), std::nullopt})
                                      : wire::encode_text({id, std::string(text), std::nullopt});
  const session::ReplyKey key = clipboard ? session::ReplyKey(session::ClipboardId{id}) : session::TextId{id};
  auto r = session::send_request(s, key, frame);
  if (r) return {{"push", "ok"}, {"id", id}};
  json out = error_json(r.error());
  out["push"] = "error";
  out["id"] = id;
  return out;
}

json sync_frame(session::SessionHandle& s, std::string_view args) {
  const auto space = args.find(' ');
  const std::string type_text(args.substr(0, space));
  const auto body = encoding::hex_decode(space == std::string_view::npos ? "" : args.substr(space + 1));
  if (!body) return {{"sync", "error"}, {"msg", "bad hex"}};
  auto r = session::send_ext(s, static_cast<std::uint8_t>(std::stoul(type_text, nullptr, 16)), *body);
  if (r) return {{"sync", "ok"}};
  json out = error_json(r.error());
  out["sync"] = "error";
  return out;
}

// File sends: the single-file sender and the batch sender, answered with
// their report as one JSON line.
json send_file_command(session::SessionHandle& s, std::string_view args) {
  const auto space = args.find(' ');
  const std::filesystem::path path(std::string(args.substr(0, space)));
  auto meta = session::file_meta_for(path);
  if (meta && space != std::string_view::npos) meta->name = std::string(args.substr(space + 1));
  auto r = meta ? session::send_file(s, path, *meta)
                : std::expected<session::SendReport, wire::ProtocolError>(std::unexpected(meta.error()));
  if (!r) {
    json out = error_json(r.error());
    out["send"] = "error";
    return out;
  }
  return {{"send", "ok"},
          {"blake3", encoding::hex_encode(ByteView(r->blake3))},
          {"size", r->size},
          {"resumed_from", r->resumed_from},
          {"bytes_sent", r->bytes_sent},
          {"file_id", encoding::hex_encode(ByteView(meta->file_id))}};
}

json send_files_command(session::SessionHandle& s, std::string_view args) {
  const json req = json::parse(args, nullptr, false);
  if (req.is_discarded() || !req.contains("items")) return {{"batch", "error"}, {"msg", "bad request"}};
  std::vector<session::BatchItem> items;
  for (const auto& it : req["items"]) {
    session::BatchItem item;
    item.name = it.value("name", "");
    if (it.contains("mime") && it["mime"].is_string()) item.mime = it["mime"].get<std::string>();
    if (it.contains("stream_path")) {
      // A stream over a file, read until its end whatever size it claims.
      auto file = std::make_shared<platform::File>();
      if (auto opened = platform::real_file_system().open_for_reading(
              platform::path_from_utf8(it["stream_path"].get<std::string>()))) {
        *file = std::move(*opened);
      }
      session::StreamSource src{[file](MutableByteView buf) -> std::expected<std::size_t, std::error_code> {
                                  if (!file->is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
                                  return file->read_some(buf);
                                },
                                std::nullopt};
      if (it.contains("size") && it["size"].is_number()) src.size = it["size"].get<std::uint64_t>();
      item.source = std::move(src);
    } else {
      item.source = std::filesystem::path(it.value("path", ""));
    }
    items.push_back(std::move(item));
  }
  session::BatchOptions options;
  if (req.contains("max_files")) options.max_files_in_flight = req["max_files"].get<std::uint64_t>();
  if (req.contains("max_bytes")) options.max_bytes_in_flight = req["max_bytes"].get<std::uint64_t>();
  auto r = session::send_files(s, std::move(items), options);
  if (!r) {
    json out = error_json(r.error());
    out["batch"] = "error";
    return out;
  }
  json outcomes = json::array();
  for (const auto& o : r->outcomes)
    outcomes.push_back({{"index", o.index},
                        {"name", o.name},
                        {"reason", o.failure ? json(o.failure->reason) : json(nullptr)},
                        {"detail", o.failure ? json(o.failure->detail) : json(nullptr)},
                        {"file_id", encoding::hex_encode(ByteView(o.file_id))},
                        {"size", o.size},
                        {"resumed_from", o.resumed_from},
                        {"bytes_sent", o.bytes_sent},
                        {"code", static_cast<int>(o.code)},
                        {"blake3", o.blake3 ? json(encoding::hex_encode(ByteView(*o.blake3))) : json(nullptr)}});
  return {{"batch", "ok"},   {"outcomes", outcomes},         {"delivered", r->delivered},
          {"failed", r->failed}, {"bytes_sent", r->bytes_sent}, {"offers", r->offers}};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> data;
  std::optional<std::chrono::milliseconds> reply_timeout;
  bool pairing_window = false;
  bool fake_handlers = false;
  std::optional<std::string> pair_mode;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    else if (a == "--data" && i + 1 < argc)
      data = argv[++i];
    else if (a == "--reply-timeout-ms" && i + 1 < argc)
      reply_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
    else if (a == "--pairing-window")
      pairing_window = true;
    else if (a == "--fake-handlers")
      fake_handlers = true;
    else if (a == "--pair" && i + 1 < argc && (std::string_view(argv[i + 1]) == "qr" || std::string_view(argv[i + 1]) == "pin")) {
      pair_mode = argv[++i];
      pairing_window = true;
    }
    else {
      std::fprintf(stderr, "usage: session_host --data DIR [--port N] [--reply-timeout-ms N] [--pairing-window]\n");
      return 2;
    }
  }
  if (!data) {
    std::fprintf(stderr, "--data is required\n");
    return 2;
  }

  Host host(*data, reply_timeout, pairing_window, fake_handlers);
  auto listener = platform::TcpListener::bind("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  json ready = {{"port", listener->port()},
                {"static_pk", encoding::hex_encode(ByteView(host.config().static_public))},
                {"device_id", identity::device_id_text_for_key(host.config().static_public)}};
  if (pair_mode) {
    auto slot = host.config().pairing_slot->lock();
    ready["pin"] = std::string((*slot)->pin.text());
    ready["link"] = pairing::pairing_link_url(pairing::pairing_link_record(
        {"127.0.0.1"}, listener->port(), host.config().static_public, *(*slot)->qr_secret, host.config().name));
  }
  print(ready);
  std::thread([&] { host.serve(*listener); }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string_view rest =
        space == std::string::npos ? std::string_view{} : std::string_view(line).substr(space + 1);
    if (command == "pairing-state") {
      auto slot = host.config().pairing_slot->lock();
      if (slot->has_value())
        print({{"open", true},
               {"pin", std::string((*slot)->pin.text())},
               {"qr_secret", encoding::hex_encode((*slot)->qr_secret->view())},
               {"generation", (*slot)->generation},
               {"pin_failures", (*slot)->pin_failures},
               {"attempts", (*slot)->pin_attempts.size()}});
      else
        print({{"open", false}});
      continue;
    }
    if (fake_handlers && fakes::command(command, rest, host.newest(), print)) continue;
    auto s = host.newest();
    if (!s) {
      print({{"error", "no session"}});
      continue;
    }
    if (command == "push-clipboard")
      print(push(*s, true, rest));
    else if (command == "push-text")
      print(push(*s, false, rest));
    else if (command == "sync")
      print(sync_frame(*s, rest));
    else if (command == "send-file")
      print(send_file_command(*s, rest));
    else if (command == "send-files")
      print(send_files_command(*s, rest));
    else if (command == "close") {
      session::close_session(*s);
      print({{"closed", true}});
    } else {
      print({{"error", "unknown command"}});
    }
  }
  // Leaves without tidying up: the detached threads end with the process.
  std::_Exit(0);
}
