#include "core/identity/file_id.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/bytes.h"
#include "core/crypto/blake3.h"
#include "core/pairing/labels.h"

namespace velkrin::identity {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `consumed` set to
// the maximal ill-formed prefix (at least 1), as Unicode's "maximal subpart"
// substitution counts it.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok = i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi;
    if (!ok) {
      consumed = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const auto n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const auto n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void put_u64_be(std::array<std::uint8_t, 8>& out, std::uint64_t v) {
  for (int k = 7; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

FileId file_id_from_parts(std::string_view path_utf8, std::uint64_t size, std::optional<std::uint64_t> mtime_ms) {
  auto h = crypto::Blake3::derive_key(pairing::kFileIdLabel);
  h.update(as_bytes(path_utf8));
  std::array<std::uint8_t, 8> be{};
  put_u64_be(be, size);
  h.update(be);
  put_u64_be(be, mtime_ms.value_or(0));
  h.update(be);
  const auto digest = h.finish();
  FileId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::expected<LocalFileMeta, wire::ProtocolError> file_id_for(const std::filesystem::path& path) {
  // One stat for size and time, so the two describe the same state of the file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(wire::ProtocolError::io_errno(errno));

  LocalFileMeta meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    meta.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  }

  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) {
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "file name"));
  }
  meta.name = name;

  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  const std::string path_text = utf8_lossy(ec ? path.native() : canonical.native());
  meta.file_id = file_id_from_parts(path_text, meta.size, meta.mtime_ms);
  return meta;
}

}  // namespace velkrin::identity
