#pragma once
// Photo backup (frames 0xC0-0xC3): the phone opens a run, lists its items in
// batches, the PC answers which items it needs, and both close the run with
// their counts. One type byte carries different messages in the two
// directions, so the decoder is told whether the frame comes from a phone.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t BACKUP_START = 0xC0;  // BackupStart from a phone, BackupStartReply otherwise
inline constexpr std::uint8_t BACKUP_BATCH = 0xC1;  // only from a phone
inline constexpr std::uint8_t BACKUP_NEED = 0xC2;   // never from a phone
inline constexpr std::uint8_t BACKUP_DONE = 0xC3;   // both

inline constexpr std::size_t kBackupPhoneIdMax = 64;
inline constexpr std::size_t kBackupPhoneNameMax = 63;
inline constexpr std::size_t kBackupReasonMax = 255;
inline constexpr std::size_t kBackupFolderMax = 1024;
inline constexpr std::size_t kBackupBatchMax = 256;  // items of a batch, entries of a need list
inline constexpr std::size_t kBackupItemNameMax = 255;
inline constexpr std::uint64_t kBackupItemSizeMax = 0x7FFFFFFFFFFFFFFF;  // 2^63 - 1

// Unrecognised is every other word; it has no word of its own and is never written.
enum class BackupItemKind : std::uint8_t { Photo, Video, LiveVideo, Edited, EditedVideo, Raw, Sidecar, Unrecognised };
inline constexpr std::array<std::string_view, 7> kBackupItemKindWords = {
    "photo", "video", "live_video", "edited", "edited_video", "raw", "sidecar"};

struct BackupStart {
  std::uint64_t run_id = 0;
  std::string phone_id;    // 1 to 64 bytes
  std::string phone_name;  // at most 63 bytes
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> last_ms;
  bool operator==(const BackupStart&) const = default;
};
struct BackupStartReply {
  std::uint64_t run_id = 0;
  bool ok = false;
  std::optional<std::string> reason;  // at most 255 bytes
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> free;
  std::optional<std::uint64_t> last_ms;
  std::optional<std::string> folder;  // at most 1024 bytes
  bool sidecars = false;
  bool operator==(const BackupStartReply&) const = default;
};
struct HaveItem {
  Digest fp{};
  FileId file_id{};
  std::string name;  // 1 to 255 bytes, no NUL
  std::uint64_t size = 0;
  BackupItemKind kind = BackupItemKind::Unrecognised;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int32_t> tz_min;
  bool operator==(const HaveItem&) const = default;
};
struct BackupBatch {
  std::uint64_t run_id = 0;
  std::uint32_t batch = 0;
  std::vector<HaveItem> items;  // at most 256
  bool operator==(const BackupBatch&) const = default;
};
struct BackupNeed {
  std::uint64_t run_id = 0;
  std::uint32_t batch = 0;
  std::vector<std::uint64_t> need;  // strictly ascending positions below 256
  std::uint64_t have = 0;
  std::optional<std::string> reason;
  bool operator==(const BackupNeed&) const = default;
};
struct BackupDone {
  std::uint64_t run_id = 0;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  bool complete = false;
  std::optional<std::uint64_t> items;  // the PC always sets these three
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> last_ms;
  bool operator==(const BackupDone&) const = default;
};

using BackupMsg = std::variant<BackupStart, BackupStartReply, BackupBatch, BackupNeed, BackupDone>;

// NotMine outside 0xC0-0xC3, for 0xC1 when from_phone is false and for 0xC2
// when it is true. Then "missing CBOR flag", "cbor: ...", and in order:
// BackupStart "empty phone_id", "phone_id too long", "phone_name too long";
// BackupStartReply "reason too long", "folder too long"; BackupBatch "too many
// backup items", then per item "bad backup item name", "backup item size";
// BackupNeed "too many needed items", "need indices must ascend and be < 256",
// "reason too long". Stateless.
FamilyDecode<BackupMsg> decode_backup_msg(const Frame& frame, bool from_phone);

// The body of a BackupBatch, without its checks: 101 "cbor: ..." on failure.
std::expected<BackupBatch, ProtocolError> decode_backup_batch(ByteView payload);

// 101 "<key> too long" when len is above max.
std::expected<void, ProtocolError> ensure_max_len(std::string_view key, std::size_t len, std::size_t max);

// The PC's frames, flags 0x01, keys in table order, absent optionals left out.
// BackupStartReply (0xC0): run_id, ok, reason?, items, bytes, free?, last_ms?,
// folder?, sidecars. BackupNeed (0xC2): run_id, batch, need, have, reason?.
// BackupDone (0xC3): run_id, sent, failed, complete, items?, bytes?, last_ms?.
Frame encode_backup_event(const BackupStartReply& reply);
Frame encode_backup_need(const BackupNeed& need);
Frame encode_backup_done(const BackupDone& done);

std::string_view word_of(BackupItemKind v);  // "" for Unrecognised
cbor::Status read_value(cbor::Decoder& d, BackupItemKind& out);

}  // namespace velkrin::families
