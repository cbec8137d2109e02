#pragma once
// What became of a received file, as the phone is told (FileResult) and as the
// host may look it up later (FileOutcomes, one table per session).
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"
#include "core/text/utf8.h"

namespace velkrin::transfer {

inline constexpr std::size_t kDetailMax = 256;       // bytes of a detail sent to the phone
inline constexpr std::size_t kFileOutcomesMax = 1024;

// The longest prefix of at most max bytes that ends on a UTF-8 boundary.
using text::cut_utf8;

// Code of the error; reason and detail only when the error names a reason word.
wire::FileResult file_result_from_error(const wire::FileId& id, const wire::ProtocolError& error);

struct FileOutcome {
  std::string reason;
  std::string detail;  // not cut
  bool operator==(const FileOutcome&) const = default;
};

// Thread-safe; the reader and finishing threads record, the host's worker looks up.
class FileOutcomes {
 public:
  // Only errors with a reason word are kept; the oldest first-inserted id is
  // dropped beyond 1024 entries.
  void record(const wire::FileId& id, const wire::ProtocolError& error);
  std::optional<FileOutcome> lookup(const wire::FileId& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<wire::FileId, FileOutcome> map_;  // guarded by mutex_
  std::deque<wire::FileId> order_;           // guarded by mutex_
};

}  // namespace velkrin::transfer
