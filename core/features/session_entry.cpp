#include "core/features/session_entry.h"

namespace velkrin::features {

std::optional<SessionEntry> lookup_session_entry(const session::SessionHandle& session, const wire::FileId& file_id) {
  // FileOutcomes::lookup copies under its own lock; nothing here holds a
  // reference into the table once the lock is released.
  auto outcome = session.file_outcomes.lookup(file_id);
  if (!outcome) return std::nullopt;
  SessionEntry entry{std::move(outcome->reason), std::nullopt};
  if (!outcome->detail.empty()) entry.detail = std::move(outcome->detail);
  return entry;
}

}  // namespace velkrin::features
