#pragma once
// A host started for real on 127.0.0.1 (no discovery, no mDNS, an in-memory
// key store) whose events a test reads back. For the host's unit tests.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/keystore/memory_key_store.h"
#include "host/pairing/pairing_window_host.h"
#include "host/service/start_host.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host::testing {

class RunningHost : public ::testing::Test {
 protected:
  void SetUp() override {
    StartHostInputs in;
    in.config = default_host_config(temp_.path() / "data");
    in.config.name = "Test PC";
    in.config.bind_addr = "127.0.0.1";
    in.config.tcp_port = 0;
    in.config.http_port = 0;
    in.config.discovery_port.reset();
    in.config.hooks.event_sink = std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    });
    in.key_store = std::make_shared<keystore::MemoryKeyStore>();
    in.mdns = false;
    auto started = start_host_service(std::move(in));
    ASSERT_TRUE(started) << started.error();
    host_ = *started;
    take_events();  // the listening event
  }
  void TearDown() override {
    if (host_ && host_->pairing) host_->pairing->stop();
  }

  // The events raised since the last call.
  std::vector<HostEvent> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::filesystem::path inbox() const { return host_->config().inbox_dir; }

  platform::testing::TempDir temp_{"velkrin-host-service"};
  std::shared_ptr<Host> host_;
  std::mutex mu_;
  std::vector<HostEvent> events_;  // guarded by mu_
};

}  // namespace velkrin::host::testing
