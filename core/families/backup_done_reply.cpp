/*
 * Sets all three optionals of a BackupDone, so encode_backup_done writes every entry.
 */
#include "core/families/backup_done_reply.h"

namespace velkrin::families {

Frame encode_backup_done_reply(const BackupDoneReply& r) {
  return encode_backup_done(BackupDone{r.run_id, r.sent, r.failed, r.complete, r.items, r.bytes, r.last_ms});
}

}  // namespace velkrin::families
