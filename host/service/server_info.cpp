/*
 * Writes the host's identity and addresses as one JSON object by appending to the caller's string,
 * in a fixed key order.
 */
#include "host/service/server_info.h"

#include "host/events/json_text.h"
#include "platform/path_text.h"

namespace velkrin::host {

std::string SocketAddress::text() const {
  // Only an IPv6 address contains a colon; the brackets keep its colons apart from the port's, as
  // in "[::1]:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

void serialize_server_info(const ServerInfo& info, std::string& out) {
  auto member = [&](std::string_view key, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  };
  out.push_back('{');
  member("name", info.name, true);
  member("device_id", info.device_id);
  member("static_pk", info.static_pk);
  member("tcp", info.tcp.text());
  if (info.udp) {
    member("udp", info.udp->text());
  } else {
    // Written directly, since member would quote it into the string "null".
    out += ",\"udp\":null";
  }
  member("http", info.http.text());
  member("spki_sha256", info.spki_sha256);
  member("spki_sha256_b64", info.spki_sha256_b64);
  member("keystore", info.keystore);
  member("data_dir", platform::path_utf8(info.data_dir));
  member("inbox_dir", platform::path_utf8(info.inbox_dir));
  out.push_back('}');
}

}  // namespace velkrin::host
