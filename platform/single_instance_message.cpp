/*
 * Flattens a later start into one byte string and rebuilds it from a stream. The encoder enforces
 * no limits; the decoder does, checking the magic, the argument count and each length before it
 * allocates or reads what they announce. It gives up at the first failure, so its caller gets a
 * complete LaterStart or none.
 */
#include "platform/single_instance_message.h"

#include <cstring>

namespace velkrin::platform {

namespace {

constexpr char kMagic[4] = {'V', 'K', 'S', '1'};
constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::size_t kMaxText = 1024 * 1024;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string encode_later_start(const LaterStart& start) {
  std::string out(kMagic, sizeof(kMagic));
  put_u32(out, static_cast<std::uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(start.working_folder.size()));
  out += start.working_folder;
  return out;
}

std::optional<LaterStart> decode_later_start(const std::function<bool(void* data, std::size_t n)>& read_exact) {
  auto read_u32 = [&]() -> std::optional<std::uint32_t> {
    std::uint8_t b[4];
    if (!read_exact(b, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  };
  std::size_t total = 0;
  auto read_text = [&]() -> std::optional<std::string> {
    auto len = read_u32();
    // total never passes kMaxText, so this subtraction cannot wrap, whereas total + *len could
    // with a 32-bit size_t. Once 600 KiB are used, 424 KiB remain, and a second length of 600 KiB
    // is refused before its string is allocated.
    if (!len || *len > kMaxText - total) return std::nullopt;
    total += *len;
    std::string text(*len, '\0');
    if (*len > 0 && !read_exact(text.data(), text.size())) return std::nullopt;
    return text;
  };

  char magic[4];
  if (!read_exact(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return std::nullopt;
  auto count = read_u32();
  if (!count || *count > kMaxArgs) return std::nullopt;
  LaterStart start;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto a = read_text();
    if (!a) return std::nullopt;
    start.args.push_back(std::move(*a));
  }
  auto cwd = read_text();
  if (!cwd) return std::nullopt;
  start.working_folder = std::move(*cwd);
  return start;
}

}  // namespace velkrin::platform
