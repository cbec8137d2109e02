#pragma once
// One advertised DNS-SD service (RFC 6763) and the multicast DNS records
// that publish it: the PTR from its type (and from the service-type list
// "_services._dns-sd._udp.local."), its SRV and TXT, and the A records of
// its host name. answer_query decides what a received query gets.
//
// Pure; any thread.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/mdns/dns_message.h"
#include "platform/net_adapters.h"

namespace velkrin::host::mdns {

inline constexpr std::uint32_t kHostTtl = 120;      // records that name the host's addresses
inline constexpr std::uint32_t kServiceTtl = 4500;  // the others
inline constexpr std::uint32_t kLegacyTtlCap = 10;  // answers to one-shot (legacy) queriers

struct ServiceRecord {
  std::string instance;  // one label: the service instance name
  DnsName service_type;  // e.g. {"_velkrin", "_tcp", "local"}
  DnsName host;          // e.g. {"Office-PC", "local"}
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;  // key -> value, written "key=value"
};

// instance followed by the service type.
DnsName full_name(const ServiceRecord& service);

// The reasons a service cannot be published: a name that breaks the DNS
// limits (check_name), or a TXT entry over 255 bytes.
std::expected<void, std::string> check_service(const ServiceRecord& service);

// "_velkrin._tcp.local." -> {"_velkrin", "_tcp", "local"}; a trailing dot is
// optional. For fixed texts only (no escapes; dots always separate).
DnsName split_name(std::string_view text);

// The TXT record's data: each entry as one length-prefixed string; an empty
// map gives the single empty string RFC 6763 asks for.
Bytes txt_rdata(const std::map<std::string, std::string>& txt);

struct ServiceRecords {
  ResourceRecord ptr;           // type -> instance (shared)
  ResourceRecord type_listing;  // "_services._dns-sd._udp.local." -> type (shared)
  ResourceRecord srv;           // instance -> host:port (unique)
  ResourceRecord txt;           // instance -> TXT (unique)
  std::vector<ResourceRecord> a;  // host -> each address (unique)
};

// The records with their normal TTLs; ttl_zero gives the goodbye form.
ServiceRecords service_records(const ServiceRecord& service, const std::vector<platform::Ipv4Address>& addresses,
                               bool ttl_zero = false);

// Every record, as sent in an announcement or a goodbye.
DnsMessage announcement(const ServiceRecords& records);

// What a query gets. `legacy` marks a query from a port other than 5353 (a
// one-shot querier, RFC 6762 section 6.7): the reply repeats the query's id
// and questions, caps TTLs at 10 s and sets no cache-flush bits. Records the
// query already lists as known answers with at least half their TTL left are
// left out. Nothing: the query asks nothing of ours.
std::optional<DnsMessage> answer_query(const DnsMessage& query, const ServiceRecords& records, bool legacy);

}  // namespace velkrin::host::mdns
