/*
 * Announces this PC on the local network and answers discovery queries sent to it. start prepares
 * one UDP socket and hands a shared State to a thread, whose io_context runs the announce timer,
 * the receive chain and work posted from outside. Once that thread runs, announce and stop reach
 * the socket only by posting to it, so the socket needs no lock. The loop ends when
 * goodbye_and_close has cancelled the timers and closed the socket, which leaves it without work.
 * Each packet is built afresh by packet_source.
 */
#include "host/discovery/discovery_listener.h"

#include <array>
#include <atomic>

#include "core/log/log.h"
#include "host/net/udp.h"
#include "platform/net_reach.h"
#include "platform/thread_name.h"

namespace velkrin::host {
namespace {

constexpr std::size_t kReceiveBuffer = 1500;
// After a receive error other than a time-out the next receive waits this
// long, so that a lasting error cannot spin the thread.
constexpr std::chrono::milliseconds kErrorPause{100};

std::error_code to_std(const udp::error_code& ec) { return {ec.value(), std::generic_category()}; }

}  // namespace

// Shared between the listener, its thread and the pending handlers, because the thread can outlive
// a listener that is stopped from one of its own callbacks.
struct DiscoveryListener::State : std::enable_shared_from_this<State> {
  udp::asio::io_context ioc;
  udp::socket socket{ioc};
  udp::asio::steady_timer announce_timer{ioc};
  udp::asio::steady_timer pause_timer{ioc};
  DiscoveryConfig config;
  udp::endpoint group;
  std::uint16_t local_port = 0;
  std::atomic<bool> stopping{false};

  // The rest is touched by the discovery thread only.
  discovery::DeviceId own_id{};
  // Makes the goodbye a one-time step and turns away handlers that were already queued when the
  // timers were cancelled, since those still arrive without an error.
  bool closed = false;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  udp::endpoint sender;

  // Announces, replies and goodbyes all leave through here, so the address check covers each of
  // them. A refused address or a failed send is dropped silently.
  void send_bytes(const Bytes& bytes, const udp::endpoint& to) {
    if (!platform::address_permitted(to.address().to_string())) return;
    udp::error_code ignored;
    socket.send_to(udp::asio::buffer(bytes), to, 0, ignored);
  }

  // One announce to the group and to each extra target; every failure is
  // ignored.
  void send_discovery_packet() {
    const auto bytes = discovery::encode_discovery_packet(config.packet_source(discovery::DiscoveryKind::announce));
    if (!bytes) return;
    send_bytes(*bytes, group);
    std::vector<Ipv4Endpoint> targets;
    if (config.extra_targets) {
      targets = config.extra_targets(local_port);
    } else {
      // Worked out again at each announce, so a change of network is picked up without a restart.
      const auto addrs = local_addresses();
      targets = on_iphone_hotspot(addrs, local_port);
    }
    for (const auto& t : targets) send_bytes(*bytes, udp::to_endpoint(t));
  }

  // The order matters: the goodbye needs the socket still open, and closing it then aborts the
  // pending receive.
  void goodbye_and_close() {
    if (closed) return;
    closed = true;
    if (const auto bytes = discovery::encode_discovery_packet(config.packet_source(discovery::DiscoveryKind::goodbye)))
      send_bytes(*bytes, group);
    udp::error_code ignored;
    announce_timer.cancel();
    pause_timer.cancel();
    socket.close(ignored);
  }

  // The timer fires once and its handler arms it again after sending, so announces never overlap.
  void arm_announce() {
    announce_timer.expires_after(config.announce_interval);
    announce_timer.async_wait([self = shared_from_this()](const udp::error_code& ec) {
      if (ec || self->closed) return;
      self->send_discovery_packet();
      self->arm_announce();
    });
  }

  // One receive is outstanding at a time, because buffer and sender are single and the next
  // datagram overwrites both.
  void arm_receive() {
    socket.async_receive_from(udp::asio::buffer(buffer), sender,
                              [self = shared_from_this()](const udp::error_code& ec, std::size_t n) {
                                self->on_receive(ec, n);
                              });
  }

  void on_receive(const udp::error_code& ec, std::size_t n) {
    if (closed || ec == udp::asio::error::operation_aborted) return;
    if (ec) {
      // A time-out or would-block is not worth a log line, but it takes the same pause as other
      // errors.
      if (ec != udp::asio::error::would_block && ec != udp::asio::error::timed_out) {
        log::debug("discovery recv: " + ec.message());
      }
      pause_timer.expires_after(kErrorPause);
      pause_timer.async_wait([self = shared_from_this()](const udp::error_code& e) {
        if (!e && !self->closed) self->arm_receive();
      });
      return;
    }
    // Handled to the end before the next receive is armed: the view points into buffer, and the
    // reply goes to the address in sender.
    handle_datagram(ByteView(buffer.data(), n));
    arm_receive();
  }

  void handle_datagram(ByteView datagram) {
    const auto packet = discovery::decode_discovery_packet(datagram);
    if (!packet) return;  // not ours, or malformed: dropped without a word
    if (discovery::pc_ignores(*packet, own_id)) return;
    // Announces, replies and goodbyes from others end here; a query alone leads to a reply and a
    // hint.
    if (packet->kind != discovery::DiscoveryKind::query) return;
    if (!sender.address().is_v4()) return;
    const auto from = sender;
    if (const auto reply = discovery::encode_discovery_packet(config.packet_source(discovery::DiscoveryKind::reply))) {
      send_bytes(*reply, from);
      log::debug("discovery: replied to " + udp::endpoint_text(from));
    }
    if (config.seen) {
      DiscoveryHint hint;
      // Identity, role and name are what the packet says about itself, unverified; the address
      // below is the one the datagram came from. The callback runs on the discovery thread, so a
      // slow one delays replies and announces.
      hint.claimed_device_id = packet->device_id;
      hint.claimed_role = packet->role;
      hint.claimed_name = packet->name;
      hint.from = {udp::from_asio(from.address().to_v4()), from.port()};
      config.seen(hint);
    }
  }

  void run() {
    platform::set_current_thread_name("velkrin-discovery");
    own_id = config.packet_source(discovery::DiscoveryKind::announce).device_id;
    if (stopping.load()) {
      goodbye_and_close();
      return;
    }
    send_discovery_packet();
    arm_announce();
    arm_receive();
    ioc.run();
  }
};

DiscoveryListener::DiscoveryListener(std::shared_ptr<State> state, Ipv4Endpoint local)
    : state_(std::move(state)), local_(local) {}

// Addresses are parsed and checked before a socket exists. Failing to open, set address reuse,
// bind or read the local address ends the start with an error; the options set after the bind are
// best effort.
std::expected<std::unique_ptr<DiscoveryListener>, std::error_code> DiscoveryListener::start(DiscoveryConfig config) {
  udp::error_code ec;
  const auto bind_address = udp::asio::ip::make_address_v4(config.bind_address, ec);
  if (ec) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto group = udp::asio::ip::make_address_v4(config.group, ec);
  if (ec) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!platform::address_permitted(config.bind_address)) return std::unexpected(platform::loopback_refusal());

  auto state = std::make_shared<State>();
  state->config = std::move(config);
  auto& s = state->socket;
  if (s.open(udp::asio::ip::udp::v4(), ec); ec) return std::unexpected(to_std(ec));
  // Has to come before the bind, which is where address reuse takes effect.
  if (s.set_option(udp::socket::reuse_address(true), ec); ec) return std::unexpected(to_std(ec));
  if (s.bind(udp::endpoint(bind_address, state->config.port), ec); ec) return std::unexpected(to_std(ec));
  s.set_option(udp::asio::socket_base::broadcast(true), ec);
  // One hop keeps the multicast packets on the local network: routers do not pass them on.
  s.set_option(udp::asio::ip::multicast::hops(1), ec);
  s.set_option(udp::asio::ip::multicast::enable_loopback(false), ec);
  // A run held to loopback joins no group: the join alone is heard on the
  // machine's network.
  if (platform::loopback_only()) {
  } else if (s.set_option(udp::asio::ip::multicast::join_group(group), ec); ec) {
    log::warn("discovery: join multicast failed (" + ec.message() + "); unicast queries still answered");
  }
  const auto local = s.local_endpoint(ec);
  if (ec) return std::unexpected(to_std(ec));
  state->local_port = local.port();
  // A group port of 0 means the port actually bound. With config.port 0 the system picks one, say
  // 50123, and the announces then go to the group on 50123.
  state->group = udp::endpoint(group, state->config.group_port != 0 ? state->config.group_port : local.port());

  // Built before the thread starts. If starting it throws, the listener is destroyed with no
  // joinable thread and its stop returns at once.
  std::unique_ptr<DiscoveryListener> listener(
      new DiscoveryListener(state, Ipv4Endpoint{udp::from_asio(local.address().to_v4()), local.port()}));
  try {
    listener->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return listener;
}

DiscoveryListener::~DiscoveryListener() { stop(); }

// Checked twice: stopping spares a useless post, and closed catches a stop that comes between the
// post and its turn on the thread.
void DiscoveryListener::announce() {
  if (state_->stopping.load()) return;
  udp::asio::post(state_->ioc, [s = state_] {
    if (!s->closed) s->send_discovery_packet();
  });
}

void DiscoveryListener::stop() {
  // Held through the join, so a second caller waits until the thread has ended and then finds
  // nothing to join.
  std::lock_guard lock(stop_mu_);
  if (!thread_.joinable()) return;
  state_->stopping.store(true);
  udp::asio::post(state_->ioc, [s = state_] { s->goodbye_and_close(); });
  // Stopped from its own thread (the last holder let go in a callback): the
  // thread holds the state and ends after the goodbye; it cannot wait for
  // itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

PacketSource make_packet_source(const discovery::DeviceId& device_id, std::uint16_t session_port,
                                std::uint16_t http_port, std::string device_name, std::function<bool()> pairing_open) {
  // Copies the arguments, so the source can outlive them. pairing_open is asked for each packet,
  // and an empty function counts as closed.
  return [=](discovery::DiscoveryKind kind) {
    return discovery::pc_discovery_packet(kind, pairing_open && pairing_open(), device_id, session_port, http_port,
                                          device_name);
  };
}

}  // namespace velkrin::host
