/*
 * Checks the DNS-SD records built for one sample service and the replies picked from them, with no
 * socket involved. The query tests build records from that service, pass them with a hand-made
 * message to answer_query, and compare mostly the record types of each section. The comparison is
 * by position, so records in a different order fail a test just as a missing one does.
 */
#include "host/mdns/mdns_service.h"

#include <gtest/gtest.h>

#include "core/testing/test_util.h"

namespace velkrin::host::mdns {
namespace {

ServiceRecord office_pc() {
  ServiceRecord s;
  s.instance = "Office PC";
  s.service_type = split_name("_velkrin._tcp.local.");
  s.host = {"Office-PC", "local"};
  // 41771 is 0xa32b, the bytes a3 2b that RecordData expects after the SRV priority and weight.
  s.port = 41771;
  s.txt = {{"r", "2"}, {"pw", "0"}};
  return s;
}

// Two addresses, so a test can tell one A record per address from a single one. Both texts must
// parse, as the results are dereferenced unchecked.
const std::vector<platform::Ipv4Address> kAddrs = {*platform::parse_ipv4("192.0.2.1"),
                                                   *platform::parse_ipv4("198.51.100.7")};

Question ask(DnsName name, std::uint16_t type, bool qu = false) { return {std::move(name), type, kClassIn, qu}; }

// Keeps order and duplicates: a host with two addresses shows kTypeA twice.
std::vector<std::uint16_t> types(const std::vector<ResourceRecord>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

TEST(MdnsService, RecordData) {
  const auto records = service_records(office_pc(), kAddrs);
  // TXT: "pw=0" and "r=2", each behind its length (the map's order).
  EXPECT_EQ(records.txt.rdata, velkrin::testing::unhex("0470773d30" "03723d32"));
  EXPECT_EQ(txt_rdata({}), Bytes{0});
  // SRV: priority 0, weight 0, port 41771, Office-PC.local.
  EXPECT_EQ(records.srv.rdata, velkrin::testing::unhex("00000000a32b" "094f66666963652d5043" "056c6f63616c00"));
  EXPECT_EQ(records.ptr.name, (DnsName{"_velkrin", "_tcp", "local"}));
  EXPECT_EQ(records.srv.name, (DnsName{"Office PC", "_velkrin", "_tcp", "local"}));
  // Other hosts may publish a PTR under the same type, and a cache-flush bit would make receivers
  // drop theirs. The SRV belongs to this instance alone, so it may replace older copies.
  EXPECT_FALSE(records.ptr.cache_flush);
  EXPECT_TRUE(records.srv.cache_flush);
  EXPECT_EQ(records.ptr.ttl, kServiceTtl);
  ASSERT_EQ(records.a.size(), 2u);
  EXPECT_EQ(records.a[1].rdata, (Bytes{198, 51, 100, 7}));
  EXPECT_EQ(records.a[0].ttl, kHostTtl);
  // One record of each TTL class is checked: the PTR would otherwise carry 4500 and the A record
  // 120.
  const auto bye = service_records(office_pc(), kAddrs, true);
  EXPECT_EQ(bye.ptr.ttl, 0u);
  EXPECT_EQ(bye.a[0].ttl, 0u);
}

TEST(MdnsService, BrowseGetsPointerWithEverythingNeededToConnect) {
  DnsMessage q;
  q.questions = {ask({"_VELKRIN", "_tcp", "local"}, kTypePtr)};  // case does not matter
  const auto reply = answer_query(q, service_records(office_pc(), kAddrs), false);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_EQ(reply->id, 0);
  EXPECT_TRUE(reply->questions.empty());
  EXPECT_EQ(types(reply->answers), (std::vector<std::uint16_t>{kTypePtr}));
  EXPECT_EQ(types(reply->additionals), (std::vector<std::uint16_t>{kTypeSrv, kTypeTxt, kTypeA, kTypeA}));
}

TEST(MdnsService, WhatEachQuestionGets) {
  const auto records = service_records(office_pc(), kAddrs);
  const DnsName instance = {"Office PC", "_velkrin", "_tcp", "local"};
  // The addresses come along when the SRV is an answer, since that record names the host. A TXT
  // question alone brings none, and kTypeAny on the instance lists them once.
  const struct {
    Question q;
    std::vector<std::uint16_t> answers, additionals;
  } cases[] = {
      {ask(instance, kTypeSrv), {kTypeSrv}, {kTypeA, kTypeA}},
      {ask(instance, kTypeTxt), {kTypeTxt}, {}},
      {ask(instance, kTypeAny), {kTypeSrv, kTypeTxt}, {kTypeA, kTypeA}},
      {ask({"office-pc", "local"}, kTypeA), {kTypeA, kTypeA}, {}},
      {ask({"_services", "_dns-sd", "_udp", "local"}, kTypePtr), {kTypePtr}, {}},
  };
  for (const auto& c : cases) {
    DnsMessage q;
    q.questions = {c.q};
    const auto reply = answer_query(q, records, false);
    ASSERT_TRUE(reply) << name_text(c.q.name);
    EXPECT_EQ(types(reply->answers), c.answers) << name_text(c.q.name) << " " << c.q.type;
    EXPECT_EQ(types(reply->additionals), c.additionals) << name_text(c.q.name) << " " << c.q.type;
  }
  // Right host but wrong type, foreign service type, foreign instance: each gives no message at
  // all, not an empty reply.
  for (const auto& q : {ask({"Office-PC", "local"}, kTypeAaaa), ask({"_other", "_tcp", "local"}, kTypePtr),
                        ask({"Other PC", "_velkrin", "_tcp", "local"}, kTypeSrv)}) {
    DnsMessage m;
    m.questions = {q};
    EXPECT_FALSE(answer_query(m, records, false)) << name_text(q.name);
  }
  // The same question without the response flag gets a reply in the browse test, so the flag alone
  // makes the difference here.
  DnsMessage response;  // responses are never answered
  response.flags = kFlagResponse;
  response.questions = {ask({"_velkrin", "_tcp", "local"}, kTypePtr)};
  EXPECT_FALSE(answer_query(response, records, false));
}

TEST(MdnsService, KnownAnswersWithHalfTheirLifeLeftAreLeftOut) {
  const auto records = service_records(office_pc(), kAddrs);
  DnsMessage q;
  q.questions = {ask({"_velkrin", "_tcp", "local"}, kTypePtr)};
  ResourceRecord known = records.ptr;
  // 4500 / 2 = 2250 still counts as half, so the only answer drops out and its additionals go with
  // it. At 2249 the PTR is sent again.
  known.ttl = kServiceTtl / 2;
  q.answers = {known};
  EXPECT_FALSE(answer_query(q, records, false));
  q.answers[0].ttl = kServiceTtl / 2 - 1;
  EXPECT_TRUE(answer_query(q, records, false));
}

TEST(MdnsService, OneShotQuerierGetsItsIdQuestionAndShortTtls) {
  DnsMessage q;
  q.id = 0xBEEF;
  // Asked with the unicast bit set, so the check on the repeated question shows that the bit is
  // cleared.
  q.questions = {ask({"_velkrin", "_tcp", "local"}, kTypePtr, true)};
  const auto reply = answer_query(q, service_records(office_pc(), kAddrs), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0xBEEF);
  ASSERT_EQ(reply->questions.size(), 1u);
  EXPECT_EQ(reply->questions[0].name, q.questions[0].name);
  EXPECT_FALSE(reply->questions[0].unicast_response);
  for (const auto* section : {&reply->answers, &reply->additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, kLegacyTtlCap);
      EXPECT_FALSE(r.cache_flush);
    }
  }
}

TEST(MdnsService, ServiceLimits) {
  auto s = office_pc();
  EXPECT_TRUE(check_service(s));
  s.instance = std::string(63, 'x');
  EXPECT_TRUE(check_service(s));
  s.instance = std::string(64, 'x');
  EXPECT_FALSE(check_service(s));
  s = office_pc();
  s.host = {std::string(64, 'h'), "local"};
  EXPECT_FALSE(check_service(s));
  // Each limit starts from a fresh sample, so only one is broken at a time. Here "n=" plus 254
  // bytes makes 256, one over the limit.
  s = office_pc();
  s.txt["n"] = std::string(254, 'n');
  EXPECT_FALSE(check_service(s));
}

}  // namespace
}  // namespace velkrin::host::mdns
