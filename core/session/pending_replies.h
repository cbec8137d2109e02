#pragma once
// Matching the phone's answers to the operations that wait for them.
//
// A sender registers the key of the answer it expects on a waiter channel,
// sends, and waits with a deadline; the session's reader thread delivers each
// answer frame under its key. Answers nobody waits for are dropped; they never
// fail the session.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/families/browse.h"
#include "core/families/clip.h"
#include "core/session/channel.h"
#include "core/stream/stream_control.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

using wire::ProtocolError;
using ReplyClock = std::chrono::steady_clock;

// Every wait for an answer from the phone lasts this long.
inline constexpr std::chrono::seconds kReplyTimeout{30};

// The keys. Two keys are equal when kind and value are equal.
struct PingId {
  std::uint64_t n = 0;
  bool operator==(const PingId&) const = default;
};
struct TextId {
  std::uint64_t id = 0;
  bool operator==(const TextId&) const = default;
};
struct ClipboardId {
  std::uint64_t id = 0;
  bool operator==(const ClipboardId&) const = default;
};
struct OfferFile {
  wire::FileId file_id{};
  bool operator==(const OfferFile&) const = default;
};
struct DoneFile {
  wire::FileId file_id{};
  bool operator==(const DoneFile&) const = default;
};
struct ClipRequest {
  std::uint64_t req_id = 0;
  bool operator==(const ClipRequest&) const = default;
};
struct BrowseRequest {
  std::uint64_t req_id = 0;
  bool operator==(const BrowseRequest&) const = default;
};
struct StreamRequest {
  std::uint64_t req_id = 0;
  bool operator==(const StreamRequest&) const = default;
};

using ReplyKey =
    std::variant<PingId, TextId, ClipboardId, OfferFile, DoneFile, ClipRequest, BrowseRequest, StreamRequest>;

struct ReplyKeyHash {
  std::size_t operator()(const ReplyKey& k) const noexcept;
};

// A plain acknowledgement (Pong, ClipboardAck, TextAck).
struct Ack {
  bool operator==(const Ack&) const = default;
};

// The family answers, as their decoders give them: a clipboard pull's data
// or refusal (under ClipRequest), a browse reply (BrowseRequest), a stream
// grant or refusal (StreamRequest). The PC sends none of these requests yet,
// so nothing registers those keys and such answers are dropped on delivery.
using ClipReply = families::ClipMsg;
using BrowseReply = families::BrowseMessage;
using StreamReply = stream::StreamReply;

// What a waiter receives when the answer is not an error.
using Reply = std::variant<wire::Accept, wire::Reject, wire::FileDone, Ack, ClipReply, BrowseReply, StreamReply>;

// One item of a waiter channel: an answer, or the error the session delivered.
using ReplyItem = std::expected<Reply, ProtocolError>;
using ReplyReceiver = Receiver<ReplyItem>;

// The session's table. Shared by the session handle and the reader thread;
// every operation takes the table's own lock for a few steps and never waits
// while holding it.
class PendingReplies {
 public:
  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // Registered keys (tests and diagnostics).
  std::size_t size() const;
  bool closed() const;

 private:
  friend std::expected<ReplyReceiver, ProtocolError> register_reply_waiter(PendingReplies&, std::span<const ReplyKey>);
  friend void remove_reply_waiters(PendingReplies&, std::span<const ReplyKey>);
  friend void deliver_reply(PendingReplies&, const ReplyKey&, ReplyItem);
  friend void fail_pending_replies(PendingReplies&, wire::ErrorCode, std::string_view);
  friend void close_pending_replies(PendingReplies&);

  mutable std::mutex mutex_;
  std::unordered_map<ReplyKey, Sender<ReplyItem>, ReplyKeyHash> waiters_;  // guarded by mutex_
  bool closed_ = false;                                                    // guarded by mutex_
};

// Registers keys on one new waiter channel and gives its receiving end, or
// Closed once the table is closed. A key registered already is taken over:
// the earlier waiter loses that sending end (and sees Closed if it was its last).
std::expected<ReplyReceiver, ProtocolError> register_reply_waiter(PendingReplies& table,
                                                                  std::span<const ReplyKey> keys);
// Removes the keys' registrations, whoever made them. Every waiter calls it on
// every way out.
void remove_reply_waiters(PendingReplies& table, std::span<const ReplyKey> keys);

// The next item of the channel; 501 "timeout waiting for peer" once the
// deadline has passed with nothing queued; Closed when the channel is
// disconnected.
std::expected<Reply, ProtocolError> wait_reply(ReplyReceiver& rx, ReplyClock::time_point deadline);

// Reader thread: hands item to the waiter under key; drops it when nobody
// waits. The registration stays, so later answers queue behind it.
void deliver_reply(PendingReplies& table, const ReplyKey& key, ReplyItem item);
// Reader thread, on the phone's Error frame: every registered waiter gets
// Remote {code, msg}; the registrations stay.
void fail_pending_replies(PendingReplies& table, wire::ErrorCode code, std::string_view msg);
// Reader thread, once at the end of the session: every waiter sees Closed and
// later registrations are refused.
void close_pending_replies(PendingReplies& table);

}  // namespace velkrin::session
