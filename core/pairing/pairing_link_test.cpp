/*
 * Checks the link by undoing it: each test builds a record from fixed bytes, turns it into a URL,
 * and decodes that back to JSON to compare the text itself. Comparing text rather than parsed
 * values also pins the field order and the absence of optional fields.
 */
#include "core/pairing/pairing_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/encoding/encoding.h"

namespace velkrin::pairing {
namespace {

std::array<std::uint8_t, 32> key_bytes() {
  std::array<std::uint8_t, 32> k{};
  // The cast wraps past 0xFF: i = 15 gives 0xFF, i = 16 gives 0x00, and the last byte is 0x0F.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xF0 + i);  // gives "-" and "_"
  return k;
}

QrSecret secret_bytes() {
  std::array<std::uint8_t, 16> s{};
  // 128 one bits make 21 full groups of six, each "_", and two bits left over; padded to 110000
  // they are 48, which is "w".
  s.fill(0xFF);
  return QrSecret(s);
}

std::string json_of(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPairingLinkPrefix));
  const std::string_view p = std::string_view(url).substr(kPairingLinkPrefix.size());
  // Padding would fail here too, since "=" is not in the accepted set.
  for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  auto raw = encoding::base64url_decode(p);
  EXPECT_TRUE(raw.has_value());
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

TEST(PairingLink, ExactJsonWithTwoHostsAndName) {
  const auto key = key_bytes();
  const auto link = pairing_link_record({"192.168.1.5", "10.0.0.2"}, 47321, key, secret_bytes(), "Desk \"PC\" é");
  EXPECT_EQ(link.pubkey.size(), 43u);
  EXPECT_EQ(link.secret.size(), 22u);
  EXPECT_EQ(link.pubkey.find('='), std::string::npos);
  EXPECT_EQ(json_of(pairing_link_url(link)),
            "{\"v\":1,\"host\":\"192.168.1.5\",\"hosts\":[\"192.168.1.5\",\"10.0.0.2\"],\"port\":47321,"
            "\"pubkey\":\"" + encoding::base64url_encode(ByteView(key)) +
                "\",\"secret\":\"_____________________w\",\"name\":\"Desk \\\"PC\\\" \xc3\xa9\","
                "\"pv\":[\"0.1\",\"0.1\"]}");
  const auto j = nlohmann::json::parse(json_of(pairing_link_url(link)));
  EXPECT_EQ(j["name"], "Desk \"PC\" \xc3\xa9");
}

TEST(PairingLink, NoHostsNoNameNoPv) {
  auto link = pairing_link_record({}, 1, key_bytes(), secret_bytes(), std::nullopt);
  // pairing_link_record sets pv on every call, so it is cleared by hand to reach the branch that
  // leaves it out.
  link.pv.reset();
  const std::string json = json_of(pairing_link_url(link));
  EXPECT_TRUE(json.starts_with("{\"v\":1,\"host\":\"\",\"port\":1,\"pubkey\":\"")) << json;
  EXPECT_EQ(json.find("hosts"), std::string::npos);
  EXPECT_EQ(json.find("name"), std::string::npos);
  EXPECT_EQ(json.find("pv"), std::string::npos);
}

}  // namespace
}  // namespace velkrin::pairing
