#pragma once
// The PC's answer to a phone's Done: unlike the phone's own Done, it always
// carries the marker's totals and the PC's clock, so its type has no optional
// fields and the frame always has seven entries.
#include <cstdint>

#include "core/families/backup.h"

namespace velkrin::families {

struct BackupDoneReply {
  std::uint64_t run_id = 0;
  std::uint64_t sent = 0;    // files placed since the Start or the previous Done
  std::uint64_t failed = 0;  // the phone's count, echoed
  bool complete = false;     // the phone's flag, echoed
  std::uint64_t items = 0;   // entries in the marker after this run
  std::uint64_t bytes = 0;   // sum of their sizes
  std::uint64_t last_ms = 0; // the PC's Unix ms when it handled the Done
  bool operator==(const BackupDoneReply&) const = default;
};

// BACKUP_DONE, flags 0x01: run_id, sent, failed, complete, items, bytes, last_ms.
Frame encode_backup_done_reply(const BackupDoneReply& reply);

}  // namespace velkrin::families
