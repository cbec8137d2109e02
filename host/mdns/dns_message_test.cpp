/*
 * Checks the DNS encoder and decoder against messages written out in hex, so that a mistake shared
 * by both directions cannot hide in a round trip. One test fixes the exact bytes of a response,
 * one reads a query with compressed names, and one feeds in malformed datagrams that must all be
 * refused. The last covers the length limits and the comparison rules for names.
 */
#include "host/mdns/dns_message.h"

#include <gtest/gtest.h>

#include "core/testing/test_util.h"

namespace velkrin::host::mdns {
namespace {

using velkrin::testing::unhex;

TEST(DnsMessage, GoldenResponse) {
  DnsMessage m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  ResourceRecord ptr;
  ptr.name = {"_x", "local"};
  ptr.type = kTypePtr;
  ptr.ttl = 4500;
  // The rdata is built with append_name because the encoder copies it as it stands. Its length is
  // 4 + 3 + 6 + 1 = 14, the 000e expected below.
  append_name(ptr.rdata, {"a b", "_x", "local"});
  ResourceRecord a;
  a.name = {"H", "local"};
  a.type = kTypeA;
  a.cache_flush = true;
  a.ttl = 120;
  a.rdata = {192, 0, 2, 1};
  m.answers = {ptr, a};
  // Adjacent literals join before unhex sees them, so a break may fall in the middle of a byte.
  EXPECT_EQ(encode_dns_message(m),
            unhex("0000"            // id
                  "8400"            // QR, AA
                  "0000" "0002" "0000" "0000"  // counts
                  "025f78056c6f63616c00"       // _x.local.
                  "000c" "0001"                // PTR, IN
                  "00001194"                   // 4500 s
                  "000e"                       // 14 bytes of data:
                  "036120620" "25f78056c6f63616c00"  // "a b"._x.local. (the space stays in its label)
                  "01480" "56c6f63616c00"      // H.local.
                  "0001" "8001"                // A, cache flush + IN
                  "00000078"                   // 120 s
                  "0004" "c0000201"));         // 192.0.2.1
}

TEST(DnsMessage, ReadsQuestionsAndCompressedKnownAnswers) {
  const Bytes q = unhex(
      "1234" "0000" "0001" "0001" "0000" "0000"
      "085f76656c6b72696e045f746370056c6f63616c00"  // offset 12: _velkrin._tcp.local.
      "000c" "8001"                                  // PTR, QU + IN
      "c00c"                                         // pointer to offset 12
      "000c" "0001" "00001194"
      "0004" "01" "41" "c00c");                      // "A" + pointer: A._velkrin._tcp.local.
  const auto m = decode_dns_message(q);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->questions.size(), 1u);
  // Plain vector equality, so this also shows that decoding keeps the case of the labels.
  EXPECT_EQ(m->questions[0].name, (DnsName{"_velkrin", "_tcp", "local"}));
  EXPECT_TRUE(m->questions[0].unicast_response);
  EXPECT_EQ(m->questions[0].klass, kClassIn);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, (DnsName{"_velkrin", "_tcp", "local"}));
  // The rdata holds only "A" and a pointer; the other three labels come from the question's name
  // at offset 12.
  EXPECT_EQ(m->answers[0].target, (DnsName{"A", "_velkrin", "_tcp", "local"}));
  EXPECT_EQ(m->answers[0].ttl, 4500u);
}

TEST(DnsMessage, RefusesHostileInput) {
  const std::string header1q = "0000" "0000" "0001" "0000" "0000" "0000";
  // The why text only labels a failed expectation. It is not compared with the decoder's error.
  const struct {
    std::string hex;
    const char* why;
  } cases[] = {
      {"0000", "short header"},
      {header1q + "c00c" "00010001", "pointer to itself"},
      {header1q + "c00e" "00010001", "forward pointer"},
      {header1q + "0161" "c00c" "00010001", "pointer loop through a label"},
      {header1q + "4161" "00010001", "extended label type"},
      {header1q + "0561", "label past the end"},
      {header1q + "0161" "00" "0001", "question cut short"},
      {"0000" "0000" "ffff" "0000" "0000" "0000" "00", "counts beyond the datagram"},
      {"0000" "8400" "0000" "0001" "0000" "0000" "00" "0001" "0001" "00000000" "0005" "01020304", "rdata past the end"},
      {"0000" "8400" "0000" "0001" "0000" "0000" "00" "000c" "0001" "00000000" "0002" "c0ff", "ptr rdata pointing ahead"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_dns_message(unhex(c.hex))) << c.why;

  // A name over 255 octets, built from five 63-byte labels.
  Bytes long_name = unhex(header1q);
  // The running count is 1 + 4 * 64 = 257 at the fourth label, already over the limit.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  // Type and class complete the question, so that the name's length is the only reason left to
  // refuse it.
  append(long_name, unhex("00010001"));
  EXPECT_FALSE(decode_dns_message(long_name));
}

TEST(DnsMessage, NamesForWriting) {
  EXPECT_TRUE(check_name({std::string(63, 'a'), "local"}));
  EXPECT_FALSE(check_name({std::string(64, 'a'), "local"}));
  EXPECT_FALSE(check_name({"", "local"}));
  // Each label is legal alone, but 1 + 4 * 64 = 257 octets is too long. Shortening the last to 61
  // below gives 1 + 3 * 64 + 62 = 255, exactly the limit.
  EXPECT_FALSE(check_name({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd')}));
  EXPECT_TRUE(check_name({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}));
  EXPECT_TRUE(names_equal({"Office-PC", "LOCAL"}, {"office-pc", "local"}));
  EXPECT_FALSE(names_equal({"Office-PC", "local"}, {"Office-PC"}));
  // A dot inside a label is an ordinary byte, so one label never equals two.
  EXPECT_FALSE(names_equal({"a.b"}, {"a", "b"}));
}

}  // namespace
}  // namespace velkrin::host::mdns
