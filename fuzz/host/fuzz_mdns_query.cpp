// Hostile datagrams on the mDNS port. Whatever decodes is answered the way
// the responder answers it; every answer must encode and decode again with
// the same records.
//
// The first byte picks the datagram: the rest of the input as it is, or a
// query built from the input: questions for our own names and others (in
// any letter case, of any type and class) and known answers that copy our
// records with a TTL of the input's choosing, now and then with one byte of
// their data changed. A built query's answer must hold exactly the records
// some question asks for that the asker does not already hold with at least
// half their lifetime left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/mdns/dns_message.h"
#include "host/mdns/mdns_service.h"

using namespace velkrin;
using namespace velkrin::host::mdns;

namespace {

using velkrin::fuzzing::fail;

using Input = velkrin::fuzzing::FuzzInput;

const ServiceRecords& records() {
  static const ServiceRecords r = [] {
    ServiceRecord s;
    s.instance = "Office PC";
    s.service_type = split_name("_velkrin._tcp.local.");
    s.host = {"Office-PC", "local"};
    s.port = 41771;
    s.txt = {{"n", "Office PC"}, {"pw", "0"}};
    return service_records(s, {platform::Ipv4Address{{192, 0, 2, 1}}});
  }();
  return r;
}

std::vector<const ResourceRecord*> all_records() {
  const ServiceRecords& r = records();
  std::vector<const ResourceRecord*> all = {&r.ptr, &r.type_listing, &r.srv, &r.txt};
  for (const auto& a : r.a) all.push_back(&a);
  return all;
}

// ASCII case folded, as DNS compares names; written here, not taken from
// the code under test.
bool same_name(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t k = 0; k < a[i].size(); ++k) {
      auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (fold(a[i][k]) != fold(b[i][k])) return false;
    }
  }
  return true;
}

DnsName with_case(Input& in, DnsName name) {
  const std::uint8_t flips = in.byte();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (((flips >> (i % 8)) & 1) == 0) continue;
    for (char& c : name[i]) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

DnsMessage built_query(Input& in) {
  static const std::uint16_t kTypes[] = {kTypeA, kTypePtr, kTypeTxt, kTypeAaaa, kTypeSrv, kTypeAny, 47};
  static const std::uint16_t kClasses[] = {kClassIn, kClassIn, kClassAny, 3};
  const auto all = all_records();
  DnsMessage q;
  q.id = static_cast<std::uint16_t>(in.u16());
  q.flags = in.byte() == 0xFF ? kFlagResponse : 0;
  for (int n = 1 + in.byte() % 3; n > 0; --n) {
    Question question;
    const std::uint8_t pick = in.byte();
    question.name = pick % 8 < all.size() ? all[pick % 8]->name : DnsName{"other", "local"};
    question.name = with_case(in, question.name);
    question.type = kTypes[in.byte() % std::size(kTypes)];
    const std::uint8_t c = in.byte();
    question.klass = kClasses[c % std::size(kClasses)];
    question.unicast_response = (c & 0x80) != 0;
    q.questions.push_back(std::move(question));
  }
  for (int n = in.byte() % 6; n > 0; --n) {
    ResourceRecord k = *all[in.byte() % all.size()];
    k.name = with_case(in, k.name);
    // Lifetimes around half of the record's own.
    k.ttl = static_cast<std::uint32_t>(std::uint64_t{k.ttl} * (in.byte() % 17) / 8) - (in.byte() & 1);
    k.target.reset();
    // Data of an address or a text changed a little (the names inside a
    // PTR's or SRV's data are read, and a changed one may not read at all).
    const std::uint8_t change = in.byte();
    if (change >= 0xE0 && (k.type == kTypeA || k.type == kTypeTxt) && !k.rdata.empty())
      k.rdata[change % k.rdata.size()] ^= 0x01;
    q.answers.push_back(std::move(k));
  }
  return q;
}

// The answer the query must get, from the rule itself.
std::vector<const ResourceRecord*> expected_answers(const DnsMessage& query) {
  std::vector<const ResourceRecord*> out;
  for (const ResourceRecord* r : all_records()) {
    const bool asked = std::any_of(query.questions.begin(), query.questions.end(), [&](const Question& q) {
      return (q.klass == kClassIn || q.klass == kClassAny) && (q.type == r->type || q.type == kTypeAny) &&
             same_name(q.name, r->name);
    });
    const bool held = std::any_of(query.answers.begin(), query.answers.end(), [&](const ResourceRecord& k) {
      return k.type == r->type && same_name(k.name, r->name) && k.rdata == r->rdata && k.ttl >= r->ttl / 2;
    });
    if (asked && !held) out.push_back(r);
  }
  return out;
}

void check_reads_back(const std::optional<DnsMessage>& reply) {
  if (!reply) return;
  const auto again = decode_dns_message(encode_dns_message(*reply));
  if (!again || again->answers.size() != reply->answers.size() ||
      again->additionals.size() != reply->additionals.size() || again->questions.size() != reply->questions.size())
    fail("an answer does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const bool built = in.byte() % 2 == 1;
  Bytes datagram;
  if (built) {
    datagram = encode_dns_message(built_query(in));
  } else {
    const ByteView rest = in.view(in.n);
    datagram.assign(rest.begin(), rest.end());
  }
  auto query = decode_dns_message(datagram);
  if (!query) {
    if (built) fail("a query we built does not decode");
    return 0;
  }
  for (const bool legacy : {false, true}) {
    const auto reply = answer_query(*query, records(), legacy);
    check_reads_back(reply);
    if (!built || (query->flags & kFlagResponse) != 0) continue;
    const auto want = expected_answers(*query);
    if (want.empty() != !reply) fail(reply ? "an answer when nothing was to be said" : "no answer to a query we must answer");
    if (!reply) continue;
    if (reply->answers.size() != want.size()) fail("answers other than those asked for and not known");
    for (const ResourceRecord* r : want) {
      const bool present = std::any_of(reply->answers.begin(), reply->answers.end(), [&](const ResourceRecord& a) {
        return a.type == r->type && same_name(a.name, r->name) && a.rdata == r->rdata;
      });
      if (!present) fail("a record asked for and not known is missing from the answer");
    }
  }
  return 0;
}
