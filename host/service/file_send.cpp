/*
 * Sends one PC file to the connected phones in turn and lets another thread stop it.
 * send_file_to_phones checks the file once, publishes its name and a stop flag in the host's
 * tables under the hex of the file id, then has send_to_each_phone run file_send_task for a phone
 * at a time. cancel_file_send finds the flag by that same text, sets it, and ends waits for a
 * phone's reply with the stopped error. The published entries go when send_file_to_phones returns.
 */
#include "host/service/file_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/encoding/encoding.h"
#include "core/identity/file_id.h"
#include "core/log/log.h"
#include "core/session/file_sender.h"
#include "core/session/pending_replies.h"
#include "core/wire/inbox_name.h"
#include "host/service/host.h"
#include "host/service/peers.h"
#include "platform/file.h"

namespace velkrin::host {

namespace {

using session::SessionClock;

// The attached SendFailure is what marks the error as final; errors built without one leave the
// item for a later attempt. The text must be put together first, because detail is moved away in
// the next statement.
SendError refusal(std::string_view reason, std::string detail) {
  std::string text = std::string(reason) + ": " + detail;
  return SendError{std::move(text), SendFailure{"", std::move(detail), std::string(reason), true}};
}

// not_a_directory counts too: it is the answer when a parent in the path is a plain file, as in
// "a.txt/b.txt".
bool is_absent(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The file's description, or why it cannot be had: a refusal when no later
// attempt can change the answer.
std::expected<identity::LocalFileMeta, SendError> describe(const std::filesystem::path& path) {
  // A path ending in a separator, such as "folder/", has no file name either and ends here.
  if (path.empty() || !path.has_filename()) return std::unexpected(refusal("bad_name", "the path names no file"));
  // Links are followed, so a link to a regular file passes the kind check below.
  const auto info = platform::real_file_system().info(path, platform::Links::follow);
  if (!info) {
    if (is_absent(info.error())) return std::unexpected(refusal("source_unreadable", "the file is not there"));
    return std::unexpected(SendError{wire::ProtocolError::io(info.error()).display(), std::nullopt});
  }
  if (info->kind != platform::EntryKind::file) {
    return std::unexpected(refusal("source_unreadable", "not a file"));
  }
  auto meta = identity::file_id_for(path);
  if (meta) return std::move(*meta);
  const wire::ProtocolError& e = meta.error();
  if (e.is_protocol()) return std::unexpected(refusal("bad_name", "the file's name is not valid text"));
  // The file can vanish between the info call and this read; it then gets the same refusal as one
  // missing from the start.
  if (e.is_io() && is_absent(std::get<wire::IoErr>(e.variant()).ec)) {
    return std::unexpected(refusal("source_unreadable", "the file is not there"));
  }
  return std::unexpected(SendError{e.display(), std::nullopt});
}

// Removes the published name and the send's stop however the send ends.
class PublishedName {
 public:
  // The key must be the lower part of one running send only: removal goes by key, so a second send
  // of the same file would replace these entries and lose them when the first one ends.
  PublishedName(SessionTables& tables, std::string key, const std::string& name,
                std::shared_ptr<std::atomic<bool>> stop)
      : tables_(tables), key_(std::move(key)) {
    std::lock_guard lock(tables_.outgoing_mutex);
    tables_.outgoing_stops[key_] = std::move(stop);
    tables_.outgoing_names.insert_or_assign(key_, name);
  }
  PublishedName(const PublishedName&) = delete;
  PublishedName& operator=(const PublishedName&) = delete;
  ~PublishedName() {
    std::lock_guard lock(tables_.outgoing_mutex);
    tables_.outgoing_names.erase(key_);
    tables_.outgoing_stops.erase(key_);
  }

 private:
  SessionTables& tables_;
  const std::string key_;
};

}  // namespace

std::expected<SessionClock::duration, wire::ProtocolError> file_send_task(const FilePayload& payload,
                                                                          session::SessionHandle& session) {
  const auto start = SessionClock::now();
  session::set_send_state(session, 0, 0, 0);
  auto meta = session::file_meta_for(payload.path);
  if (!meta) return std::unexpected(meta.error());
  if (auto named = wire::check_inbox_name(meta->name); !named) {
    return std::unexpected(wire::error_new(
        named.error().code(), "bad_name: " + named.error().detail() + " (refused locally, nothing sent)"));
  }
  // Checked at each phone's turn, so a stop set while an earlier phone was served ends this task
  // before the file is offered.
  if (payload.stop && payload.stop->load(std::memory_order_acquire)) {
    return std::unexpected(session::stopped_send_error());
  }
  auto sent = session::send_file(session, payload.path, *meta, payload.stop.get());
  const auto elapsed = SessionClock::now() - start;
  if (!sent) return std::unexpected(sent.error());

  // The time before the data is what the transfer did not use: 900 ms in all with 700 ms of
  // transfer logs 200. The test keeps it from going negative.
  const auto before_data = elapsed > sent->transfer_time ? elapsed - sent->transfer_time : SessionClock::duration{};
  log::info("offer_to_accept", {{"ms", whole_ms(sent->accept_wait)}});
  log::info("transfer first_data", {{"dir", "out"}, {"ms", whole_ms(before_data)}, {"src", "call_to_accept"}});
  const std::string mbps = transfer_mbps(sent->size, sent->resumed_from, sent->transfer_time);
  log::info("file sent", {{"bytes", sent->size},
                          {"resumed_from", sent->resumed_from},
                          {"ms", whole_ms(sent->transfer_time)},
                          {"mbps", mbps}});
  // Four bytes of the hash, eight hex digits, are enough to match log lines.
  const std::string blake3 = encoding::hex_encode(ByteView(sent->blake3.data(), 4));
  log::info("file verified", {{"dir", "out"}, {"blake3", blake3}});
  return elapsed;
}

SendOutcome send_file_to_phones(const std::shared_ptr<Host>& host, const std::filesystem::path& path) {
  auto meta = describe(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Must exist before the first phone is served, so that a cancel can find the flag, and stays
  // until the blocking send below has returned.
  const PublishedName published(host->tables, encoding::hex_encode(ByteView(meta->file_id)), meta->name, stop);
  auto payload = std::make_shared<const FilePayload>(FilePayload{path, host, stop});
  return send_to_each_phone(*host, [payload](session::SessionHandle& session) {
    return file_send_task(*payload, session);
  });
}

bool cancel_file_send(Host& host, std::string_view file_id_text) {
  // The copy keeps the flag alive if the send ends and erases its entry meanwhile, and lets the
  // lock go before the sessions are visited.
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard lock(host.tables.outgoing_mutex);
    const auto it = host.tables.outgoing_stops.find(file_id_text);
    if (it == host.tables.outgoing_stops.end()) return false;
    stop = it->second;
  }
  // Set before the replies below: they wake the current phone's task, and the next phone's task
  // must already see the stop. The release pairs with the acquire in file_send_task.
  stop->store(true, std::memory_order_release);
  // A send that waits for the phone's answer learns it now rather than at
  // its time-out; one that streams sees the stop at its next step.
  const auto bytes = encoding::hex_decode(file_id_text);
  // The size check keeps the copy within the id; text that does not decode to a full id skips the
  // early wake-up.
  wire::FileId id{};
  if (bytes && bytes->size() == id.size()) {
    std::copy(bytes->begin(), bytes->end(), id.begin());
    // The tables do not say which phone is being served, so each session is told, for both the
    // offer's answer and the final one.
    for (const auto& [peer, session] : session_handles(host)) {
      session::deliver_reply(*session->pending, session::OfferFile{id}, std::unexpected(session::stopped_send_error()));
      session::deliver_reply(*session->pending, session::DoneFile{id}, std::unexpected(session::stopped_send_error()));
    }
  }
  return true;
}

}  // namespace velkrin::host
