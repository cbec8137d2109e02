/*
 * Pins the byte layout of the hand-over message and the limits of its decoder. The expected bytes
 * are assembled by hand with u32 rather than taken from the encoder, so a change made to both
 * encoder and decoder still shows. A small in-memory reader plays the peer and fails once too few
 * bytes are left.
 */
#include "platform/single_instance_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velkrin::platform {
namespace {

// Decodes bytes as a peer that sends them and then goes away.
std::optional<LaterStart> decode(const std::string& bytes) {
  std::size_t at = 0;
  return decode_later_start([&](void* data, std::size_t n) {
    // at never passes the end, so the difference cannot wrap. A request for more than is left
    // copies nothing and fails, as a full read must.
    if (bytes.size() - at < n) return false;
    std::memcpy(data, bytes.data() + at, n);
    at += n;
    return true;
  });
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

TEST(SingleInstanceMessage, BytesAreFixedAndEveryArgumentComesBackUnchanged) {
  // The last argument holds a zero byte, so it needs the explicit length 3; built from the bare
  // literal it would stop after the first byte.
  const LaterStart start{{"velkrin", "", "--send", "C:\\x y.txt", std::string("\xff\x00z", 3)}, "D:\\w"};
  const std::string bytes = encode_later_start(start);
  const std::string expected = "VKS1" + u32(5) + u32(7) + "velkrin" + u32(0) + u32(6) + "--send" + u32(10) +
                               "C:\\x y.txt" + u32(3) + std::string("\xff\x00z", 3) + u32(4) + "D:\\w";
  EXPECT_EQ(bytes, expected);
  const auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->working_folder, start.working_folder);
}

TEST(SingleInstanceMessage, MalformedOrOversizedMessagesAreRefused) {
  const std::string good = encode_later_start({{"velkrin", "a"}, "/"});
  const std::pair<const char*, std::string> cases[] = {
      {"wrong magic", "VKS2" + good.substr(4)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"no working folder", "VKS1" + u32(0)},
      {"too many arguments", "VKS1" + u32(4097)},
      {"text over 1 MiB", "VKS1" + u32(1) + u32(1024 * 1024 + 1)},
      {"texts together over 1 MiB", "VKS1" + u32(2) + u32(600 * 1024) + std::string(600 * 1024, 'a') +
                                        u32(600 * 1024) + std::string(600 * 1024, 'b') + u32(0)},
      {"empty", ""},
  };
  // The case over 1 MiB is refused on its length field alone, since no text follows it.
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(decode(bytes)) << what;
  // At the limits: 4096 empty arguments and 1 MiB of text in all.
  std::string most = "VKS1" + u32(4096);
  // Empty arguments use none of the text budget, so the folder may take the whole 1 MiB.
  for (int i = 0; i < 4096; ++i) most += u32(0);
  most += u32(1024 * 1024) + std::string(1024 * 1024, 'w');
  const auto back = decode(most);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args.size(), 4096u);
  EXPECT_EQ(back->working_folder.size(), 1024u * 1024u);
}

}  // namespace
}  // namespace velkrin::platform
