/*
 * Checks the name rule on strings at its edges, then takes one MemoryKeyStore through puts, gets
 * and removes, where later expectations depend on the earlier calls.
 */
#include "core/keystore/key_store.h"

#include <gtest/gtest.h>

#include <string>

#include "core/keystore/memory_key_store.h"

namespace velkrin::keystore {
namespace {

TEST(ValidId, FollowsTheNameRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 64 and 65 characters lie on either side of the limit. The last name is built with its size, 3,
  // because a plain literal would end at the NUL and become the valid name "a".
  const Case cases[] = {
      {"tls-cert", true},
      {"noise-static", true},
      {"-", true},
      {"a..b", true},
      {".hidden", true},
      {"under_score.9", true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'z'), false},
      {".", false},
      {"..", false},
      {"Tls-cert", false},
      {"tls/cert", false},
      {"tls\\cert", false},
      {"tls cert", false},
      {"tls:cert", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.name), c.valid) << '"' << c.name << '"';
}

TEST(MemoryKeyStore, KeepsReplacesListsAndRemovesEntries) {
  MemoryKeyStore store;
  EXPECT_FALSE(store.get("tls-key")->has_value());
  ASSERT_TRUE(store.put("tls-key", as_bytes("one")));
  ASSERT_TRUE(store.put("tls-key", as_bytes("two")));
  ASSERT_TRUE(store.put("noise-static", as_bytes("three")));
  auto got = store.get("tls-key");
  // got is an expected around an optional: the first operand rules out an error, the second a
  // missing entry.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(as_chars(**got), "two");
  EXPECT_EQ(*store.list(), (std::vector<std::string>{"noise-static", "tls-key"}));
  EXPECT_TRUE(*store.remove("tls-key"));
  EXPECT_FALSE(*store.remove("tls-key"));
  EXPECT_EQ(store.get("Tls-key").error(), wire::error_new(101, "secret name"));
  EXPECT_EQ(store.put("a/b", as_bytes("x")).error(), wire::error_new(101, "secret name"));
}

}  // namespace
}  // namespace velkrin::keystore
