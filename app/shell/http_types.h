#pragma once
// Requests and answers of the loopback shell as plain values, so that its
// rules are written and tested apart from the HTTP library.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkrin::app::shell {

struct HttpRequest {
  std::string method;  // "GET", "POST" …
  std::string target;  // "/index.html?x"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of the only header of that name; nullopt when absent or
  // given more than once (a repeated Host or Origin is never trusted).
  std::optional<std::string_view> header(std::string_view lower_name) const {
    std::optional<std::string_view> found;
    for (const auto& [name, value] : headers) {
      if (name != lower_name) continue;
      if (found) return std::nullopt;
      found = value;
    }
    return found;
  }
  std::size_t header_count(std::string_view lower_name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == lower_name;
    return n;
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

}  // namespace velkrin::app::shell
