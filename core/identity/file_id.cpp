#include "core/identity/file_id.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/crypto/blake3.h"
#include "core/pairing/labels.h"
#include "core/text/utf8.h"
#include "platform/file.h"
#include "platform/path_text.h"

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
  // One look for size and time, so the two describe the same state of the file.
  auto& files = platform::real_file_system();
  const auto info = files.info(path, platform::Links::follow);
  if (!info) return std::unexpected(wire::ProtocolError::io(info.error()));

  LocalFileMeta meta;
  meta.size = info->size;
  if (info->mtime_ns >= 0) meta.mtime_ms = static_cast<std::uint64_t>(info->mtime_ns) / 1000000u;

  const std::string name = platform::path_utf8(path.filename());
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "file name"));
  }
  meta.name = name;

  // The name the system gives the opened file (on Windows its "\\?\" form),
  // as a phone deriving the same id would take it.
  const auto canonical = files.final_path_name(path);
  const std::string path_text = text::utf8_lossy(platform::path_utf8(canonical ? *canonical : path));
  meta.file_id = file_id_from_parts(path_text, meta.size, meta.mtime_ms);
  return meta;
}

}  // namespace velkrin::identity
