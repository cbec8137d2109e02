// A resume record read from the disk when the same file is offered again,
// damaged or edited in any way, beside a partial file of the input's length
// whose chunks the record may or may not describe.
//
// The first byte picks the record: the input's own bytes; or the record this
// program writes for the partial's true chunk hashes (the object or the
// array form), then cut short, overwritten and added to at chosen places; or
// a link or a folder where the record should be. The partial's bytes depend
// on their offset only, with one byte changed at a chosen place.
//
// Whatever the record says, resume_from_sidecar keeps only whole chunks whose
// bytes hash to what it recorded, from the first one on, cuts the partial
// there, and leaves a record that reads back as exactly those hashes. A
// record written by this program and left alone keeps every chunk it names
// that is whole in the partial and matches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/blake3.h"
#include "core/encoding/encoding.h"
#include "core/transfer/inbox.h"
#include "core/transfer/sidecar.h"
#include "fuzz/fuzz_input.h"
#include "platform/testing/memory_file_system.h"

using namespace velkrin;
namespace fs = std::filesystem;

namespace {

using velkrin::fuzzing::fail;

using Input = velkrin::fuzzing::FuzzInput;
using platform::testing::MemoryFileSystem;
constexpr std::uint64_t kChunk = wire::kChunkSize;

// The partial's bytes: a prefix of one table, with at most one byte changed.
// Never copied: written, hashed and compared in pieces of the table.
const Bytes& pattern() {
  static const Bytes table = [] {
    Bytes t(3 * kChunk + 4096);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 16));
    return t;
  }();
  return table;
}

struct Partial {
  bool present = true;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> changed;  // where a byte differs from the table

  // Feeds bytes [from, to) to f as views, the changed byte its own.
  template <typename F>
  void pieces(std::uint64_t from, std::uint64_t to, F&& f) const {
    const ByteView t(pattern());
    static constexpr std::uint8_t kFlip = 0x5A;
    if (changed && *changed >= from && *changed < to) {
      f(t.subspan(from, *changed - from));
      const std::uint8_t b = t[*changed] ^ kFlip;
      f(ByteView(&b, 1));
      f(t.subspan(*changed + 1, to - *changed - 1));
    } else {
      f(t.subspan(from, to - from));
    }
  }
  crypto::Blake3Digest hash(std::uint64_t from, std::uint64_t to) const {
    crypto::Blake3 h;
    pieces(from, to, [&](ByteView v) { h.update(v); });
    return h.finish();
  }
};

struct Case {
  wire::FileMeta meta;
  Partial partial;
};

Case make_case(Input& in) {
  static const std::uint64_t kSizes[] = {kChunk + 1, 2 * kChunk, 2 * kChunk + 7, 3 * kChunk - 1};
  static const char* const kNames[] = {"a.bin", "d/x \"q\".bin", "\xc3\xa9t\xc3\xa9.mov", "\\\"]}",
                                       "x\"chunk_hashes\":[\"y"};
  Case c;
  const std::uint8_t m = in.byte();
  c.meta.file_id.fill(static_cast<std::uint8_t>(0xA0 + m % 3));
  c.meta.size = kSizes[(m >> 2) % std::size(kSizes)];
  c.meta.name = kNames[in.byte() % std::size(kNames)];
  if (m & 0x40) c.meta.mtime_ms = 1700000000000;
  // Partial lengths around chunk bounds and the size.
  const std::uint8_t l = in.byte();
  const std::uint64_t bases[] = {0, 1, kChunk - 1, kChunk, kChunk + 3, 2 * kChunk, c.meta.size, c.meta.size + 100};
  std::uint64_t length = bases[l % std::size(bases)];
  if (l & 0x80) length = std::min<std::uint64_t>(in.u16() * 64u, 3 * kChunk);
  c.partial.length = length;
  c.partial.present = (l & 0x40) == 0 || length > 0;
  if (length > 0 && (l & 0x20)) c.partial.changed = in.u64() % length;
  return c;
}

// The hash of every chunk of the partial within the size, the last one
// possibly short. Chunks of the plain table are hashed once per process.
std::vector<wire::Hash32> true_hashes(const Partial& p, std::uint64_t size) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, crypto::Blake3Digest> plain;
  std::vector<wire::Hash32> out;
  const std::uint64_t n = std::min(p.length, size);
  for (std::uint64_t at = 0; at < n; at += kChunk) {
    const std::uint64_t end = std::min(at + kChunk, n);
    if (p.changed && *p.changed >= at && *p.changed < end) {
      out.push_back(p.hash(at, end));
      continue;
    }
    auto [it, fresh] = plain.try_emplace({at, end});
    if (fresh) it->second = crypto::blake3(ByteView(pattern()).subspan(at, end - at));
    out.push_back(it->second);
  }
  return out;
}

// The record this program writes for these hashes, in the object or the
// six-element array form.
std::string sound_record(const wire::FileMeta& meta, const std::vector<wire::Hash32>& hashes, bool array_form) {
  const transfer::Sidecar s = transfer::sidecar_for(meta, hashes);
  if (!array_form) return transfer::encode_sidecar(s);
  const nlohmann::ordered_json j = nlohmann::ordered_json::array(
      {s.file_id, s.name, s.size, s.mtime_ms ? nlohmann::ordered_json(*s.mtime_ms) : nlohmann::ordered_json(nullptr),
       s.chunk_size, s.chunk_hashes});
  return j.dump();
}

void edit(Input& in, std::string& text) {
  for (int edits = in.byte() % 4; edits > 0 && !text.empty(); --edits) {
    const std::size_t at = in.u16() % (text.size() + 1);
    switch (in.byte() % 4) {
      case 0: text.resize(at); break;  // a write cut short
      case 1: {
        const Bytes b = in.take(1 + in.byte() % 8);
        text.replace(std::min(at, text.size()), b.size(), std::string(b.begin(), b.end()));
        break;
      }
      case 2: {
        const Bytes b = in.take(1 + in.byte() % 8);
        text.insert(at, std::string(b.begin(), b.end()));
        break;
      }
      default: text.erase(at, 1 + in.byte() % 70); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFileSystem files;
  Input in{data, size};
  const std::uint8_t form = in.byte();
  Case c = make_case(in);
  const std::vector<wire::Hash32> truth = true_hashes(c.partial, c.meta.size);
  const bool has_partial = c.partial.present;

  const fs::path inbox = "/inbox";
  const fs::path folder = transfer::partial_folder(inbox, "fuzzphone");
  const fs::path partial = transfer::resumable_partial_path(folder, c.meta.file_id);
  const fs::path record = transfer::sidecar_path(folder, c.meta.file_id);
  if (!files.create_folders(folder)) fail("no folder");
  if (has_partial) {
    auto f = files.create_new(partial, platform::Access::write);
    bool written = f.has_value();
    if (written) c.partial.pieces(0, c.partial.length, [&](ByteView v) { written = written && f->write_all(v); });
    if (!written || !f->close()) fail("partial not written");
  }

  bool untouched = false;
  std::size_t recorded = 0;  // sound hashes in an untouched record
  switch (form % 5) {
    case 0:
    case 1: {
      recorded = std::min<std::size_t>(in.byte() % 5, truth.size());
      std::vector<wire::Hash32> hashes(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(recorded));
      const std::uint8_t extra = in.byte();
      if (extra & 1) {
        wire::Hash32 wrong{};
        wrong.fill(extra);
        hashes.push_back(wrong);
      }
      std::string text = sound_record(c.meta, hashes, form % 5 == 1);
      untouched = (extra & 2) == 0;
      if (!untouched) edit(in, text);
      auto f = files.create_new(record, platform::Access::write);
      if (!f || !f->write_all(as_bytes(text)) || !f->close()) fail("record not written");
      break;
    }
    case 2: {
      const ByteView rest = in.view(in.n);
      auto f = files.create_new(record, platform::Access::write);
      if (!f || !f->write_all(rest) || !f->close()) fail("record not written");
      break;
    }
    case 3:
      (void)files.make_link(inbox / "elsewhere.json", record);
      break;
    default:
      (void)files.create_folders(record);
      break;
  }

  auto point = transfer::resume_from_sidecar(files, c.meta, partial, record);
  if (point) {
    const std::uint64_t offset = point->offset;
    if (offset % kChunk != 0 || offset > c.meta.size) fail("offset off the chunk grid or past the size");
    if (!has_partial && offset != 0) fail("resumed without a partial file");
    if (point->kept.size() != offset / kChunk) fail("kept hashes do not match the offset");
    for (std::size_t i = 0; i < point->kept.size(); ++i)
      if (i >= truth.size() || point->kept[i] != truth[i]) fail("kept a chunk whose bytes differ");
    if (point->last_hash != (point->kept.empty() ? std::nullopt : std::optional(point->kept.back())))
      fail("last hash");
    if (point->file_hasher.finish() != c.partial.hash(0, offset)) fail("file hasher not fed with the kept prefix");
    if (has_partial) {
      const auto now = files.look_no_follow(partial);
      if (!now || now->size != offset) fail("partial not cut at the offset");
    }
    if (untouched) {
      // Every recorded chunk that is whole in the partial and still matches.
      std::size_t want = 0;
      const std::uint64_t whole = std::min(c.partial.length, c.meta.size);
      while (want < recorded && (want + 1) * kChunk <= whole) ++want;
      if (point->kept.size() != want) fail("a sound record lost chunks it names");
    }
    if (has_partial) {
      const auto again = files.content(record);
      if (!again || again->size() != point->sidecar_length) fail("record length");
      const auto parsed = transfer::parse_sidecar(as_chars(*again));
      if (!parsed || *parsed != transfer::sidecar_for(c.meta, point->kept)) fail("rewritten record reads back wrong");
    }
  } else if (form % 5 <= 2 && has_partial) {
    fail("a plain record and partial file must resume");
  }
  files.clear();
  return 0;
}
