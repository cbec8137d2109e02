// A test host for the end-to-end tests of what phones send the PC: the real
// host service (start-up, session listener, accept handler, receive worker)
// on 127.0.0.1 with a data folder, its host events written out as they are
// raised.
//
//   incoming_host --data DIR [--port 0]
//
// Output, one JSON object per line:
//   {"ready":true,"port":P,"static_pk":hex,"device_id":text,"inbox":path,
//    "http_port":H,"pin":"sha256//<base64>"}
//   {"event":tag,"body":{...}}   each host event, as the front end gets it
//   answers to commands (objects without "event")
// Commands on standard input, one per line:
//   open_pairing   opens a pairing window: {"pin":...}
//   live           the live sessions: {"live":[{"peer_id","name","number"}...]}
//   clipboard TEXT what a phone's clipboard pull gets from now on (before
//                  any: "empty"): {"clipboard":true}
//   links K=IP,... the PC's links from now on (they start empty), as the
//                  links watcher reads them at its next poll: {"links":n}
//   auto_open on|off   the user's automatic opening of links: {"auto_open":bool}
//   update_fetch   {"fetch":bool}; update_install {"installed":true} or
//                  {"error":word}; a start is reported, not made:
//                  {"launched":{"program","args","sha256"}}
//   open_pending ID    the user's Open on an asked item: {"opened":true} or {"error":text}
//   share JSON     shares the folders [{"path","include_hidden"}...] as the
//                  user's list would: {"roots":[{"id","name","path"}...],"missing":n}
//   edit_open opened [APP] | no_app | failed TEXT
//                  how the shell answers the next opens for editing (before
//                  any: no app): {"edit_open":true}
//   shell_calls    what the shell was asked: {"calls":[{"op","target"}...]}
//   edits          the edit sessions as the editing list shows them: {"edits":[...]}
//   stop_edit ID   the user's stop of an edit session: {"stopped":bool}
//   streams        the live streams: {"streams":[{"stream_id","kind","peer_id"}...]}
//   stream_policy JSON  {"camera","mirror","video":[names],"audio":[names]}: {"policy":true}
//   stop_stream ID     the user's stop: {"stopped":true}
//   record ID PATH     starts recording: {"recording":path} or {"error":text}
//   record_off ID      {"finished":true|false}
//   keyframe ID        {"asked":true}
//   quit           (or end of input)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/keystore/memory_key_store.h"
#include "core/pairing/pairing_window.h"
#include "host/pairing/pairing_window_host.h"
#include "host/service/peers.h"
#include "host/service/start_host.h"
#include "platform/standin/shell_exec_record.h"
#include "tests/e2e/update_key/update_test_key.h"

using namespace velkrin;
using json = nlohmann::ordered_json;

namespace {

std::mutex g_out;
// The ready line comes first: the start-up's own listening event is left out.
std::atomic<bool> g_ready{false};

// The clipboard a phone pulls, set by the "clipboard" command.
class ScriptedClipboard final : public host::ClipboardPullProvider {
 public:
  bool may_read_clipboard(std::string_view) override { return true; }
  session::ClipOutcome provide_clipboard(std::string_view) override {
    std::lock_guard lock(mu_);
    if (!text_) return families::ClipCode::Empty;
    session::ClipContent c;
    c.mime = "text/plain;charset=utf-8";
    c.data.assign(text_->begin(), text_->end());
    return c;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

// The links the host's watcher reads, set by the "links" command.
std::mutex g_links_mu;
std::vector<host::NetworkLink> g_links;

void emit_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data") data = argv[i + 1];
    else if (key == "--port") port = std::atoi(argv[i + 1]);
  }
  if (data.empty()) {
    std::cerr << "--data DIR is required\n";
    return 2;
  }
  host::StartHostInputs in;
  in.config = host::default_host_config(data);
  in.config.name = "Incoming test PC";
  in.config.bind_addr = "127.0.0.1";
  in.config.tcp_port = static_cast<std::uint16_t>(port);
  in.config.http_port = 0;
  in.config.discovery_port.reset();
  in.key_store = std::make_shared<keystore::MemoryKeyStore>();
  in.mdns = false;
  const auto clipboard = std::make_shared<ScriptedClipboard>();
  in.config.hooks.clipboard = clipboard;
  in.links_source = std::make_shared<const host::NetworkLinksSource>([] {
    std::lock_guard lock(g_links_mu);
    return g_links;
  });
  // With an opener the host takes open-on-PC requests; what it opens goes to
  // the platform's shell, which on Linux starts nothing.
  struct NoOpener final : host::OpenerHook {
    bool open_file(const std::filesystem::path&) override { return false; }
  };
  in.config.hooks.opener = std::make_shared<NoOpener>();
  // With the shell's tools the host takes files to edit; the shell's answers
  // are scripted (edit_open) and recorded, nothing is started.
  struct NoShellTools final : host::ShellToolsHook {
    std::optional<std::string> application_name(std::string_view) override { return std::nullopt; }
    bool show_in_folder(const std::filesystem::path&) override { return false; }
  };
  in.config.hooks.shell_tools = std::make_shared<NoShellTools>();
  in.config.open_links_auto = false;
  in.config.hooks.event_sink = std::make_shared<const std::function<void(host::HostEvent)>>([](host::HostEvent e) {
    if (!g_ready.load()) return;
    std::string body;
    if (!host::events::serialize_host_event(e, body)) return;
    json line;
    line["event"] = std::string(host::events::event_tag(e));
    line["body"] = json::parse(body);
    emit_line(line.dump());
  });
  // Updates: nothing is started; the launcher tells what it was handed, and
  // the SHA-256 of the bytes behind the handle it was given.
  in.config.app_version = "1.0.0";
  in.config.update_public_key = std::string(testing::kUpdateTestKey);
  in.config.hooks.update_launcher = [](platform::File& held, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) -> std::expected<void, std::string> {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    std::uint64_t at = 0;
    for (;;) {
      auto n = held.read_at(at, buf);
      if (!n) return std::unexpected(n.error().message());
      if (*n == 0) break;
      bytes.insert(bytes.end(), buf, buf + *n);
      at += *n;
    }
    const auto digest = crypto::sha256(bytes);
    emit_line(json{{"launched", {{"program", program.string()}, {"args", args},
                                 {"sha256", encoding::hex_encode(ByteView(digest.data(), digest.size()))}}}}.dump());
    return {};
  };
  auto started = host::start_host_service(std::move(in));
  if (!started) {
    std::cerr << started.error().text << "\n";
    return 1;
  }
  auto h = *started;
  const auto info = h->server_info_snapshot();
  json ready{{"ready", true},
             {"port", info.tcp.port},
             {"static_pk", info.static_pk},
             {"device_id", info.device_id},
             {"inbox", info.inbox_dir.string()},
             {"http_port", info.http.port},
             {"pin", "sha256//" + info.spki_sha256_b64},
             {"editing", (std::filesystem::path(data) / "Editing").string()}};
  emit_line(ready.dump());
  g_ready.store(true);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open_pairing") {
      auto offer = h->pairing->open_pairing_window(pairing::new_pairing_window());
      emit_line(json{{"pin", offer.pin}}.dump());
    } else if (line == "live") {
      json list = json::array();
      for (const auto& [id, live] : host::live_sessions(*h)) {
        list.push_back({{"peer_id", id}, {"name", live->name}, {"number", live->session_number}});
      }
      emit_line(json{{"live", list}}.dump());
    } else if (line.starts_with("clipboard ")) {
      clipboard->set(line.substr(10));
      emit_line(json{{"clipboard", true}}.dump());
    } else if (line.starts_with("links ")) {
      std::vector<host::NetworkLink> links;
      std::string_view rest = std::string_view(line).substr(6);
      while (!rest.empty()) {
        const auto item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const auto eq = item.find('=');
        if (eq != std::string_view::npos) links.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
      }
      std::lock_guard lock(g_links_mu);
      g_links = std::move(links);
      emit_line(json{{"links", g_links.size()}}.dump());
    } else if (line.starts_with("auto_open ") && h->open) {
      std::lock_guard lock(h->open->mutex);
      h->open->open_links_auto = line == "auto_open on";
      emit_line(json{{"auto_open", h->open->open_links_auto}}.dump());
    } else if (line.starts_with("open_pending ") && h->open_state) {
      auto opened = h->open_state->open_pending(line.substr(13));
      emit_line(opened ? json{{"opened", true}}.dump() : json{{"error", opened.error()}}.dump());
    } else if (line.starts_with("share ")) {
      std::vector<host::browse::SharedFolderSetting> list;
      for (const auto& f : json::parse(line.substr(6))) list.push_back({f["path"], f.value("include_hidden", false)});
      auto made = host::browse::make_shared_roots(h->browse->fs(), list);
      static std::uint64_t generation = 0;
      h->browse->replace_shared_roots(made.roots, ++generation);
      json roots = json::array();
      for (const auto& r : made.roots) roots.push_back({{"id", r.id}, {"name", r.name}, {"path", r.path.string()}});
      emit_line(json{{"roots", roots}, {"missing", made.missing}}.dump());
    } else if (line.starts_with("edit_open ")) {
      platform::standin::EditOpenScript script;
      const std::string rest = line.substr(10);
      const auto space = rest.find(' ');
      const std::string kind = rest.substr(0, space);
      script.text = space == std::string::npos ? "" : rest.substr(space + 1);
      using Kind = platform::standin::EditOpenScript::Kind;
      script.kind = kind == "opened" ? Kind::opened : kind == "failed" ? Kind::failed : Kind::no_app;
      platform::standin::script_edit_open(script);
      emit_line(json{{"edit_open", true}}.dump());
    } else if (line == "shell_calls") {
      json calls = json::array();
      for (const auto& c : platform::standin::shell_calls()) calls.push_back({{"op", c.op}, {"target", c.target}});
      emit_line(json{{"calls", calls}}.dump());
    } else if (line == "edits") {
      std::string out = "[]";
      if (h->edit) {
        out.clear();
        (void)host::events::serialize_edit_session(h->edit->list(), out);
      }
      emit_line(json{{"edits", json::parse(out)}}.dump());
    } else if (line.starts_with("stop_edit ")) {
      emit_line(json{{"stopped", h->edit && h->edit->stop(line.substr(10))}}.dump());
    } else if (line == "update_fetch" && h->update) {
      emit_line(json{{"fetch", h->update->fetch()}}.dump());
    } else if (line == "update_install" && h->update) {
      auto installed = h->update->install();
      emit_line(installed ? json{{"installed", true}}.dump() : json{{"error", installed.error()}}.dump());
    } else if (line == "streams") {
      json list = json::array();
      for (const auto& st : h->streams->live_streams()) {
        list.push_back({{"stream_id", st.stream_id}, {"kind", st.kind}, {"peer_id", st.owner}});
      }
      emit_line(json{{"streams", list}}.dump());
    } else if (line.starts_with("stream_policy ")) {
      const auto j = json::parse(line.substr(14));
      host::StreamCodecPrefs prefs;
      prefs.camera = j.value("camera", true);
      prefs.mirror = j.value("mirror", true);
      if (j.contains("video")) {
        prefs.video_codecs.clear();
        for (const auto& c : j["video"]) prefs.video_codecs.push_back(stream::codec_from_name(c.get<std::string>()));
      }
      if (j.contains("audio")) {
        prefs.audio_codecs.clear();
        for (const auto& c : j["audio"]) prefs.audio_codecs.push_back(stream::codec_from_name(c.get<std::string>()));
      }
      if (j.contains("max_kbps")) prefs.max_kbps = j["max_kbps"].get<std::uint32_t>();
      h->streams->set_stream_codec_prefs(prefs);
      emit_line(json{{"policy", true}}.dump());
    } else if (line.starts_with("stop_stream ")) {
      h->streams->stop_stream(line.substr(12));
      emit_line(json{{"stopped", true}}.dump());
    } else if (line.starts_with("record ")) {
      const auto rest = line.substr(7);
      const auto sp = rest.find(' ');
      auto made = h->streams->record_stream(rest.substr(0, sp), sp == std::string::npos ? "" : rest.substr(sp + 1));
      emit_line(made ? json{{"recording", made->string()}}.dump() : json{{"error", made.error()}}.dump());
    } else if (line.starts_with("record_off ")) {
      emit_line(json{{"finished", h->streams->stop_recording(line.substr(11))}}.dump());
    } else if (line.starts_with("keyframe ")) {
      h->streams->request_keyframe(line.substr(9));
      emit_line(json{{"asked", true}}.dump());
    } else if (line == "quit") {
      break;
    }
  }
  h->pairing->stop();
  // Threads of live sessions still hold the host: leave without unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}
