/*
 * Turns a service description into DNS records and builds announcements and query answers from
 * them, without touching sockets or keeping state between calls. The caller first checks the
 * description, then expands it into PTR, SRV, TXT and A records, which the message builders copy.
 * Answering picks the records that match the questions, leaves out those the asker already holds
 * and adds related ones as extras.
 */
#include "host/mdns/mdns_service.h"

#include <algorithm>

namespace velkrin::host::mdns {
namespace {

const DnsName& type_listing_name() {
  static const DnsName name = {"_services", "_dns-sd", "_udp", "local"};
  return name;
}

// The cache-flush bit is set for records that belong to this host alone and tells listeners to
// drop older values. The PTR records go without it, as other hosts may publish under the same
// name.
ResourceRecord record(DnsName name, std::uint16_t type, bool unique, std::uint32_t ttl, Bytes rdata) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = unique;
  r.ttl = ttl;
  r.rdata = std::move(rdata);
  return r;
}

Bytes name_rdata(const DnsName& name) {
  Bytes out;
  append_name(out, name);
  return out;
}

bool asks_for(const Question& q, const ResourceRecord& r) {
  return (q.klass == kClassIn || q.klass == kClassAny) && (q.type == r.type || q.type == kTypeAny) &&
         names_equal(q.name, r.name);
}

// RFC 6762 section 7.1: the querier already holds this record with at least
// half its lifetime left.
bool known(const DnsMessage& query, const ResourceRecord& r) {
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const ResourceRecord& k) {
    return k.type == r.type && names_equal(k.name, r.name) && k.rdata == r.rdata && k.ttl >= r.ttl / 2;
  });
}

// Compares addresses, not contents, which works because every pointer refers to an element of the
// same ServiceRecords.
bool contains(const std::vector<const ResourceRecord*>& list, const ResourceRecord* r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

}  // namespace

DnsName full_name(const ServiceRecord& service) {
  DnsName name = {service.instance};
  name.insert(name.end(), service.service_type.begin(), service.service_type.end());
  return name;
}

std::expected<void, std::string> check_service(const ServiceRecord& service) {
  if (auto ok = check_name(full_name(service)); !ok) return std::unexpected("instance name: " + ok.error());
  if (auto ok = check_name(service.host); !ok) return std::unexpected("host name: " + ok.error());
  for (const auto& [key, value] : service.txt) {
    // Key, "=" and value share one length byte in the TXT data, hence 255: the key "n" can carry
    // 253 bytes of value, and 254 is refused.
    if (key.empty() || key.size() + 1 + value.size() > 255) return std::unexpected("txt entry " + key);
  }
  return {};
}

// A final dot adds no label: "_velkrin._tcp.local." gives three, the same as without the dot.
// Every dot separates, so full_name takes the instance name whole instead of passing it through
// here.
DnsName split_name(std::string_view text) {
  DnsName name;
  while (!text.empty()) {
    const auto dot = text.find('.');
    name.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return name;
}

Bytes txt_rdata(const std::map<std::string, std::string>& txt) {
  Bytes out;
  for (const auto& [key, value] : txt) {
    // The cast keeps the full length only within the limit set by check_service. "v" with "0.1" is
    // written as the byte 5 and then "v=0.1".
    out.push_back(static_cast<std::uint8_t>(key.size() + 1 + value.size()));
    append(out, as_bytes(key));
    out.push_back('=');
    append(out, as_bytes(value));
  }
  // TXT data may not be empty, so no entries are written as one empty string, a single zero byte.
  if (out.empty()) out.push_back(0);
  return out;
}

ServiceRecords service_records(const ServiceRecord& service, const std::vector<platform::Ipv4Address>& addresses,
                               bool ttl_zero) {
  const auto ttl = [ttl_zero](std::uint32_t t) { return ttl_zero ? 0u : t; };
  const DnsName instance = full_name(service);
  ServiceRecords out;
  out.ptr = record(service.service_type, kTypePtr, false, ttl(kServiceTtl), name_rdata(instance));
  out.type_listing = record(type_listing_name(), kTypePtr, false, ttl(kServiceTtl), name_rdata(service.service_type));
  Bytes srv = {0, 0, 0, 0};  // priority 0, weight 0
  // The port goes high byte first: 41771 is 0xA32B, written as A3 and then 2B.
  srv.push_back(static_cast<std::uint8_t>(service.port >> 8));
  srv.push_back(static_cast<std::uint8_t>(service.port));
  append_name(srv, service.host);
  out.srv = record(instance, kTypeSrv, true, ttl(kServiceTtl), std::move(srv));
  out.txt = record(instance, kTypeTxt, true, ttl(kServiceTtl), txt_rdata(service.txt));
  for (const auto& a : addresses) {
    out.a.push_back(record(service.host, kTypeA, true, ttl(kHostTtl), Bytes(a.octets.begin(), a.octets.end())));
  }
  return out;
}

DnsMessage announcement(const ServiceRecords& records) {
  DnsMessage m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = {records.ptr, records.type_listing, records.srv, records.txt};
  m.answers.insert(m.answers.end(), records.a.begin(), records.a.end());
  return m;
}

// Gives nothing when the message is a response, when no record matches or when the asker already
// knows all that do; the caller then stays silent. The selection works on pointers into records,
// and copies are made only for the reply.
std::optional<DnsMessage> answer_query(const DnsMessage& query, const ServiceRecords& records, bool legacy) {
  if ((query.flags & kFlagResponse) != 0) return std::nullopt;
  std::vector<const ResourceRecord*> all = {&records.ptr, &records.type_listing, &records.srv, &records.txt};
  for (const auto& a : records.a) all.push_back(&a);

  std::vector<const ResourceRecord*> answers;
  for (const auto& q : query.questions) {
    for (const auto* r : all) {
      // Two questions that match the same record, such as one for SRV and one for any type, still
      // yield it once.
      if (asks_for(q, *r) && !contains(answers, r) && !known(query, *r)) answers.push_back(r);
    }
  }
  if (answers.empty()) return std::nullopt;

  // What the asker will want next (RFC 6763 section 12): SRV, TXT and the
  // addresses after a PTR; the addresses after an SRV.
  std::vector<const ResourceRecord*> additionals;
  const auto add = [&](const ResourceRecord* r) {
    if (!contains(answers, r) && !contains(additionals, r)) additionals.push_back(r);
  };
  for (const auto* r : answers) {
    if (r == &records.ptr) {
      add(&records.srv);
      add(&records.txt);
    }
    if (r == &records.ptr || r == &records.srv) {
      for (const auto& a : records.a) add(&a);
    }
  }

  DnsMessage out;
  out.flags = kFlagResponse | kFlagAuthoritative;
  const auto copy = [legacy](const ResourceRecord* r) {
    ResourceRecord c = *r;
    // A one-shot querier acts as a plain DNS client: it gets a capped TTL, since it will not hear
    // later updates, and no cache-flush bit, which it would read as part of the class.
    if (legacy) {
      c.ttl = std::min(c.ttl, kLegacyTtlCap);
      c.cache_flush = false;
    }
    c.target.reset();
    return c;
  };
  if (legacy) {
    // Plain DNS clients match a reply by its id and question, so both are echoed; multicast
    // replies carry neither.
    out.id = query.id;
    out.questions = query.questions;
    for (auto& q : out.questions) q.unicast_response = false;
  }
  for (const auto* r : answers) out.answers.push_back(copy(r));
  for (const auto* r : additionals) out.additionals.push_back(copy(r));
  return out;
}

}  // namespace velkrin::host::mdns
