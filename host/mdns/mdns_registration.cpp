/*
 * Builds one DNS-SD record from the host's current facts and keeps it published through a
 * responder that is started on first use. A registration reads the facts, withdraws the name
 * stored by the one before and registers the new record, so a changed device name or pairing state
 * replaces the old entry. One mutex covers the responder and the stored name; shutdown empties
 * both, which lets a later registration start afresh.
 */
#include "host/mdns/mdns_registration.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/text/utf8.h"

namespace velkrin::host {

mdns::ServiceRecord mdns_service_record(const MdnsFacts& facts) {
  mdns::ServiceRecord r;
  r.instance = text::cut_utf8(facts.device_name, mdns::kMaxLabel);
  std::string host = facts.device_name;
  // One byte replaces one byte, so this label is later cut at the same place as the instance name:
  // "Office PC" gives "Office-PC".
  std::replace(host.begin(), host.end(), ' ', '-');
  r.service_type = mdns::split_name(kMdnsServiceType);
  r.host = {text::cut_utf8(host, mdns::kMaxLabel), "local"};
  r.port = facts.session_port;
  r.txt = {
      {"v", "0.1"},
      {"vmin", "0.0"},
      {"id", facts.device_id_text},
      {"n", text::cut_utf8(facts.device_name, mdns::kMaxLabel)},
      {"r", "2"},
      {"hp", std::to_string(facts.http_port)},
      {"pw", facts.pairing_open ? "1" : "0"},
  };
  return r;
}

MdnsRegistration::MdnsRegistration(std::function<MdnsFacts()> facts, bool enabled, ResponderFactory factory)
    : facts_(std::move(facts)), enabled_(enabled), factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = []() -> std::expected<std::unique_ptr<mdns::ServiceResponder>, std::string> {
      auto r = mdns::MdnsResponder::start();
      if (!r) return std::unexpected(r.error());
      return std::unique_ptr<mdns::ServiceResponder>(std::move(*r));
    };
  }
}

MdnsRegistration::~MdnsRegistration() { shutdown(); }

void MdnsRegistration::register_mdns() {
  if (!enabled_) return;
  const MdnsFacts facts = facts_();
  std::lock_guard lock(mu_);
  if (!responder_) {
    auto started = factory_();
    if (!started) {
      log::warn("mdns unavailable: " + started.error());
      return;
    }
    responder_ = std::move(*started);
  }
  // Must come before the registration below: the responder refuses a full name it still holds, and
  // an unchanged device name gives the same one again.
  if (full_name_) responder_->unregister_service(*full_name_);
  const auto record = mdns_service_record(facts);
  full_name_ = mdns::full_name(record);
  if (auto ok = responder_->register_service(record); !ok) log::warn("mdns publish: " + ok.error());
}

void MdnsRegistration::shutdown() {
  // Both are moved out under the lock and used after it, so the wait for the responder's thread
  // does not hold up other callers of this object. A second call, such as the destructor's, finds
  // no responder and returns.
  std::unique_ptr<mdns::ServiceResponder> responder;
  std::optional<mdns::DnsName> name;
  {
    std::lock_guard lock(mu_);
    responder = std::move(responder_);
    name = std::exchange(full_name_, std::nullopt);
  }
  if (!responder) return;
  if (name) responder->unregister_service(*name);
  responder->shutdown();
}

std::optional<std::string> MdnsRegistration::registered_name() const {
  std::lock_guard lock(mu_);
  if (!full_name_) return std::nullopt;
  return mdns::name_text(*full_name_);
}

void announce(MdnsRegistration& mdns, DiscoverySlot& discovery) {
  mdns.register_mdns();
  std::lock_guard lock(discovery.mu);
  if (discovery.listener) discovery.listener->announce();
}

}  // namespace velkrin::host
