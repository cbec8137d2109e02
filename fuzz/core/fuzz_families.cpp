// An extension-family frame of the input's choosing (its first byte picks the
// type, the second the flags, the rest is the payload) through every family
// decoder. A message that
// decodes must encode to a frame that decodes and encodes to the same bytes
// (catch-all values are written as a listed word, so compare frames). The page-
// range parser, the print-text rules, the link check and the token test get
// the payload as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/families/backup.h"
#include "core/families/browse.h"
#include "core/families/capture.h"
#include "core/families/clip.h"
#include "core/families/edit.h"
#include "core/families/family.h"
#include "core/families/open.h"
#include "core/families/print.h"
#include "core/families/print_options.h"
#include "core/families/remote.h"
#include "core/families/update.h"

using namespace velkrin;
using namespace velkrin::families;

namespace {

template <typename M, typename Decode, typename Encode>
void round_trip(const Frame& f, Decode&& decode, Encode&& encode) {
  auto r = decode(f);
  if (!r.is_message()) return;
  const Frame written = encode(r.message());
  auto again = decode(written);
  if (!again.is_message() || !(encode(again.message()) == written)) std::abort();
}

// The PC writes only the answers of these two families.
FamilyDecode<BackupMsg> decode_backup_reply(const Frame& f) { return decode_backup_msg(f, false); }
Frame encode_backup_reply(const BackupMsg& m) {
  if (const auto* r = std::get_if<BackupStartReply>(&m)) return encode_backup_event(*r);
  if (const auto* n = std::get_if<BackupNeed>(&m)) return encode_backup_need(*n);
  return encode_backup_done(std::get<BackupDone>(m));
}
Frame encode_clip_answer(const ClipMsg& m) {
  if (const auto* d = std::get_if<ClipData>(&m)) return encode_clip_message(*d);
  if (const auto* e = std::get_if<ClipError>(&m)) return encode_clip_reply(e->req_id, e->code);
  return encode_clip_reply(std::get<ClipPull>(m).req_id, ClipCode::Unknown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Frame f{Bytes(data + 2, data + size), static_cast<std::uint8_t>(0x80 | data[0]), data[1]};
  (void)route_extension(f.type);
  round_trip<RemoteMsg>(f, decode_remote_msg, encode_remote_reply);
  round_trip<UpdateMsg>(f, decode_update_message, encode_update_message);
  round_trip<PrintMsg>(f, decode_print_msg, encode_print_message);
  round_trip<CaptureMsg>(f, decode_capture_msg, encode_capture_message);
  round_trip<OpenMsg>(f, decode_open_message, encode_open_message);
  round_trip<EditMsg>(f, decode_edit_msg, encode_edit_message);
  round_trip<BrowseMessage>(f, decode_browse_request, encode_browse_reply);
  round_trip<BackupMsg>(f, decode_backup_reply, encode_backup_reply);
  (void)decode_backup_msg(f, true);
  if (f.type != CLIP_PULL) round_trip<ClipMsg>(f, decode_clip_msg, encode_clip_answer);

  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto ranges = parse_page_ranges(text)) {
    // Sorted, not touching, each first <= last.
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const PageRange& r = (*ranges)[i];
      if (r.first < 1 || r.first > r.last) std::abort();
      if (i > 0 && (*ranges)[i - 1].last >= r.first - 1) std::abort();
    }
  }
  (void)check_print_text(text, "printer");
  if (!check_open_url(text)) {
    // Only http and https links with something after the "//" pass.
    const std::string head = text.substr(0, 8);
    std::string lower;
    for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) std::abort();
  }
  (void)has_non_token_char(text);
  std::string cut = text;
  truncate_to_256(cut);
  if (cut.size() > 256 || text.compare(0, cut.size(), cut) != 0) std::abort();
  return 0;
}
