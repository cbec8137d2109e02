#include "core/identity/file_id.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/bytes.h"
#include "core/crypto/blake3.h"
#include "core/pairing/labels.h"
#include "core/text/utf8.h"

namespace velkrin::identity {

namespace {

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
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "file name"));
  }
  meta.name = name;

  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  const std::string path_text = text::utf8_lossy(ec ? path.native() : canonical.native());
  meta.file_id = file_id_from_parts(path_text, meta.size, meta.mtime_ms);
  return meta;
}

}  // namespace velkrin::identity
