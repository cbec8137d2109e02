#include "core/log/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace velkrin::log {
namespace {

struct LineCase {
  std::string in;
  std::string out;
};

// Whole lines through both passes.
TEST(RedactLogLine, Table) {
  const LineCase cases[] = {
      // Quoted and unquoted values of two keys on one line.
      {R"(x name="Bob Smith" pc_name=HOME-PC y)", R"(x name="<redacted>" pc_name=<redacted> y)"},
      // JSON members.
      {R"({"text": "see you at 5", "url": "https://example.com/a"})",
       R"({"text": "<redacted>", "url": "<redacted>"})"},
      // One replacement under "filename"; "name" inside it is part of a word.
      {"filename=a.txt", "filename=<redacted>"},
      // An unquoted key needs "=".
      {"name: Bob", "name: Bob"},
      // Values that say nothing stay.
      {"text=true peer_name=null path=- dir=, user=None", "text=true peer_name=null path=- dir=, user=None"},
      // Spaces around the separator are kept; the value ends at "," "}" "]" ";".
      {"host = lab,ip=10;user=bo]", "host = <redacted>,ip=<redacted>;user=<redacted>]"},
      // A quoted value with an escaped quote runs to the real closing quote.
      {R"(title="say \"hi\" now" next)", R"(title="<redacted>" next)"},
      // An unclosed quoted value runs to the end of the line.
      {R"(title="never closed)", R"(title="<redacted>")"},
      // Keys inside longer words or after a dot do not count.
      {"hostname=a a.name=b my_file=c", "hostname=a a.name=b my_file=c"},
      // A quoted key takes ":"; its quote is what stands before it.
      {R"({"ssid":"Home WiFi"} x"ssid":"Cafe")", R"({"ssid":"<redacted>"} x"ssid":"Cafe")"},
      // Secrets, also at the end of a compound name.
      {"pin=123456 dev_token=abcdef secret=\"s\" password=hunter2 static_key=zz",
       "pin=<redacted> dev_token=<redacted> secret=\"<redacted>\" password=<redacted> static_key=<redacted>"},
      // Second pass: addresses, paths and long runs anywhere in the line.
      {"peer at 192.168.1.20:41771 up 12:34:56", "peer at <ip> up 12:34:56"},
      {"mac aa:bb:cc:dd:ee:ff zero 00:00:00:00:00:00 dash AA-BB-CC-DD-EE-01",
       "mac <mac> zero 00:00:00:00:00:00 dash <mac>"},
      {"v6 fe80::1%12 [2001:db8::2]:443 ::ffff:10.0.0.1", "v6 <ip> <ip> <ip>"},
      {R"(saved to D:\Users\me\file.txt.)", "saved to <path>."},
      {"in /home/ann/x (and /usr/lib/y) \\\\srv\\share //host/s", "in <path> (and /usr/lib/y) <path> <path>"},
      {"mail bob.s+1@example.org, not @x.y or a@.b or a@b.", "mail <email>, not @x.y or a@.b or a@b."},
      {"see HTTPS://Example.com/x?y=1 and velkrin://pair?p=abc", "see <url> and <url>"},
      {"sha " + std::string(64, 'a') + " short " + std::string(31, 'b'), "sha <hex> short " + std::string(31, 'b')},
      {"spki=" + std::string("q83vEjRWeJq8/+3vEjRWeJq8_-3vEjRWeJq8mZk=") + " word " +
           std::string("a_very_long_plain_identifier_with_no_digits"),
       "spki=<key> word a_very_long_plain_identifier_with_no_digits"},
      // A key's value that the first pass left is still scrubbed by the second.
      {"link=https://a.b/c ok", "link=<url> ok"},
      // Placeholders of the first pass survive the second.
      {"name=Bob addr=10.0.0.1", "name=<redacted> addr=<redacted>"},
      // Separators of every kind are kept byte for byte.
      {"a|10.0.0.1|'10.0.0.2'\t{10.0.0.3}\u00a010.0.0.4", "a|<ip>|'<ip>'\t{<ip>}\u00a0<ip>"},
      // A log line as the writer makes it.
      {R"(2026-01-05T10:20:30.123456Z  INFO velkrin: file received peer="P" name_len=9 path="/home/a/b.pdf")",
       R"(2026-01-05T10:20:30.123456Z  INFO velkrin: file received peer="P" name_len=9 path="<redacted>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.in), c.out) << c.in;
}

struct TokenCase {
  std::string token;
  std::string out;
};

TEST(ScrubText, Table) {
  const TokenCase cases[] = {
      {"192.168.1.20:41771", "<ip>"},
      {"10.0.0.1.", "<ip>."},
      {"[fe80::1]", "<ip>"},  // the bracket opens the token, so no mark is set aside
      {"[note]", "[note]"},
      {"!", "!"},
      {"addr=10.0.0.1]", "addr=<ip>]"},
      {"=10.0.0.1", "=10.0.0.1"},  // "=" first: the whole core is looked at
      {"x=", "x="},
      {"a=b=10.0.0.1", "a=b=<ip>"},  // what follows the first "=" is scrubbed in turn
      {"256.1.1.1", "256.1.1.1"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4:", "<ip>:"},  // the ":" is the trailing mark
      {"1.2.3.4:80:90", "1.2.3.4:80:90"},
      {"C:/x", "<path>"},
      {"/tmp/a", "<path>"},
      {"/tmpfile", "/tmpfile"},
      {"/Home/x", "/Home/x"},
      {"abc::1", "<ip>"},
      {"abc::", "abc::"},  // the last ":" is a mark; "abc:" is no address
      {"dead:beef", "dead:beef"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"::1.2.3.400", "::1.2.3.400"},
      {std::string(32, 'F'), "<hex>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.token), c.out) << c.token;
}

TEST(RedactLogLine, BrokenUtf8AndEmptyLinesPassThrough) {
  EXPECT_EQ(redact_log_line(""), "");
  EXPECT_EQ(redact_log_line("\xff 10.0.0.1 \xc3"), "\xff <ip> \xc3");
}

// Text from outside may make any token: a very long chain of "=" neither
// runs the stack out nor takes long.
TEST(RedactLogLine, LongChainsOfValues) {
  std::string chain;
  for (int i = 0; i < 200000; ++i) chain += "a=";
  chain += "10.0.0.1";
  const std::string out = redact_log_line(chain);
  EXPECT_EQ(out.size(), chain.size());  // too deep to look into: kept
  EXPECT_EQ(scrub_text("a=a=a=10.0.0.1"), "a=a=a=<ip>");
}

}  // namespace
}  // namespace velkrin::log
