#pragma once
// The requests of the capture and print tools that wait for a file from a
// phone, keyed by the 16-byte file id the phone announced. The receive
// worker looks here before any other handling of a received or failed file.
//
// Threads: any; one lock guards the table and is held only for the table
// operation itself (never while a file is moved or a listener runs).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/families/print.h"

namespace velkrin::host::tools {

using FileId = std::array<std::uint8_t, 16>;

// Sends one print record to the phone on its session; the error text when
// that failed.
using PrintSender = std::function<std::expected<void, std::string>(const families::PrintMsg&)>;

// A capture waits for the photo or scan it asked for.
struct WaitingCapture {
  std::uint64_t capture_id = 0;
};

// A print job waits for its document; the sender reaches the phone's session.
struct WaitingPrint {
  families::PrintJob job;
  std::string peer_id;
  PrintSender send;
  // The connection rank of the session the job came on; its document comes
  // on that session or not at all.
  std::uint64_t session_rank = 0;
  // The job was refused before its document came (printing off): the
  // document is still taken, to be deleted rather than left in the inbox.
  bool refused = false;
};

struct WaitingRequest {
  std::string peer_id;  // the phone that announced the file; only its file is taken
  std::variant<WaitingCapture, WaitingPrint> request;
};

class WaitingRequests {
 public:
  // Registers (or replaces) the request waiting for file_id.
  void add(const FileId& file_id, WaitingRequest request);

  // Whether a request waits for file_id announced by peer_id. A file with
  // that id from another phone is not one the tools wait for.
  bool is_waiting_tool_file(std::string_view peer_id, const FileId& file_id) const;

  // Removes and returns the request waiting for peer_id's file_id; nothing
  // when it has gone meanwhile (or belongs to another phone).
  std::optional<WaitingRequest> take_tool_request(std::string_view peer_id, const FileId& file_id);

  // Drops what a capture that has left the records still waits for.
  void drop_capture(std::uint64_t capture_id);
  // Drops what a print job of peer_id that has ended still waits for.
  void drop_print(std::string_view peer_id, std::uint64_t job_id);

  // Removes and returns the print jobs of peer_id that came on the session
  // of this rank and still wait for their document.
  std::vector<WaitingPrint> take_prints_of_session(std::string_view peer_id, std::uint64_t session_rank);
  // How many print jobs of that session wait for their documents.
  std::size_t prints_of_session(std::string_view peer_id, std::uint64_t session_rank) const;

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<FileId, WaitingRequest> table_;  // guarded by mutex_
};

}  // namespace velkrin::host::tools
