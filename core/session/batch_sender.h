#pragma once
// Sending many local files and byte streams to the phone in one call: every
// item is checked first (source, destination name, duplicates), the valid
// ones are offered in as few Offers as the phone allows, streamed one after
// another, and several streamed files may wait for the phone's FileDone at
// once within a window. One outcome per item; only a failure of the session
// itself ends the whole call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/session/file_sender.h"
#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

inline constexpr std::size_t kOfferFilesWithBatch = 10000;
inline constexpr std::size_t kOfferFilesWithoutBatch = 256;
// The window the host's callers pass.
inline constexpr std::uint64_t kDefaultFilesInFlight = 256;
inline constexpr std::uint64_t kDefaultBytesInFlight = 67108864;

// A byte stream to send, read until its end; its size when known up front.
struct StreamSource {
  ByteReader reader;
  std::optional<std::uint64_t> size;
};
using BatchSource = std::variant<std::filesystem::path, StreamSource>;

struct BatchItem {
  BatchSource source;
  std::string name;  // destination: a relative path with "/" between folders
  std::optional<std::string> mime;
};

struct BatchOptions {
  std::uint64_t max_files_in_flight = kDefaultFilesInFlight;  // 0 counts as 1
  std::uint64_t max_bytes_in_flight = kDefaultBytesInFlight;
};

// What became of one item.
struct FileOutcome {
  std::string name;                       // the destination name offered
  std::optional<ReasonDetail> failure;    // none for a delivered file (or no valid reason from the phone)
  std::uint64_t index = 0;                // position in the input
  wire::FileId file_id{};                 // all zero when never offered
  std::uint64_t size = 0;                 // offered size; bytes sent for a stream of unknown size
  std::uint64_t resumed_from = 0;
  std::uint64_t bytes_sent = 0;
  wire::ErrorCode code = wire::ErrorCode::Ok;  // Ok once the phone confirmed it
  std::optional<wire::Hash32> blake3;     // present when streamed to its end
  bool operator==(const FileOutcome&) const = default;
};

struct BatchReport {
  std::vector<FileOutcome> outcomes;  // one per item, by index
  SessionClock::duration accept_wait{};
  SessionClock::duration elapsed{};
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t offers = 0;
};

// Sends the items and gives their outcomes. The call fails as a whole only
// with Closed, a failed write (Io), the phone's Error frame (Remote), or 501
// "timeout waiting for peer" when the phone stays silent for the session's
// reply time-out; no outcome is given then. Blocks the calling thread; never
// the session's reader thread.
std::expected<BatchReport, wire::ProtocolError> send_files(SessionHandle& session, std::vector<BatchItem> items,
                                                           BatchOptions options);

// The destination name for a phone with or without batch support.
std::string destination_name(std::string_view given, bool batch_peer);

}  // namespace velkrin::session
