// A test host for the end-to-end tests of remote control: the real host
// service on 127.0.0.1 whose injector records every batch of input records
// (a recording device that counts as really injecting), with remote.json
// kept the way the program keeps it.
//
//   remote_host --data DIR [--port 0]
//
// Output, one JSON object per line:
//   {"ready":true,"port":P,"static_pk":hex,"device_id":text}
//   {"event":tag,"body":{...}}            each host event
//   {"batch":{"t":ns,"records":[...]}}    each batch sent to the input
//   {"laser":{"x":…,"y":…,"visible":…}}   each laser request
//   answers to commands (objects without "event", "batch" or "laser")
// Commands on standard input, one per line:
//   allow ID | deny ID | stop ID | forget ID   the permission commands
//   guard N | hotkey                           local input of N pixels, Ctrl+Alt+Esc
//   secure on|off                              a secure desktop shows or not
//   cursor X Y | screen L T W H                the recording device's desktop
//   sync                                       answers {"sync":true} after all before it
//   quit                                       (or end of input)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/remote_commands.h"
#include "app/window/laser_window.h"
#include "companion/remote/input_action.h"
#include "core/keystore/memory_key_store.h"
#include "host/service/start_host.h"

using namespace velkrin;
using json = nlohmann::ordered_json;

namespace {

std::mutex g_out;
// The ready line comes first: the start-up's own listening event is left out.
std::atomic<bool> g_ready{false};

void emit_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class RecordingInjector final : public host::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<platform::RecordingInput> device) : device_(std::move(device)) {}
  void inject(const companion::InputAction& action) override {
    if (const auto* l = std::get_if<companion::InputLaser>(&action)) {
      emit_line("{\"laser\":" + app::laser_payload(l->x, l->y, l->visible) + "}");
      return;
    }
    companion::send_input_action(*device_, action);
  }
  bool is_secure_desktop() override { return device_->is_secure_desktop(); }

 private:
  std::shared_ptr<platform::RecordingInput> device_;
};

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
  const std::filesystem::path remote_json = std::filesystem::path(data) / "remote.json";
  auto device = std::make_shared<platform::RecordingInput>(true);
  device->on_batch([](const platform::RecordedBatch& b) {
    emit_line("{\"batch\":" + platform::recorded_batch_json(b) + "}");
  });

  // The user interface's copy of the decisions, saved at every change.
  auto saved = std::make_shared<std::map<std::string, bool, std::less<>>>();
  auto saved_mutex = std::make_shared<std::mutex>();
  const auto loaded = app::load_remote_permissions(remote_json);
  for (const auto& [id, p] : loaded) {
    if (p != host::RemotePermission::unset) (*saved)[id] = p == host::RemotePermission::allowed;
  }

  host::StartHostInputs in;
  in.config = host::default_host_config(data);
  in.config.name = "Remote test PC";
  in.config.bind_addr = "127.0.0.1";
  in.config.tcp_port = static_cast<std::uint16_t>(port);
  in.config.http_port = 0;
  in.config.discovery_port.reset();
  in.config.remote_permissions = loaded;
  in.config.hooks.input = std::make_shared<RecordingInjector>(device);
  in.key_store = std::make_shared<keystore::MemoryKeyStore>();
  in.mdns = false;
  in.config.hooks.event_sink = std::make_shared<const std::function<void(host::HostEvent)>>(
      [saved, saved_mutex, remote_json](host::HostEvent e) {
        if (const auto* p = std::get_if<host::events::RemotePermission>(&e)) {
          std::lock_guard lock(*saved_mutex);
          (*saved)[p->peer_id] = p->allowed;
          (void)app::save_remote_permissions(remote_json, *saved);
        } else if (const auto* r = std::get_if<host::events::Revoked>(&e)) {
          std::lock_guard lock(*saved_mutex);
          saved->erase(r->peer_id);
          (void)app::save_remote_permissions(remote_json, *saved);
        }
        if (!g_ready.load()) return;
        std::string body;
        if (!host::events::serialize_host_event(e, body)) return;
        json line;
        line["event"] = std::string(host::events::event_tag(e));
        line["body"] = json::parse(body);
        emit_line(line.dump());
      });
  auto started = host::start_host_service(std::move(in));
  if (!started) {
    std::cerr << started.error().text << "\n";
    return 1;
  }
  auto h = *started;
  const auto info = h->server_info_snapshot();
  emit_line(json{{"ready", true}, {"port", info.tcp.port}, {"static_pk", info.static_pk}, {"device_id", info.device_id}}
                .dump());
  g_ready.store(true);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    std::string id;
    if (cmd == "allow" || cmd == "deny") {
      words >> id;
      h->remote->record_remote_permission(id, cmd == "allow");
    } else if (cmd == "stop") {
      words >> id;
      h->remote->remote_guard_event(0, true);
      h->remote->record_remote_permission(id, false);
    } else if (cmd == "forget") {
      words >> id;
      h->remote->forget(id);
      h->emit(host::HostEvent{host::events::Revoked{id}});
    } else if (cmd == "guard") {
      std::int64_t n = 0;
      words >> n;
      h->remote->remote_guard_event(n, false);
    } else if (cmd == "hotkey") {
      h->remote->remote_guard_event(0, true);
    } else if (cmd == "secure") {
      std::string on;
      words >> on;
      device->set_secure(on == "on");
    } else if (cmd == "cursor") {
      platform::ScreenPoint p;
      words >> p.x >> p.y;
      device->set_cursor(p);
    } else if (cmd == "screen") {
      platform::VirtualScreen s;
      words >> s.left >> s.top >> s.width >> s.height;
      device->set_screen(s);
    } else if (cmd == "sync") {
      emit_line(json{{"sync", true}}.dump());
    } else if (cmd == "quit") {
      break;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
