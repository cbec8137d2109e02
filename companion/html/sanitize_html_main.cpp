// sanitize_html: runs the HTML sanitiser over standard input, for black-box tests.
//   sanitize_html            sanitizes all of stdin; prints the result, exit 0, or exit 1 when absent
//   sanitize_html --records  reads records (4-byte little-endian length, bytes) until end of input
//                            and answers each with one byte (1 present, 0 absent), a length and the bytes
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "companion/html/sanitize_html.h"

namespace {

bool read_exact(std::string& buf, std::size_t n) {
  buf.resize(n);
  return n == 0 || std::fread(buf.data(), 1, n, stdin) == n;
}

void put_u32(std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--records") {
    std::string head, body;
    while (read_exact(head, 4)) {
      const auto* h = reinterpret_cast<const unsigned char*>(head.data());
      const std::uint32_t len = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint32_t>(h[3]) << 24;
      if (!read_exact(body, len)) return 2;
      const auto out = velkrin::companion::sanitize_html(body);
      std::fputc(out ? 1 : 0, stdout);
      put_u32(out ? static_cast<std::uint32_t>(out->size()) : 0);
      if (out) std::fwrite(out->data(), 1, out->size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto out = velkrin::companion::sanitize_html(in);
  if (!out) return 1;
  std::cout << *out;
  return 0;
}
