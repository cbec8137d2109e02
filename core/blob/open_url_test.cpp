/*
 * Checks which links check_open_url lets through and which of the two refusals it gives for the
 * rest. The table covers the characters, scheme and host, a second test covers the length limit,
 * and the last covers the words for the refusals.
 */
#include "core/blob/open_url.h"

#include <gtest/gtest.h>

#include <string>

namespace velkrin::blob {
namespace {

// An empty optional means the link may be opened. The scheme refusal is expected only where the
// scheme is well formed but not http or https; "1http" and "ht_tp" are malformed and so count as
// invalid.
TEST(OpenUrl, Table) {
  using R = std::optional<OpenUrlRefusal>;
  const R ok = std::nullopt;
  const R scheme = OpenUrlRefusal::scheme;
  const R invalid = OpenUrlRefusal::invalid;
  const std::pair<std::string, R> cases[] = {
      {"https://example.com", ok},
      {"http://example.com/path?q=1#frag", ok},
      {"HTTPS://EXAMPLE.COM", ok},
      {"hTtP://a", ok},
      {"https://user:pw@host/x", ok},
      {"https://[::1]:8080/", ok},
      {"https://[fe80::1%25en0]:99999", ok},
      {"https://[abc", ok},  // no closing bracket: the rest counts as the host
      {"https://host:notaport", ok},
      {"ftp://example.com", scheme},
      {"mailto:someone@example.com", scheme},
      {"web+app:x", scheme},
      {"https:example.com", invalid},
      {"https:/example.com", invalid},
      {"https://", invalid},
      {"https://user@", invalid},
      {"https://user@/path", invalid},
      {"https://:443", invalid},
      {"https://[]:443", invalid},
      {"https://[", invalid},
      {"https:///path", invalid},
      {"1http://a", invalid},
      {"ht_tp://a", invalid},
      {"://a", invalid},
      {"example.com", invalid},
      {"https://exa mple.com", invalid},
      {"https://a|b", invalid},
      {"ftp://a|b", invalid},  // the byte check comes first
      {"https://a\"b", invalid},
      {"https://a<b", invalid},
      {"https://a\\b", invalid},
      {"https://a^b", invalid},
      {"https://a`b", invalid},
      {"https://a{b}", invalid},
      {"https://caf\xC3\xA9.fr", invalid},
      {"https://a\tb", invalid},
      {"", invalid},
  };
  // Streaming the URL names the failing row.
  for (const auto& [url, want] : cases) EXPECT_EQ(check_open_url(url), want) << url;
}

TEST(OpenUrl, LengthLimit) {
  // The base has 10 characters, so 8182 more reach the limit of 8192 exactly and one further
  // character passes it.
  const std::string base = "https://a/";
  EXPECT_EQ(check_open_url(base + std::string(8192 - base.size(), 'x')), std::nullopt);
  EXPECT_EQ(check_open_url(base + std::string(8193 - base.size(), 'x')), OpenUrlRefusal::invalid);
  // Length is tested before anything else.
  EXPECT_EQ(check_open_url("ftp://a/" + std::string(8193, 'x')), OpenUrlRefusal::invalid);
}

// Both words are compared literally, so renaming either one fails here.
TEST(OpenUrl, Words) {
  EXPECT_EQ(open_url_refusal_word(OpenUrlRefusal::scheme), "scheme");
  EXPECT_EQ(open_url_refusal_word(OpenUrlRefusal::invalid), "invalid");
}

}  // namespace
}  // namespace velkrin::blob
