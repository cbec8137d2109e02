#pragma once
// Sending one local file to the phone: Offer, the phone's Accept or Reject,
// the resume check, Data and ChunkHash frames in 4 MiB chunks, FileEnd and
// the phone's FileDone. The steps (open_file_source, check_resume, send_step)
// are shared with the batch sender.
//
// Data, ChunkHash and FileEnd go through the low-priority send path, so
// every other frame of the session (Pong, acknowledgements, pushes) is
// written between two Data frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/bytes.h"
#include "core/crypto/blake3.h"
#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

inline constexpr std::size_t kSendBufferSize = 262144;   // one read buffer per transfer
inline constexpr std::size_t kResumeBufferSize = 1048576;  // re-reading a resumed prefix
inline constexpr std::uint64_t kSliceMin = 4096;
inline constexpr std::uint64_t kSliceMax = 262144;

inline constexpr std::string_view kChangedWhileSending =
    "the file changed while it was being sent; nothing was delivered, send it again";

// A byte stream read until its end: fills some of buf and gives the count, 0
// at the end, or the error (errc::interrupted is retried by the reader).
using ByteReader = std::function<std::expected<std::size_t, std::error_code>(MutableByteView buf)>;

// The send context of one transfer.
struct SendContext {
  SessionWriter& writer;
  std::uint64_t bytes_sent = 0;  // Data bytes of this transfer, not counting a resumed prefix
};

enum class StepResult { more, finished };

// The sending state of one file, owned by the one operation that sends it.
// Dropping it closes the file.
class FileSender {
 public:
  FileSender(FileSender&&) noexcept;
  FileSender& operator=(FileSender&&) noexcept;
  ~FileSender();

  // A stream source (the batch sender's): no snapshot, no resume.
  static FileSender over_stream(wire::FileMeta meta, ByteReader reader);

  const wire::FileMeta& meta() const;
  std::uint64_t offset() const;
  bool started() const;
  bool finished() const;
  // The whole-file hash, once FileEnd has been sent.
  std::optional<wire::Hash32> final_hash() const;
  std::uint64_t slice_size() const;
  // Clamped to 4096..262144.
  void set_slice_size(std::uint64_t n);

  struct State;

 private:
  explicit FileSender(std::unique_ptr<State> s);
  friend std::expected<FileSender, wire::ProtocolError> open_file_source(const std::filesystem::path&, wire::FileMeta);
  friend std::expected<void, wire::ProtocolError> check_resume(FileSender&, const wire::Accept&);
  friend std::expected<StepResult, wire::ProtocolError> send_step(FileSender&, SendContext&);
  std::unique_ptr<State> s_;
};

// Opens the file for reading and notes its size and last-write time (no note
// when they cannot be read). Io with the system's error when it cannot be
// opened. Any thread.
std::expected<FileSender, wire::ProtocolError> open_file_source(const std::filesystem::path& path,
                                                                wire::FileMeta meta);

// Prepares the sender to stream from the Accept's offset: 308 "accept for
// another file", 309 "resume offset", 309 "a stream cannot resume", a read
// error of the prefix (307), or 304 "receiver's last chunk differs from ours"
// when the phone's last chunk is not ours.
std::expected<void, wire::ProtocolError> check_resume(FileSender& sender, const wire::Accept& accept);

// One step of the stream: a Data frame (and a ChunkHash when a chunk ends),
// or at the end the FileEnd. A read failure is 307 with its reason word; a
// file that shrank or was rewritten meanwhile is 307 source_unreadable before
// FileEnd; a write failure is the send path's error. The sender must have
// been started by check_resume.
std::expected<StepResult, wire::ProtocolError> send_step(FileSender& sender, SendContext& ctx);

// The phone's reason word and detail, when the reason is a valid word (1..64
// bytes of a-z, 0-9, _); the detail cut to 256 bytes.
struct ReasonDetail {
  std::string reason;
  std::string detail;
  bool operator==(const ReasonDetail&) const = default;
};
std::optional<ReasonDetail> peer_reason_detail(const std::optional<std::string>& reason,
                                               const std::optional<std::string>& detail);
// Remote {code, "<reason>: <detail>"}, or Remote {code, fixed} without a pair.
wire::ProtocolError remote_error_from_reply(wire::ErrorCode code, const std::optional<ReasonDetail>& pair,
                                            std::string_view fixed);

// The session's current-send record: (total, resumed from, bytes sent).
void set_send_state(SessionHandle& session, std::uint64_t total, std::uint64_t resumed_from, std::uint64_t sent);
std::array<std::uint64_t, 3> send_state_of(SessionHandle& session);

struct SendReport {
  wire::Hash32 blake3{};
  std::uint64_t size = 0;
  std::uint64_t resumed_from = 0;
  std::uint64_t bytes_sent = 0;
  SessionClock::duration accept_wait{};
  SessionClock::duration transfer_time{};
};

// Sends the file at path as meta describes it (its FileMeta from
// file_meta_for) and returns once the phone has confirmed it with FileDone
// code 0. Errors: Closed, Io (open or write), 501 "timeout waiting for peer"
// (the session's reply time-out), Remote for the phone's refusal, stop or
// failed check ("rejected", "receiver stopped the file", "receiver rejected
// file" when it gave no reason word), the resume check's errors, 307 for a
// read failure or a changed file (then a Cancel went out). Blocks the calling
// thread for the whole transfer; never the session's reader thread.
//
// stop, when given, is the user's way to end the send early: once it is set,
// the send ends with stopped_send_error() at its next step (the phone hears
// Cancel 305). Whoever sets it also hands that error to the file's reply
// waiters (OfferFile, DoneFile) to wake a send that waits for the phone.
std::expected<SendReport, wire::ProtocolError> send_file(SessionHandle& session, const std::filesystem::path& path,
                                                         wire::FileMeta meta,
                                                         const std::atomic<bool>* stop = nullptr);

// The error of a send stopped on this PC (305).
wire::ProtocolError stopped_send_error();
bool is_stopped_send(const wire::ProtocolError& error);

// The clipboard reply's image file: file_id_for's description with the blob
// id as file id, the display name and the mime, sent with send_file. The
// session's clip_file_sender slot holds it unless the host puts another there.
std::expected<void, wire::ProtocolError> send_clip_file(const std::shared_ptr<SessionHandle>& session,
                                                        const std::filesystem::path& path, const ClipFileMeta& meta);

// file_id_for as the FileMeta of an Offer (no mime).
std::expected<wire::FileMeta, wire::ProtocolError> file_meta_for(const std::filesystem::path& path);

// BLAKE3 of the whole file, read in 8192-byte blocks; Io on failure.
std::expected<wire::Hash32, wire::ProtocolError> blake3_file(const std::filesystem::path& path);

}  // namespace velkrin::session
