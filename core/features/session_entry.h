#pragma once
// Why a file the phone sent did not arrive, as the session recorded it: the
// receive worker shows the reason word for a captured or printed file.
#include <optional>
#include <string>

#include "core/session/session_handle.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::features {

struct SessionEntry {
  std::string reason;                 // a reason word, e.g. "no_space"
  std::optional<std::string> detail;  // absent when the failure had no detail text
  bool operator==(const SessionEntry&) const = default;
};

// A copy, taken under the table's lock, of the failure recorded for file_id on
// this session; nothing when none was recorded.
std::optional<SessionEntry> lookup_session_entry(const session::SessionHandle& session, const wire::FileId& file_id);

}  // namespace velkrin::features
