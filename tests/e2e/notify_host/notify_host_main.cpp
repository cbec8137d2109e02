// A test host for the end-to-end tests of phone notifications: the real
// program (set-up, commands, notification thread, toasts) behind its
// loopback window shell, started minimized, whose Bluetooth adapter is the
// scripted one of app/testing/fake_peripheral.h with one paired "MY IPHONE".
// The toasts are the Linux stand-in's records.
//
//   notify_host
//
// Output, one JSON object per line:
//   {"ready":true}                       the phone's sources are subscribed
//   {"open_page":label}                  a window was shown with no page on it
//   answers to commands
// Commands on standard input, one JSON object per line:
//   {"cmd":"notify","uid":U,"event":E,"flags":F,"category":C,"n":{app_id,title,
//    subtitle,message,date,positive,negative}}  the phone holds n and announces U
//                                        -> {"announced":bool}
//   {"cmd":"toasts"}                     -> {"toasts":[{"app_id","tag","xml"}]}
//   {"cmd":"activate","index":I,"arguments":A}  clicks the I-th toast
//                                        -> {"activated":bool}
//   {"cmd":"writes"}                     -> {"writes":[hex...]} Control Point writes
//   {"cmd":"quit"}                       (or end of input)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "app/config/application_context.h"
#include "app/entry/run.h"
#include "app/shell/loopback_shell.h"
#include "app/testing/fake_peripheral.h"
#include "core/encoding/encoding.h"
#include "platform/standin/toast_record.h"

using namespace velkrin;
using json = nlohmann::json;

namespace {

std::mutex g_notify_host_out;

void emit_line(const std::string& line) {
  std::lock_guard lock(g_notify_host_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void serve_commands(const std::shared_ptr<app::testing::FakePhone>& phone) {
  // The notification thread finds the phone at once; bound the wait only.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(phone->notification_source->subscribed() && phone->data_source->subscribed())) {
    if (std::chrono::steady_clock::now() > until) {
      emit_line(R"({"ready":false})");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (phone->notification_source->subscribed() && phone->data_source->subscribed()) emit_line(R"({"ready":true})");

  std::string line;
  while (std::getline(std::cin, line)) {
    const json c = json::parse(line, nullptr, false);
    if (!c.is_object()) continue;
    const std::string cmd = c.value("cmd", "");
    if (cmd == "notify") {
      const json& n = c.at("n");
      app::testing::PhoneNotification p{n.value("app_id", ""),  n.value("title", ""), n.value("subtitle", ""),
                                        n.value("message", ""), n.value("date", ""),  n.value("positive", ""),
                                        n.value("negative", "")};
      const auto uid = c.at("uid").get<std::uint32_t>();
      phone->set_notification(uid, std::move(p));
      const bool sent = phone->announce(c.value("event", 0), c.value("flags", 0), c.value("category", 0), uid);
      emit_line(json{{"announced", sent}}.dump());
    } else if (cmd == "toasts") {
      json list = json::array();
      for (const auto& t : platform::standin::recorded_toasts())
        list.push_back({{"app_id", t.app_id}, {"tag", t.tag}, {"xml", t.xml}});
      emit_line(json{{"toasts", list}}.dump());
    } else if (cmd == "activate") {
      const bool ok =
          platform::standin::activate_toast(c.at("index").get<std::size_t>(), c.at("arguments").get<std::string>());
      emit_line(json{{"activated", ok}}.dump());
    } else if (cmd == "writes") {
      json list = json::array();
      for (const auto& w : phone->control_point_writes()) list.push_back(encoding::hex_encode(ByteView(w)));
      emit_line(json{{"writes", list}}.dump());
    } else if (cmd == "quit") {
      break;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  auto phone = std::make_shared<app::testing::FakePhone>();
  auto adapter = std::make_shared<app::testing::FakeAdapter>();
  adapter->devices.push_back({"MY IPHONE", phone});

  app::shell::LoopbackOptions options;
  options.open_page = [](const std::string& label, const std::string&) {
    emit_line(json{{"open_page", label}}.dump());
  };
  // Hosts of parallel tests must not take each other's start as a second one.
  options.instance_id = "velkrin-notify-host-" + std::to_string(std::random_device{}());
  app::shell::LoopbackShell loopback(std::move(options));

  std::thread commands([phone] { serve_commands(phone); });
  commands.detach();

  app::StartupEnvironment environment;
  environment.loopback_session_port = 0;
  environment.start_host = false;
  environment.clipboard_tasks = false;
  environment.watch_worker = false;
  environment.ble_adapter = adapter;
  return app::run(app::RunInputs{
      .args = {argv[0], "--minimized"},
      .velkrin_port = std::nullopt,
      .working_folder = {},
      .shell = &loopback,
      .switches = {},
      .build_context = [] { return app::build_application_context(app::AssetTable::embedded()); },
      .err = &std::cerr,
      .environment = std::move(environment),
  });
}
