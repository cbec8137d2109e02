// The extension-family codecs as a filter for the test phone: every input line
// is one received frame, every output line what our decoder made of it.
//
//   in:  TYPE FLAGS PAYLOAD [phone|pc]     (hex; "-" for an empty payload;
//                                           the sender's role, for the photo-
//                                           backup family; phone when absent)
//   out: MSG TYPE FLAGS PAYLOAD            the message encoded again by our encoder
//        NOTMINE                           the family's decoder does not accept the type
//        MALFORMED CODE TEXT               the refusal
//        ROUTE NAME                        for "route TYPE": the family that owns it
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/encoding/encoding.h"
#include "core/families/backup.h"
#include "core/families/browse.h"
#include "core/families/capture.h"
#include "core/families/clip.h"
#include "core/families/edit.h"
#include "core/families/family.h"
#include "core/families/open.h"
#include "core/families/print.h"
#include "core/families/remote.h"
#include "core/families/update.h"

namespace {

using namespace velkrin;
using namespace velkrin::families;

template <typename M, typename Encode>
std::string report(const FamilyDecode<M>& r, Encode&& encode) {
  switch (r.outcome()) {
    case FamilyDecode<M>::Outcome::NotMine:
      return "NOTMINE";
    case FamilyDecode<M>::Outcome::Malformed:
      return "MALFORMED " + std::to_string(r.error().numeric_code()) + " " + std::string(r.error().message());
    case FamilyDecode<M>::Outcome::Message:
      break;
  }
  const Frame f = encode(r.message());
  char head[16];
  std::snprintf(head, sizeof head, "MSG %02x %02x ", f.type, f.flags);
  return head + (f.payload.empty() ? std::string("-") : encoding::hex_encode(f.payload));
}

// The records only a phone writes have no encoder in the program; they are
// reported in the phone's key order, an unrecognised item kind as null.
Frame report_backup_start(const BackupStart& m) {
  cbor::Encoder e;
  e.map(m.last_ms ? 6 : 5).key("run_id").uint(m.run_id);
  e.key("phone_id").text(m.phone_id);
  e.key("phone_name").text(m.phone_name);
  e.key("items").uint(m.items);
  e.key("bytes").uint(m.bytes);
  if (m.last_ms) e.key("last_ms").uint(*m.last_ms);
  return Frame{e.take(), BACKUP_START, wire::kFlagCbor};
}

Frame report_backup_batch(const BackupBatch& m) {
  cbor::Encoder e;
  e.map(3).key("run_id").uint(m.run_id);
  e.key("batch").uint(m.batch);
  e.key("items").array(m.items.size());
  for (const HaveItem& it : m.items) {
    e.map(6 + (it.modified_ms ? 1 : 0) + (it.tz_min ? 1 : 0));
    e.key("fp").bytes(it.fp);
    e.key("file_id").bytes(it.file_id);
    e.key("name").text(it.name);
    e.key("size").uint(it.size);
    e.key("kind");
    if (it.kind == BackupItemKind::Unrecognised)
      e.null();
    else
      e.text(word_of(it.kind));
    e.key("created_ms").int64(it.created_ms);
    if (it.modified_ms) e.key("modified_ms").int64(*it.modified_ms);
    if (it.tz_min) e.key("tz_min").int64(*it.tz_min);
  }
  return Frame{e.take(), BACKUP_BATCH, wire::kFlagCbor};
}

Frame encode_backup(const BackupMsg& m) {
  if (const auto* r = std::get_if<BackupStartReply>(&m)) return encode_backup_event(*r);
  if (const auto* n = std::get_if<BackupNeed>(&m)) return encode_backup_need(*n);
  if (const auto* d = std::get_if<BackupDone>(&m)) return encode_backup_done(*d);
  if (const auto* s = std::get_if<BackupStart>(&m)) return report_backup_start(*s);
  return report_backup_batch(std::get<BackupBatch>(m));
}

Frame encode_clip(const ClipMsg& m) {
  if (const auto* d = std::get_if<ClipData>(&m)) return encode_clip_message(*d);
  if (const auto* e = std::get_if<ClipError>(&m)) return encode_clip_reply(e->req_id, e->code);
  cbor::Encoder e;
  e.map(1).key("req_id").uint(std::get<ClipPull>(m).req_id);
  return Frame{e.take(), CLIP_PULL, wire::kFlagCbor};
}

std::string decode_line(const Frame& f, ExtensionFamily family, bool from_phone) {
  switch (family) {
    case ExtensionFamily::Remote:
      return report(decode_remote_msg(f), encode_remote_reply);
    case ExtensionFamily::Update:
      return report(decode_update_message(f), encode_update_message);
    case ExtensionFamily::Print:
      return report(decode_print_msg(f), encode_print_message);
    case ExtensionFamily::Capture:
      return report(decode_capture_msg(f), encode_capture_message);
    case ExtensionFamily::Open:
      return report(decode_open_message(f), encode_open_message);
    case ExtensionFamily::Clip:
      return report(decode_clip_msg(f), encode_clip);
    case ExtensionFamily::Edit:
      return report(decode_edit_msg(f), encode_edit_message);
    case ExtensionFamily::Backup:
      return report(decode_backup_msg(f, from_phone), encode_backup);
    case ExtensionFamily::Browse:
      return report(decode_browse_request(f), encode_browse_reply);
    default:
      return "NOFAMILY " + std::string(family_name(family));
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string type_hex, flags_hex, payload_hex, role;
    in >> type_hex >> flags_hex;
    if (type_hex == "route") {
      const auto type = static_cast<std::uint8_t>(std::stoul(flags_hex, nullptr, 16));
      std::cout << "ROUTE " << family_name(route_extension(type)) << (is_claimed(type) ? "" : " unclaimed")
                << std::endl;
      continue;
    }
    in >> payload_hex >> role;
    Frame f;
    f.type = static_cast<std::uint8_t>(std::stoul(type_hex, nullptr, 16));
    f.flags = static_cast<std::uint8_t>(std::stoul(flags_hex, nullptr, 16));
    if (payload_hex != "-") {
      auto p = encoding::hex_decode(payload_hex);
      if (!p) {
        std::cout << "BADINPUT" << std::endl;
        continue;
      }
      f.payload = std::move(*p);
    }
    std::cout << decode_line(f, route_extension(f.type), role != "pc") << std::endl;
  }
  return 0;
}
