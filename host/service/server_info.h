#pragma once
// ServerInfo: the host's identity and listening addresses as the user
// interface shows them, filled once the listeners are bound.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velkrin::host {

// A bound socket's local address: a numeric IP address and a port.
struct SocketAddress {
  std::string ip;  // "0.0.0.0", "127.0.0.1", "::"
  std::uint16_t port = 0;
  // "0.0.0.0:41771"; an IPv6 address in brackets: "[::]:41771".
  std::string text() const;
  bool operator==(const SocketAddress&) const = default;
};

struct ServerInfo {
  std::string name;
  std::string device_id;        // 26 base32 characters of the static key's device id
  std::string static_pk;        // the static public key, 64 lower-case hex digits
  std::string spki_sha256;      // the certificate's public-key pin, 64 lower-case hex digits
  std::string spki_sha256_b64;  // the same 32 bytes, standard Base64 with padding (44 characters)
  std::string keystore;         // the key store's label
  std::filesystem::path data_dir;
  std::filesystem::path inbox_dir;
  SocketAddress tcp;                 // the session listener
  SocketAddress http;                // the HTTPS listener
  std::optional<SocketAddress> udp;  // discovery; absent when off or failed to start
  bool operator==(const ServerInfo&) const = default;
};

// Appends the JSON object with the keys name, device_id, static_pk, tcp, udp,
// http, spki_sha256, spki_sha256_b64, keystore, data_dir, inbox_dir; the
// addresses as "ip:port" texts, an absent udp as null. Folders whose names
// are not valid Unicode are written with U+FFFD in their place. Any thread.
void serialize_server_info(const ServerInfo& info, std::string& out);

}  // namespace velkrin::host
