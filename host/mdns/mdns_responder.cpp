/*
 * Runs the mDNS socket, its timers and the table of published services on one thread that drives
 * an io_context. Public calls post their work to that thread, and registering or withdrawing also
 * waits for the result, so the state needs no lock of its own. A registered service is announced
 * at once and again by timer, while a receive loop answers queries from the same table. A separate
 * mutex keeps the thread from being joined while a caller waits on it.
 */
#include "host/mdns/mdns_responder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "core/log/log.h"
#include "host/links/links.h"
#include "host/net/udp.h"
#include "platform/net_reach.h"
#include "platform/thread_name.h"

namespace velkrin::host::mdns {
namespace {

// RFC 6762 allows messages up to 9000 bytes on the local link.
constexpr std::size_t kReceiveBuffer = 9000;
constexpr std::chrono::milliseconds kErrorPause{100};

// The map key for a full name, with ASCII letters lowered because DNS names compare without regard
// to case: "Office PC" and "office pc" give the same key. Other bytes, including those of UTF-8
// characters, stay as they are.
std::string name_key(const DnsName& name) {
  std::string key;
  for (const auto& label : name) {
    for (char c : label) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    key.push_back('\0');  // a separator no label text can fake as a dot could
  }
  return key;
}

std::vector<platform::Ipv4Address> default_addresses() {
  std::vector<platform::Ipv4Address> out;
  for (const auto& link : classify_links()) {
    // Each address is kept once; a duplicate would send every multicast twice and list the same A
    // record twice.
    if (std::find(out.begin(), out.end(), link.addr) == out.end()) out.push_back(link.addr);
  }
  return out;
}

}  // namespace

// Held by shared_ptr because the pending handlers and the thread each keep a reference, so the
// state outlives whatever is still queued in the io_context.
struct MdnsResponder::State : std::enable_shared_from_this<State> {
  struct Published {
    ServiceRecord service;
    std::unique_ptr<udp::asio::steady_timer> timer;
    // Announcements sent so far, compared with config.announcements to end the series.
    int announced = 0;
  };

  udp::asio::io_context ioc;
  udp::socket socket{ioc};
  udp::asio::steady_timer pause_timer{ioc};
  udp::endpoint group;
  MdnsResponderConfig config;

  // Touched on the responder thread only (start() runs before the thread).
  std::vector<platform::Ipv4Address> addresses;
  std::set<platform::Ipv4Address> joined;
  std::map<std::string, Published> services;  // by name_key of the full name
  // Set once by close_all and never cleared; handlers that run afterwards check it and do not
  // start new work.
  bool closed = false;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  udp::endpoint sender;

  // The address list is replaced on each call, while joined only grows. An address whose join
  // failed stays out of joined and is tried again at the next registration.
  void refresh_interfaces() {
    addresses = config.interface_addresses ? config.interface_addresses() : default_addresses();
    for (const auto& a : addresses) {
      if (joined.contains(a)) continue;
      udp::error_code ec;
      socket.set_option(udp::asio::ip::multicast::join_group(group.address().to_v4(), udp::to_asio(a)), ec);
      // Already a member (the same address came back) counts as joined.
      if (!ec || ec == udp::asio::error::address_in_use) joined.insert(a);
    }
  }

  void send_to(const Bytes& bytes, const udp::endpoint& to) {
    udp::error_code ignored;
    socket.send_to(udp::asio::buffer(bytes), to, 0, ignored);
  }

  // To the group out of every interface; out of the default one when there
  // is none.
  void send_multicast(const DnsMessage& m) {
    const Bytes bytes = encode_dns_message(m);
    if (addresses.empty()) {
      send_to(bytes, group);
      return;
    }
    for (const auto& a : addresses) {
      udp::error_code ec;
      // The outgoing interface is a setting of the whole socket, so it is set before each send. If
      // that fails the send is skipped, as the packet would leave by the interface chosen before.
      socket.set_option(udp::asio::ip::multicast::outbound_interface(udp::to_asio(a)), ec);
      if (!ec) send_to(bytes, group);
    }
  }

  // Sends one announcement and arms the timer for the next. With three announcements a second
  // apart they go out at about 0, 1 and 2 seconds; the third makes the count 3 and arms nothing.
  // At least one is sent, even if the configured number is 0.
  void announce(const std::string& key) {
    auto it = services.find(key);
    if (it == services.end() || closed) return;
    auto& p = it->second;
    send_multicast(announcement(service_records(p.service, addresses)));
    if (++p.announced >= config.announcements) return;
    p.timer->expires_after(config.announce_spacing);
    // Captures the key and looks the service up again, since the entry may be erased during the
    // wait. Cancelling the timer gives an error code here, and the lookup covers a handler that
    // was already queued by then.
    p.timer->async_wait([self = shared_from_this(), key](const udp::error_code& ec) {
      if (!ec) self->announce(key);
    });
  }

  // The PTR, SRV and TXT records with TTL 0; with_host adds the type listing
  // and the A records (when nothing of ours is left).
  void goodbye(const ServiceRecord& service, bool with_host) {
    const auto records = service_records(service, addresses, true);
    DnsMessage m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = {records.ptr, records.srv, records.txt};
    if (with_host) {
      m.answers.push_back(records.type_listing);
      m.answers.insert(m.answers.end(), records.a.begin(), records.a.end());
    }
    send_multicast(m);
  }

  std::expected<void, std::string> add(const ServiceRecord& service) {
    if (closed) return std::unexpected("responder stopped");
    const auto key = name_key(full_name(service));
    if (services.contains(key)) return std::unexpected("name already registered: " + name_text(full_name(service)));
    // Done before the first announcement, so its A records and the interfaces it leaves by match
    // the current addresses.
    refresh_interfaces();
    Published p;
    p.service = service;
    p.timer = std::make_unique<udp::asio::steady_timer>(ioc);
    services.emplace(key, std::move(p));
    announce(key);
    return {};
  }

  void remove(const DnsName& full) {
    auto it = services.find(name_key(full));
    if (it == services.end()) return;
    it->second.timer->cancel();
    // The count is read before the erase: 1 means this is the last service. While others remain,
    // the type listing and the A records still serve them and must not be withdrawn.
    goodbye(it->second.service, services.size() == 1);
    services.erase(it);
  }

  // The goodbyes need the open socket, so they go first. Closing it and cancelling the timers then
  // ends the outstanding waits, which leaves the io_context without work and lets run() return.
  void close_all() {
    if (closed) return;
    for (auto& [key, p] : services) {
      p.timer->cancel();
      goodbye(p.service, true);
    }
    services.clear();
    closed = true;
    udp::error_code ignored;
    pause_timer.cancel();
    socket.close(ignored);
  }

  // One receive is outstanding at a time, because buffer and sender are shared by all of them;
  // on_receive handles the datagram before it arms the next.
  void arm_receive() {
    socket.async_receive_from(udp::asio::buffer(buffer), sender,
                              [self = shared_from_this()](const udp::error_code& ec, std::size_t n) {
                                self->on_receive(ec, n);
                              });
  }

  void on_receive(const udp::error_code& ec, std::size_t n) {
    // Returning without a new receive ends the loop, which the thread needs in order to finish.
    if (closed || ec == udp::asio::error::operation_aborted) return;
    if (ec) {
      log::debug("mdns recv: " + ec.message());
      // Without the pause, an error that repeats at once would keep the thread spinning.
      pause_timer.expires_after(kErrorPause);
      pause_timer.async_wait([self = shared_from_this()](const udp::error_code& e) {
        if (!e && !self->closed) self->arm_receive();
      });
      return;
    }
    handle(ByteView(buffer.data(), n), sender);
    arm_receive();
  }

  // Drops what does not decode and what is itself a response. Each service that has an answer
  // sends its own reply message.
  void handle(ByteView datagram, const udp::endpoint& from) {
    const auto query = decode_dns_message(datagram);
    if (!query || (query->flags & kFlagResponse) != 0) return;
    // A querier that does not send from 5353 is a one-shot (legacy) querier:
    // it only hears a unicast reply to its own port.
    const bool legacy = from.port() != kMdnsPort;
    // The test for no questions is needed because all_of is true on an empty list. One question
    // that does not ask for unicast makes the whole reply multicast.
    const bool unicast_wanted =
        !query->questions.empty() && std::all_of(query->questions.begin(), query->questions.end(),
                                                 [](const Question& q) { return q.unicast_response; });
    for (const auto& [key, p] : services) {
      const auto records = service_records(p.service, addresses);
      const auto reply = answer_query(*query, records, legacy);
      if (!reply) continue;
      if (legacy || unicast_wanted) {
        send_to(encode_dns_message(*reply), from);
      } else {
        send_multicast(*reply);
      }
    }
  }

  void run() {
    platform::set_current_thread_name("velkrin-mdns");
    // Armed before run(), which would otherwise return at once for lack of work.
    arm_receive();
    ioc.run();
  }

  // Runs fn on the responder thread and waits for its result.
  template <typename Fn>
  auto on_thread(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    // A packaged_task cannot be copied; the shared pointer lets the posted handler be. Callers
    // must not be on the responder thread, which would wait for itself, and must hold thread_mu_
    // with the thread joinable, or nothing would run the task.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    udp::asio::post(ioc, [task] { (*task)(); });
    return result.get();
  }
};

MdnsResponder::MdnsResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::start(MdnsResponderConfig config) {
  // Every mDNS packet goes to the machine's network: none in a run held to
  // loopback.
  if (platform::loopback_only()) return std::unexpected("mDNS is off in a loopback-only run");
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->group = udp::endpoint(udp::asio::ip::make_address_v4(std::string(kMdnsGroup)), kMdnsPort);
  auto& s = state->socket;
  udp::error_code ec;
  if (s.open(udp::asio::ip::udp::v4(), ec); ec) return std::unexpected("open: " + ec.message());
  // Must be set before the bind, so that the port can be shared with another mDNS program on the
  // machine that allows it too.
  if (s.set_option(udp::socket::reuse_address(true), ec); ec) return std::unexpected("reuse: " + ec.message());
  if (s.bind(udp::endpoint(udp::asio::ip::address_v4::any(), kMdnsPort), ec); ec)
    return std::unexpected("bind udp 5353: " + ec.message());
  s.set_option(udp::asio::ip::multicast::hops(255), ec);
  state->refresh_interfaces();
  if (state->joined.empty()) {
    // No usable interface yet: join where the system routes the group.
    s.set_option(udp::asio::ip::multicast::join_group(state->group.address().to_v4()), ec);
  }

  // Built before the thread starts. If the thread cannot be created, the destructor's shutdown
  // finds nothing to join and returns.
  std::unique_ptr<MdnsResponder> responder(new MdnsResponder(state));
  try {
    responder->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return responder;
}

MdnsResponder::~MdnsResponder() { shutdown(); }

std::expected<void, std::string> MdnsResponder::register_service(const ServiceRecord& service) {
  if (auto ok = check_service(service); !ok) return std::unexpected(ok.error());
  // Held across the wait so that the thread cannot end under it.
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return std::unexpected("responder stopped");
  return state_->on_thread([s = state_, service] { return s->add(service); });
}

void MdnsResponder::unregister_service(const DnsName& full) {
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  state_->on_thread([s = state_, full] { s->remove(full); });
}

void MdnsResponder::shutdown() {
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  // Posted without waiting for a result: the join below waits for the goodbyes and for run() to
  // end. From then on the thread is not joinable, which is how the other calls know that the
  // responder has stopped.
  udp::asio::post(state_->ioc, [s = state_] { s->close_all(); });
  thread_.join();
}

}  // namespace velkrin::host::mdns
