/*
 * Reads and writes the CBOR bodies of the photo backup frames. Decoding picks a message type from
 * the frame type and the direction, fills the struct through its field table, then runs the
 * matching check overload for limits the field table does not express; a failure at either stage
 * becomes a malformed result. Encoding goes straight from struct to frame and does not run those
 * checks, so callers must keep the limits themselves. No state is kept between calls, so matching
 * run_id and batch across messages is left to the caller.
 */
#include "core/families/backup.h"

#include <limits>

namespace velkrin::families {

std::string_view word_of(BackupItemKind v) { return enum_word(v, kBackupItemKindWords, ""); }
cbor::Status read_value(cbor::Decoder& d, BackupItemKind& out) {
  return read_enum(d, out, kBackupItemKindWords, std::optional(BackupItemKind::Unrecognised));
}

// The limit itself is allowed: a phone_id of 64 bytes passes, 65 gives "phone_id too long".
// Lengths are bytes, not characters, so non-ASCII names reach the limit sooner.
std::expected<void, ProtocolError> ensure_max_len(std::string_view key, std::size_t len, std::size_t max) {
  if (len > max) return std::unexpected(family_error(std::string(key) + " too long"));
  return {};
}

namespace {

cbor::Status read_tz_min(cbor::Decoder& d, std::optional<std::int32_t>& out) {
  auto v = d.read_int();
  if (!v) return std::unexpected(v.error());
  // The range test must come before the cast, which would otherwise wrap 2147483648 to
  // -2147483648.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return cbor::fail("invalid value: integer out of range for i32");
  out = static_cast<std::int32_t>(*v);
  return {};
}

cbor::Status read_item(cbor::Decoder& d, HaveItem& it) {
  auto tz = [&it](cbor::Decoder& e) { return read_tz_min(e, it.tz_min); };
  return cbor::read_map(
      d, {cbor::required("fp", it.fp), cbor::required("file_id", it.file_id), cbor::required("name", it.name),
          cbor::required("size", it.size), cbor::required("kind", it.kind), cbor::required("created_ms", it.created_ms),
          cbor::optional("modified_ms", it.modified_ms), cbor::optional_with("tz_min", tz)});
}

// The order of the tests decides which error is reported when several apply. An empty phone_name
// is accepted, an empty phone_id is not.
Check check(const BackupStart& m) {
  if (m.phone_id.empty()) return fail("empty phone_id");
  if (auto ok = ensure_max_len("phone_id", m.phone_id.size(), kBackupPhoneIdMax); !ok) return ok;
  return ensure_max_len("phone_name", m.phone_name.size(), kBackupPhoneNameMax);
}
Check check(const BackupStartReply& m) {
  if (m.reason)
    if (auto ok = ensure_max_len("reason", m.reason->size(), kBackupReasonMax); !ok) return ok;
  if (m.folder)
    if (auto ok = ensure_max_len("folder", m.folder->size(), kBackupFolderMax); !ok) return ok;
  return {};
}
// An empty batch passes. The name is searched for NUL because a std::string can hold one in the
// middle, which length tests would not notice.
Check check(const BackupBatch& m) {
  if (m.items.size() > kBackupBatchMax) return fail("too many backup items");
  for (const HaveItem& it : m.items) {
    if (it.name.empty() || it.name.size() > kBackupItemNameMax || it.name.find('\0') != std::string::npos)
      return fail("bad backup item name");
    if (it.size > kBackupItemSizeMax) return fail("backup item size");
  }
  return {};
}
Check check(const BackupNeed& m) {
  if (m.need.size() > kBackupBatchMax) return fail("too many needed items");
  for (std::size_t i = 0; i < m.need.size(); ++i) {
    // Demanding a strict rise also rules out duplicates: {0, 3, 255} passes, {3, 3} fails at i = 1
    // and {256} fails on range. The i > 0 test keeps the first entry from reading before the
    // vector's start.
    if (m.need[i] >= kBackupBatchMax || (i > 0 && m.need[i] <= m.need[i - 1]))
      return fail("need indices must ascend and be < 256");
  }
  if (m.reason)
    if (auto ok = ensure_max_len("reason", m.reason->size(), kBackupReasonMax); !ok) return ok;
  return {};
}
// BackupDone has no text or list to limit; this overload exists because decode_backup_as calls
// check for whatever type it decodes.
Check check(const BackupDone&) { return {}; }

cbor::Status read_fields(cbor::Decoder& d, BackupStart& m) {
  return cbor::read_map(d, {cbor::required("run_id", m.run_id), cbor::required("phone_id", m.phone_id),
                            cbor::required("phone_name", m.phone_name), cbor::required("items", m.items),
                            cbor::required("bytes", m.bytes), cbor::optional("last_ms", m.last_ms)});
}
cbor::Status read_fields(cbor::Decoder& d, BackupStartReply& m) {
  return cbor::read_map(
      d, {cbor::required("run_id", m.run_id), cbor::required("ok", m.ok), cbor::optional("reason", m.reason),
          cbor::required("items", m.items), cbor::required("bytes", m.bytes), cbor::optional("free", m.free),
          cbor::optional("last_ms", m.last_ms), cbor::optional("folder", m.folder),
          cbor::defaulted("sidecars", m.sidecars)});
}
// Entries are stored in the order they arrive and not sorted, so that check can still see and
// refuse a list out of order.
cbor::Status read_fields(cbor::Decoder& d, BackupNeed& m) {
  auto need = [&m](cbor::Decoder& e) {
    return cbor::read_array(e, [&m](cbor::Decoder& x) -> cbor::Status {
      auto v = x.read_uint();
      if (!v) return std::unexpected(v.error());
      m.need.push_back(*v);
      return {};
    });
  };
  return cbor::read_map(
      d, {cbor::required("run_id", m.run_id), cbor::required("batch", m.batch), cbor::required_with("need", need),
          cbor::required("have", m.have), cbor::optional("reason", m.reason)});
}
cbor::Status read_fields(cbor::Decoder& d, BackupDone& m) {
  return cbor::read_map(
      d, {cbor::required("run_id", m.run_id), cbor::required("sent", m.sent), cbor::required("failed", m.failed),
          cbor::required("complete", m.complete), cbor::optional("items", m.items), cbor::optional("bytes", m.bytes),
          cbor::optional("last_ms", m.last_ms)});
}

// T selects both the read_fields and the check overload, so a new message type needs one of each.
// Check runs on a fully decoded body, and its error is passed on just like a decoding error.
template <typename T>
FamilyDecode<BackupMsg> decode_backup_as(const Frame& f) {
  auto r = decode_family_body<T>(f, [](cbor::Decoder& d, T& m) { return read_fields(d, m); });
  if (!r) return malformed(std::move(r.error()));
  if (auto ok = check(*r); !ok) return malformed(std::move(ok.error()));
  return BackupMsg{std::move(*r)};
}

}  // namespace

// Applies no limits on item count, names or sizes; decode_backup_msg adds them with check, and a
// direct caller has to do the same if it needs them.
std::expected<BackupBatch, ProtocolError> decode_backup_batch(ByteView payload) {
  return wire::decode_cbor_body<BackupBatch>(payload, [](cbor::Decoder& d, BackupBatch& m) {
    auto items = [&m](cbor::Decoder& e) {
      return cbor::read_array(e, [&m](cbor::Decoder& x) -> cbor::Status {
        // A fresh item for each array element keeps an optional such as tz_min from carrying over
        // to the next item that omits it.
        HaveItem it;
        if (auto st = read_item(x, it); !st) return st;
        m.items.push_back(std::move(it));
        return {};
      });
    };
    return cbor::read_map(
        d, {cbor::required("run_id", m.run_id), cbor::required("batch", m.batch), cbor::required_with("items", items)});
  });
}

FamilyDecode<BackupMsg> decode_backup_msg(const Frame& frame, bool from_phone) {
  switch (frame.type) {
    case BACKUP_START:
      return from_phone ? decode_backup_as<BackupStart>(frame) : decode_backup_as<BackupStartReply>(frame);
    case BACKUP_BATCH: {
      // The direction is tested before the flags, so a batch frame from the wrong side is NotMine
      // even when its body is bad.
      if (!from_phone) return NotMine{};
      // decode_backup_batch receives just the payload, so the CBOR flag has to be tested here.
      if ((frame.flags & wire::kFlagCbor) == 0) return malformed(kMissingCborFlag);
      auto r = decode_backup_batch(frame.payload);
      if (!r) return malformed(std::move(r.error()));
      if (auto ok = check(*r); !ok) return malformed(std::move(ok.error()));
      return BackupMsg{std::move(*r)};
    }
    case BACKUP_NEED:
      if (from_phone) return NotMine{};
      return decode_backup_as<BackupNeed>(frame);
    case BACKUP_DONE:
      return decode_backup_as<BackupDone>(frame);
    default:
      return NotMine{};
  }
}

Frame encode_backup_event(const BackupStartReply& m) {
  cbor::Encoder e;
  // The entry count is written ahead of the entries, so it must match the keys below. Five are
  // unconditional: run_id, ok, items, bytes and sidecars. With just folder set the map has 6. A
  // new key needs a change here too.
  e.map(5 + (m.reason ? 1 : 0) + (m.free ? 1 : 0) + (m.last_ms ? 1 : 0) + (m.folder ? 1 : 0));
  e.key("run_id").uint(m.run_id);
  e.key("ok").boolean(m.ok);
  if (m.reason) e.key("reason").text(*m.reason);
  e.key("items").uint(m.items);
  e.key("bytes").uint(m.bytes);
  if (m.free) e.key("free").uint(*m.free);
  if (m.last_ms) e.key("last_ms").uint(*m.last_ms);
  if (m.folder) e.key("folder").text(*m.folder);
  e.key("sidecars").boolean(m.sidecars);
  return family_frame(BACKUP_START, e);
}

Frame encode_backup_need(const BackupNeed& m) {
  cbor::Encoder e;
  // need is written even when empty, as an array of length 0, because the decoder requires the
  // key; reason is the one optional entry.
  e.map(m.reason ? 5 : 4).key("run_id").uint(m.run_id);
  e.key("batch").uint(m.batch);
  e.key("need").array(m.need.size());
  for (std::uint64_t n : m.need) e.uint(n);
  e.key("have").uint(m.have);
  if (m.reason) e.key("reason").text(*m.reason);
  return family_frame(BACKUP_NEED, e);
}

Frame encode_backup_done(const BackupDone& m) {
  cbor::Encoder e;
  // Four fixed entries plus up to three optional ones, so between 4 and 7. The tests are for
  // presence, not value: an optional holding 0 is counted and written.
  e.map(4 + (m.items ? 1 : 0) + (m.bytes ? 1 : 0) + (m.last_ms ? 1 : 0)).key("run_id").uint(m.run_id);
  e.key("sent").uint(m.sent);
  e.key("failed").uint(m.failed);
  e.key("complete").boolean(m.complete);
  if (m.items) e.key("items").uint(*m.items);
  if (m.bytes) e.key("bytes").uint(*m.bytes);
  if (m.last_ms) e.key("last_ms").uint(*m.last_ms);
  return family_frame(BACKUP_DONE, e);
}

}  // namespace velkrin::families
