#pragma once
// DNS messages as multicast DNS uses them (RFC 1035 layout, RFC 6762
// meanings of the top class bits): enough to read queries from any sender
// and to write the responder's answers.
//
// Names are lists of labels, so that a label may hold any byte, dots and
// spaces included (a service instance name is one such label). They compare
// without ASCII case. Pure functions; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace velkrin::host::mdns {

using DnsName = std::vector<std::string>;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // octets on the wire, the root's 0 included

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// The top bit of the class: in a question, "unicast response wanted" (QU);
// in a record, "cache flush" (the record set is unique to its owner).
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool unicast_response = false;
};

struct ResourceRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Bytes rdata;  // as written; names in it are not compressed by the writer
  // Read only: the name a PTR, or the target an SRV, points at, with any
  // compression undone.
  std::optional<DnsName> target;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;
};

bool names_equal(const DnsName& a, const DnsName& b);

// Checks a name for writing: 1 to 63 bytes per label, at most 255 octets in
// all. The error says which rule failed.
std::expected<void, std::string> check_name(const DnsName& name);

// The wire form of a name, without compression.
void append_name(Bytes& out, const DnsName& name);

// The message with every name written in full. Names must have passed
// check_name.
Bytes encode_dns_message(const DnsMessage& message);

// Reads a message from any sender: compression pointers only backwards and
// at most 128 of them per name, names of at most 255 octets, every count and
// length within the datagram. The error is a short text for debugging.
std::expected<DnsMessage, std::string> decode_dns_message(ByteView datagram);

// "a.b.local." for logs and tests (labels joined as they are, unescaped).
std::string name_text(const DnsName& name);

}  // namespace velkrin::host::mdns
