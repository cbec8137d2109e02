#pragma once
// File helpers and a reader over bytes in memory, for the blob tests.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/blob/blob_store.h"

namespace velkrin::blob::testing {

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Yields the bytes of a text in reads of at most `step`.
class TextReader final : public BlobReader {
 public:
  explicit TextReader(std::string text, std::size_t step = 3) : text_(std::move(text)), step_(step) {}
  std::expected<std::size_t, ProtocolError> read(MutableByteView out) override {
    const std::size_t n = std::min({out.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, reinterpret_cast<char*>(out.data()));
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Everything a reader yields, as text.
inline std::string read_all(BlobReader& reader) {
  std::string out;
  std::uint8_t buf[5];
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace velkrin::blob::testing
