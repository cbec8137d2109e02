#include "core/transfer/sidecar.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/encoding/encoding.h"

namespace velkrin::transfer {

namespace {

using wire::ProtocolError;
using json = nlohmann::ordered_json;

constexpr std::size_t kReadPiece = 1048576;
// Where the hash list of the object form opens. A name cannot hold it: its
// quotes are escaped.
constexpr std::string_view kHashList = "\"chunk_hashes\":[";
constexpr std::string_view kListEnd = "]}";
// The largest record this file can have: its fixed keys, the name with every
// byte escaped, and one quoted hash per chunk. A fixed cap would lose the
// resume of files above some tens of GiB, whose records pass 1 MiB.
std::uint64_t sidecar_max(const wire::FileMeta& meta) {
  const std::uint64_t chunks = meta.size / wire::kChunkSize + 1;
  return 512 + 6 * static_cast<std::uint64_t>(meta.name.size()) + 67 * chunks;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The entry of one hash, preceded by its comma unless it is the first, and
// followed by the record's end.
std::string hash_entry(const wire::Hash32& hash, bool first) {
  std::string out = first ? "\"" : ",\"";
  out += encoding::hex_encode(ByteView(hash));
  out += "\"";
  out += kListEnd;
  return out;
}

// Adds the entry over the record's closing "]}" when the record is still the
// length bytes this program left, its list ending as expected. Nothing when
// it is not, or the write fails (which may leave a torn entry behind).
std::optional<std::uint64_t> append_in_place(platform::FileSystem& files, const fs::path& path, std::uint64_t length,
                                             const wire::Hash32& hash, bool first) {
  if (length < 3) return std::nullopt;
  auto file = files.open_no_follow(path, platform::Access::read_write);  // never through a link
  if (!file) return std::nullopt;
  auto info = file->info();
  if (!info || info->kind != platform::EntryKind::file || info->size != length) return std::nullopt;
  char tail[3];
  if (!file->seek(length - 3) || !file->read_exact(std::span(reinterpret_cast<std::uint8_t*>(tail), 3))) {
    return std::nullopt;
  }
  if (std::string_view(tail, 3) != (first ? "[]}" : "\"]}")) return std::nullopt;
  const std::string entry = hash_entry(hash, first);
  if (!file->seek(length - kListEnd.size()) || !file->write_all(bytes_of(entry)) || !file->close()) return std::nullopt;
  return length - kListEnd.size() + entry.size();
}

std::optional<Sidecar> from_json(const json& j) {
  try {
    Sidecar s;
    json f, n, sz, mt, cs, hs;
    if (j.is_object()) {
      f = j.at("file_id"), n = j.at("name"), sz = j.at("size"), mt = j.at("mtime_ms"), cs = j.at("chunk_size"),
      hs = j.at("chunk_hashes");
    } else if (j.is_array() && j.size() == 6) {
      f = j[0], n = j[1], sz = j[2], mt = j[3], cs = j[4], hs = j[5];
    } else {
      return std::nullopt;
    }
    if (!f.is_string() || !n.is_string() || !sz.is_number_unsigned() || !cs.is_number_unsigned() || !hs.is_array()) {
      return std::nullopt;
    }
    if (!mt.is_null() && !mt.is_number_integer()) return std::nullopt;
    if (mt.is_number_unsigned() && mt.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (cs.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    s.file_id = f.get<std::string>();
    s.name = n.get<std::string>();
    s.size = sz.get<std::uint64_t>();
    if (!mt.is_null()) s.mtime_ms = mt.get<std::int64_t>();
    s.chunk_size = static_cast<std::uint32_t>(cs.get<std::uint64_t>());
    for (const json& h : hs) {
      if (!h.is_string()) return std::nullopt;
      s.chunk_hashes.push_back(h.get<std::string>());
    }
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The object form cut short inside its hash list (a write stopped mid-entry):
// the complete entries before the cut, none of the torn one.
std::optional<Sidecar> parse_torn_sidecar(std::string_view text) {
  const std::size_t list = text.rfind(kHashList);
  if (list == std::string_view::npos) return std::nullopt;
  std::size_t end = list + kHashList.size();  // after the last complete entry
  for (std::size_t at = end;; end = at) {
    if (at > list + kHashList.size()) {
      if (at >= text.size() || text[at] != ',') break;
      ++at;
    }
    if (text.size() - at < 66 || text[at] != '"' || text[at + 65] != '"') break;
    const std::string_view hex = text.substr(at + 1, 64);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; })) break;
    at += 66;
  }
  std::string closed(text.substr(0, end));
  closed += kListEnd;
  return parse_sidecar(closed);
}

// The record, read only when it is a plain file both by its path and by the
// opened handle; anything else costs the resume, never the offer.
std::optional<Sidecar> read_sidecar(platform::FileSystem& files, const fs::path& path, std::uint64_t max_size) {
  auto look = files.look_no_follow(path);
  if (!look || look->kind != platform::EntryKind::file || look->size > max_size) return std::nullopt;
  auto file = files.open_no_follow(path, platform::Access::read);
  if (!file) return std::nullopt;
  auto now = file->info();
  if (!now || now->kind != platform::EntryKind::file || now->size != look->size) return std::nullopt;
  std::string text(now->size, '\0');
  if (!file->read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) return std::nullopt;
  if (auto whole = parse_sidecar(text)) return whole;
  return parse_torn_sidecar(text);
}

}  // namespace

std::string encode_sidecar(const Sidecar& s) {
  json j = json::object();
  j["file_id"] = s.file_id;
  j["name"] = s.name;
  j["size"] = s.size;
  j["mtime_ms"] = s.mtime_ms ? json(*s.mtime_ms) : json(nullptr);
  j["chunk_size"] = s.chunk_size;
  j["chunk_hashes"] = s.chunk_hashes;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Sidecar> parse_sidecar(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return from_json(j);
}

std::vector<wire::Hash32> parse_chunk_hashes(const std::vector<std::string>& hex) {
  std::vector<wire::Hash32> out;
  for (const std::string& h : hex) {
    if (h.size() != 64) break;
    wire::Hash32 v{};
    bool ok = true;
    for (std::size_t i = 0; i < 32 && ok; ++i) {
      const int hi = hex_value(h[2 * i]);
      const int lo = hex_value(h[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!ok) break;
    out.push_back(v);
  }
  return out;
}

Sidecar sidecar_for(const wire::FileMeta& meta, const std::vector<wire::Hash32>& hashes) {
  Sidecar s;
  s.file_id = file_id_hex(meta.file_id);
  s.name = meta.name;
  s.size = meta.size;
  s.mtime_ms = meta.mtime_ms;
  s.chunk_size = meta.chunk_size;
  for (const auto& h : hashes) s.chunk_hashes.push_back(encoding::hex_encode(ByteView(h)));
  return s;
}

std::expected<std::uint64_t, ProtocolError> write_sidecar(platform::FileSystem& files, const fs::path& path,
                                                          const Sidecar& s) {
  const fs::path tmp = sidecar_tmp_path(path);
  if (auto gone = files.remove_file(tmp); !gone) return std::unexpected(ProtocolError::io(gone.error()));
  auto file = open_partial_safely(files, tmp, false);
  if (!file) return std::unexpected(file.error());
  const std::string text = encode_sidecar(s);
  if (auto w = file->write_all(bytes_of(text)); !w) return std::unexpected(ProtocolError::io(w.error()));
  // A write the system put off may fail only at the close: never rename a
  // record that did not reach the file whole.
  if (auto c = file->close(); !c) return std::unexpected(ProtocolError::io(c.error()));
  if (auto r = files.rename_replace(tmp, path); !r) return std::unexpected(ProtocolError::io(r.error()));
  return text.size();
}

std::expected<std::uint64_t, ProtocolError> record_chunk_hash(platform::FileSystem& files, const fs::path& path,
                                                              const wire::FileMeta& meta,
                                                              const std::vector<wire::Hash32>& hashes,
                                                              std::uint64_t length) {
  if (!hashes.empty()) {
    if (auto grown = append_in_place(files, path, length, hashes.back(), hashes.size() == 1)) return *grown;
  }
  return write_sidecar(files, path, sidecar_for(meta, hashes));
}

std::expected<std::vector<wire::Hash32>, ProtocolError> hash_partial_prefix(platform::File& file, std::uint64_t n,
                                                                           crypto::Blake3& file_hasher) {
  // No larger than the prefix, and not cleared: every byte used is read first.
  const auto buf_size = static_cast<std::size_t>(std::min<std::uint64_t>(n, kReadPiece));
  const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[std::max<std::size_t>(buf_size, 1)]);
  crypto::Blake3 chunk;
  std::vector<wire::Hash32> out;
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t want =
        std::min({wire::kChunkSize - done % wire::kChunkSize, n - done, static_cast<std::uint64_t>(kReadPiece)});
    const std::span piece(buf.get(), static_cast<std::size_t>(want));
    if (auto r = file.read_exact(piece); !r) {
      const std::string text =
          r.error() == std::errc::no_message_available ? std::string("failed to fill whole buffer") : r.error().message();
      return std::unexpected(wire::io_failure(r.error(), "read: " + text));
    }
    file_hasher.update(piece);
    chunk.update(piece);
    done += want;
    if (done == n || done % wire::kChunkSize == 0) {
      out.push_back(chunk.finish());
      chunk.reset();
    }
  }
  return out;
}

std::expected<ResumePoint, ProtocolError> resume_from_sidecar(platform::FileSystem& files, const wire::FileMeta& meta,
                                                              const fs::path& partial, const fs::path& sidecar) {
  std::vector<wire::Hash32> stored;
  if (auto rec = read_sidecar(files, sidecar, sidecar_max(meta))) {
    // The file id is the record's own file name; checking it too costs nothing.
    if (rec->file_id == file_id_hex(meta.file_id) && rec->name == meta.name && rec->size == meta.size &&
        rec->mtime_ms == meta.mtime_ms && rec->chunk_size == meta.chunk_size) {
      stored = parse_chunk_hashes(rec->chunk_hashes);
    }
  }
  // Nothing received yet: the partial file and its record are made when
  // data comes, so that offers never sent leave nothing behind.
  if (auto look = files.look_no_follow(partial); !look && look.error() == std::errc::no_such_file_or_directory) {
    (void)files.remove_file(sidecar);
    return ResumePoint{};
  }
  auto file = open_partial_safely(files, partial, true);
  if (!file) return std::unexpected(file.error());
  auto info = file->info();
  if (!info) return std::unexpected(ProtocolError::io(info.error()));
  const std::uint64_t length = info->size;
  const std::uint64_t size = meta.size;

  std::uint64_t k = 0;
  if (!stored.empty()) {
    if (auto s = file->seek(0); !s) return std::unexpected(ProtocolError::io(s.error()));
    const std::uint64_t cap = stored.size() > size / wire::kChunkSize + 1 ? size : stored.size() * wire::kChunkSize;
    const std::uint64_t x = std::min({length, size, cap});
    const std::uint64_t n = x == size ? x : x - x % wire::kChunkSize;
    crypto::Blake3 scratch;
    auto computed = hash_partial_prefix(*file, n, scratch);
    if (!computed) return std::unexpected(computed.error());
    while (k < computed->size() && k < stored.size() && (*computed)[k] == stored[k]) ++k;
  }
  std::uint64_t offset = k * wire::kChunkSize;
  if (offset > size) {
    offset -= wire::kChunkSize;
    --k;
  }
  ResumePoint point;
  if (auto t = file->set_length(offset); !t) return std::unexpected(ProtocolError::io(t.error()));
  if (auto s = file->seek(0); !s) return std::unexpected(ProtocolError::io(s.error()));
  if (offset > 0) {
    auto again = hash_partial_prefix(*file, offset, point.file_hasher);
    if (!again) return std::unexpected(again.error());
  }
  if (auto c = file->close(); !c) return std::unexpected(ProtocolError::io(c.error()));
  point.offset = offset;
  point.kept.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(k));
  if (k > 0) point.last_hash = point.kept.back();
  auto written = write_sidecar(files, sidecar, sidecar_for(meta, point.kept));
  if (!written) return std::unexpected(written.error());
  point.sidecar_length = *written;
  return point;
}

}  // namespace velkrin::transfer
