#pragma once
// The PC's network adapters: the addresses of its interfaces, what kind of
// adapter each is, and the state report of its wireless interfaces.
//
// Everything here is read fresh on every call (adapters come and go while the
// program runs); nothing is cached. Every function may be called from any
// thread at any time, concurrently.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace velkrin::platform {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  // Octet by octet from the first, so sorting gives numeric order.
  auto operator<=>(const Ipv4Address&) const = default;
  // Dotted decimal, "192.168.1.20".
  std::string text() const;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  auto operator<=>(const Ipv6Address&) const = default;
};

// One address of one interface, as the system lists it.
struct InterfaceAddress {
  // The interface's name: on Windows the adapter's friendly name ("Wi-Fi",
  // "Ethernet 2"), on Linux the kernel's ("wlan0", "enp3s0").
  std::string name;
  std::variant<Ipv4Address, Ipv6Address> address;
};

// IANA interface types (the numbers Windows reports as IfType).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;

// One adapter with at least one IPv4 address.
struct AdapterInfo {
  std::string friendly_name;  // matches InterfaceAddress::name
  // The adapter's description, e.g. "Intel(R) Wi-Fi 6 AX201 160MHz" or
  // "Apple Mobile Device Ethernet"; may be empty.
  std::string description;
  std::uint32_t if_type = kIfTypeOther;
};

// Why the adapter table could not be had.
struct AdapterQueryError {
  enum class Kind {
    // The system kept answering that the buffer was too small (the adapters
    // changed between the calls); no table, and nothing worth logging.
    buffer_too_small,
    // Any other failure; rc is the system's result code.
    failed,
  };
  Kind kind = Kind::failed;
  std::uint32_t rc = 0;
};

// Why the wireless report could not be had.
enum class WlanReportFailure {
  start_failed,  // the reporting command could not be started, or its output not read
  timeout,       // it did not end in time and was terminated
};

// The system's adapters. The real one is system_net_adapters(); tests build a
// FixedNetAdapters with the tables they need.
class NetAdapters {
 public:
  virtual ~NetAdapters() = default;

  // Every address of every interface that is up, IPv4 and IPv6, in the
  // system's order (loopback included, nothing filtered). Fails with the
  // system's error when the listing itself fails.
  virtual std::expected<std::vector<InterfaceAddress>, std::error_code> interface_addresses() const = 0;

  // The adapters that have IPv4 addresses, with description and type, in
  // the system's order. A name may appear twice; callers that key by name
  // let the later entry win.
  virtual std::expected<std::vector<AdapterInfo>, AdapterQueryError> adapters() const = 0;

  // The text that "netsh wlan show interfaces" prints (English key/value
  // lines, one block per wireless interface), read from the command's standard
  // output as bytes; standard error is discarded and no console window shows.
  // Blocks the calling thread for at most `limit` plus the time to terminate
  // a command that overran it. Where the command does not exist (every Linux
  // system) it fails with start_failed, as Windows does when netsh cannot start.
  virtual std::expected<std::string, WlanReportFailure> wlan_report(std::chrono::milliseconds limit) const = 0;
};

// The running system's adapters; lives for the whole process.
const NetAdapters& system_net_adapters();

// Fixed tables, for tests: answers exactly what it was given.
class FixedNetAdapters final : public NetAdapters {
 public:
  std::expected<std::vector<InterfaceAddress>, std::error_code> interfaces{std::vector<InterfaceAddress>{}};
  std::expected<std::vector<AdapterInfo>, AdapterQueryError> adapter_table{std::vector<AdapterInfo>{}};
  std::expected<std::string, WlanReportFailure> wlan{std::unexpected(WlanReportFailure::start_failed)};

  std::expected<std::vector<InterfaceAddress>, std::error_code> interface_addresses() const override {
    return interfaces;
  }
  std::expected<std::vector<AdapterInfo>, AdapterQueryError> adapters() const override { return adapter_table; }
  std::expected<std::string, WlanReportFailure> wlan_report(std::chrono::milliseconds) const override {
    return wlan;
  }
};

// "a.b.c.d" with four decimal octets of at most 3 digits each, no leading
// sign or space; nullopt otherwise.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

}  // namespace velkrin::platform
