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

// Events a host raised, kept apart from the test object: connection threads
// that end after a test may still report into it.
struct EventLog {
  std::mutex mu;
  std::vector<HostEvent> events;  // guarded by mu
};

// A host's start-up inputs for 127.0.0.1 on free ports, no discovery, no
// mDNS, its data under folder, its events into log.
inline StartHostInputs loopback_host_inputs(const std::filesystem::path& folder, std::shared_ptr<EventLog> log,
                                            std::shared_ptr<keystore::KeyStore> keys) {
  StartHostInputs in;
  in.config = default_host_config(folder);
  in.config.name = "Test PC";
  in.config.bind_addr = "127.0.0.1";
  in.config.tcp_port = 0;
  in.config.http_port = 0;
  in.config.discovery_port.reset();
  in.config.hooks.event_sink = std::make_shared<const std::function<void(HostEvent)>>([log](HostEvent e) {
    std::lock_guard lock(log->mu);
    log->events.push_back(std::move(e));
  });
  in.key_store = std::move(keys);
  in.mdns = false;
  return in;
}

class RunningHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_host_service(
        loopback_host_inputs(temp_.path() / "data", log_, std::make_shared<keystore::MemoryKeyStore>()));
    ASSERT_TRUE(started) << started.error().text;
    host_ = *started;
    take_events();  // the listening event
  }
  void TearDown() override {
    if (host_ && host_->pairing) host_->pairing->stop();
  }

  // The events raised since the last call.
  std::vector<HostEvent> take_events() {
    std::lock_guard lock(log_->mu);
    return std::exchange(log_->events, {});
  }
  std::filesystem::path inbox() const { return host_->config().inbox_dir; }

  platform::testing::TempDir temp_{"velkrin-host-service"};
  std::shared_ptr<Host> host_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
};

}  // namespace velkrin::host::testing
