/*
 * Settles the items that cannot be sent, gathers the rest into an Offer, and streams its files
 * once it is full or the input ends. add() fills batch_, send_batch() registers for the replies
 * and runs run_offer(), and finish() sends the remainder and builds the report. Replies are
 * handled on the calling thread by process(), which keeps early answers for files whose turn is
 * still to come and completes those awaiting FileDone. Outcomes are appended as they become known,
 * so they stay out of input order until finish() sorts them. A returned error means the session
 * failed; a file's own failure becomes an outcome.
 */
#include "core/session/batch_sender.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/identity/clock.h"
#include "core/session/hello.h"
#include "core/session/send_path.h"
#include "core/wire/inbox_name.h"

namespace velkrin::session {

namespace {

using wire::ErrorCode;
using wire::FileId;
using wire::ProtocolError;

// Separates the id of a file sent a second time under another name from
// every other use of BLAKE3.
constexpr std::string_view kSecondNameLabel = "velkrin batch: one file, another name v1.";
static_assert(kSecondNameLabel.size() == 41);

// Label and id have fixed lengths and the name comes last, so two different inputs cannot run
// together into the same hashed bytes. The result is the front of the digest, cut to the length of
// a FileId, and is the same for the same id and name.
FileId derived_id(const FileId& id, std::string_view name) {
  crypto::Blake3 h;
  h.update(as_bytes(kSecondNameLabel));
  h.update(ByteView(id));
  h.update(as_bytes(name));
  const auto digest = h.finish();
  FileId out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

FileId random_id() {
  const Bytes r = crypto::random_bytes(16);
  FileId out{};
  std::copy_n(r.begin(), out.size(), out.begin());
  return out;
}

ReasonDetail pair_of(std::string_view reason, std::string detail) { return {std::string(reason), std::move(detail)}; }

struct Entry {
  wire::FileMeta meta;
  std::uint64_t index = 0;
  BatchSource source;
};

// The phone's first answer to one offered file.
struct Answer {
  bool accepted = false;
  wire::Accept accept;                 // when accepted
  ErrorCode code = ErrorCode::Ok;      // when refused
  std::optional<ReasonDetail> pair;    // when refused
};

// A file streamed to its end whose FileDone has not come yet. It holds a position rather than a
// pointer, because outcomes_ grows and may move its elements.
struct Waiting {
  std::size_t position = 0;  // of its outcome
  std::uint64_t bytes = 0;
};

// State of one send_files call. add() must be called in input order and finish() once at the end;
// an error from either leaves the run without a report.
class BatchRun {
 public:
  BatchRun(SessionHandle& session, BatchOptions options)
      : session_(session),
        options_(options),
        batch_peer_((session.peer_caps & caps::kBatch) != 0),
        per_offer_(batch_peer_ ? kOfferFilesWithBatch : kOfferFilesWithoutBatch) {
    // With a limit of 0 the window test in run_offer would hold even with nothing in flight, and
    // the first file would wait for a reply before its turn could start.
    if (options_.max_files_in_flight == 0) options_.max_files_in_flight = 1;
  }

  std::expected<void, ProtocolError> add(BatchItem item, std::uint64_t index) {
    std::string dest = destination_name(item.name, batch_peer_);
    wire::FileMeta meta;
    if (auto* stream = std::get_if<StreamSource>(&item.source)) {
      if (!stream->size && !batch_peer_) {
        fail(std::move(dest), index, pair_of("stream_unsupported", "unknown-size stream needs a CAP_BATCH peer"),
             ErrorCode::VersionUnsupported);
        return {};
      }
      // A stream has no path to derive an id from, so it gets a random one. Two streams under one
      // name therefore end as duplicate_destination, not as duplicate.
      meta.file_id = random_id();
      meta.size = stream->size.value_or(wire::kStreamSize);
      meta.mtime_ms = static_cast<std::int64_t>(identity::unix_now_ms());
    } else {
      auto described = file_meta_for(std::get<std::filesystem::path>(item.source));
      if (!described) {
        fail(std::move(dest), index, pair_of("source_unreadable", described.error().detail()),
             described.error().code());
        return {};
      }
      meta = std::move(*described);
    }
    // Replaces whatever name file_meta_for gave, so the phone sees the caller's destination and
    // not the local file name.
    meta.name = dest;
    meta.mime = item.mime;
    if (auto ok = wire::check_inbox_name(dest); !ok) {
      fail(std::move(dest), index, pair_of("bad_name", std::string(ok.error().message())), ErrorCode::MalformedFrame);
      return {};
    }
    // The lookup uses the name as given, folders included. For a phone without batch support
    // "a/x.jpg" and "b/x.jpg" are thus no duplicates here, although both become "x.jpg"; the
    // numbering below parts them.
    if (auto seen = names_.find(item.name); seen != names_.end()) {
      const auto& [first_id, first_index] = seen->second;
      if (first_id == meta.file_id) {
        fail(std::move(dest), index,
             pair_of("duplicate", "same source and name as file " + std::to_string(first_index) + "; sent once"),
             ErrorCode::Ok);
        // The first file's result is not known yet, so the pair is kept and finish() copies the
        // result over.
        duplicates_.emplace_back(index, first_index);
      } else {
        fail(std::move(dest), index,
             pair_of("duplicate_destination",
                     "file " + std::to_string(first_index) + " of this batch already has this name; nothing sent"),
             ErrorCode::Io);
      }
      return {};
    }
    if (!batch_peer_) {
      // Folders are dropped for such a phone, so "a/x.jpg" and "b/x.jpg" meet
      // as one name; the later one takes the next free alternative.
      for (int n = 1; offer_names_.contains(meta.name); ++n) meta.name = wire::numbered_name(dest, n);
      // The number makes the name longer, so a name that passed the check above can fail it now.
      if (auto ok = wire::check_inbox_name(meta.name); !ok) {
        fail(std::move(meta.name), index, pair_of("bad_name", std::string(ok.error().message())),
             ErrorCode::MalformedFrame);
        return {};
      }
      offer_names_.insert(meta.name);
      dest = meta.name;
    }
    // Stores the id before any derivation. If one file comes as "a", "b" and "b" again, the second
    // is offered under a derived id, yet the third still matches by its plain id and counts as a
    // duplicate.
    names_.emplace(item.name, std::make_pair(meta.file_id, index));
    while (ids_.contains(meta.file_id)) meta.file_id = derived_id(meta.file_id, dest);
    // Replies are matched by file id alone, so two files with one id could not be told apart. The
    // loop above derives again until the id is unused in this whole call.
    ids_.insert(meta.file_id);
    batch_.push_back(Entry{std::move(meta), index, std::move(item.source)});
    // Sending blocks until this Offer's files are settled, so the source checks of later items run
    // after that. With a limit of 256, 300 valid files give one Offer here and 44 files left for
    // finish().
    if (batch_.size() >= per_offer_) return send_batch();
    return {};
  }

  std::expected<BatchReport, ProtocolError> finish() {
    if (!batch_.empty()) {
      if (auto sent = send_batch(); !sent) return std::unexpected(sent.error());
    }
    // Taken after the last Offer is settled, so elapsed includes the wait for the final FileDone
    // but not the sorting below.
    const auto end = SessionClock::now();
    BatchReport report;
    // Without an Offer there is no start, and both durations stay zero.
    if (start_) {
      report.elapsed = end - *start_;
      if (accept_wait_) report.accept_wait = *accept_wait_;
    }
    // Local failures are recorded while a batch is still being filled, ahead of earlier items that
    // wait in it. The positions held in Waiting are void after this sort, which is fine as no file
    // waits any more.
    std::stable_sort(outcomes_.begin(), outcomes_.end(),
                     [](const FileOutcome& a, const FileOutcome& b) { return a.index < b.index; });
    std::unordered_map<std::uint64_t, std::size_t> by_index;
    for (std::size_t i = 0; i < outcomes_.size(); ++i) by_index.emplace(outcomes_[i].index, i);
    // A repeat always points to the first holder of the name, which is not a repeat itself, so one
    // pass is enough. It has to run before the counting: a repeat of a delivered file counts as
    // delivered, one of a failed file as failed.
    for (const auto& [dup, first] : duplicates_) {
      auto d = by_index.find(dup);
      auto f = by_index.find(first);
      if (d == by_index.end() || f == by_index.end()) continue;
      FileOutcome& out = outcomes_[d->second];
      const FileOutcome& src = outcomes_[f->second];
      // The failure text and bytes_sent are left alone: the repeat keeps its "duplicate" note and
      // 0 bytes, whatever became of the first file.
      out.file_id = src.file_id;
      out.size = src.size;
      out.code = src.code;
      out.blake3 = src.blake3;
    }
    for (const FileOutcome& o : outcomes_) (o.code == ErrorCode::Ok ? report.delivered : report.failed) += 1;
    report.bytes_sent = bytes_sent_;
    report.offers = offers_;
    report.outcomes = std::move(outcomes_);
    return report;
  }

 private:
  // For items that never reach an Offer; file_id and size keep their zero defaults.
  void fail(std::string name, std::uint64_t index, ReasonDetail pair, ErrorCode code) {
    FileOutcome o;
    o.name = std::move(name);
    o.failure = std::move(pair);
    o.index = index;
    o.code = code;
    outcomes_.push_back(std::move(o));
  }

  // An outcome for an offered file.
  std::size_t record(const Entry& e, ErrorCode code, std::optional<ReasonDetail> pair) {
    FileOutcome o;
    o.name = e.meta.name;
    o.failure = std::move(pair);
    o.index = e.index;
    o.file_id = e.meta.file_id;
    o.size = e.meta.size;
    o.code = code;
    outcomes_.push_back(std::move(o));
    // The position stays valid while outcomes are appended, where a reference might not.
    return outcomes_.size() - 1;
  }

  // Per-Offer state.
  struct OfferState {
    ReplyReceiver rx;
    // First answers that have arrived but are not used yet. run_offer takes an entry out when the
    // file's turn comes, so an entry found during streaming is a later message.
    std::map<FileId, Answer> answers;
    std::map<FileId, Waiting> waiting;
    std::uint64_t bytes_in_flight = 0;
    std::optional<SessionClock::time_point> first_answer;
  };

  // Applies one reply to the Offer's state. Answers may come in any order and long before a file's
  // turn.
  void process(OfferState& st, Reply reply) {
    const auto now = SessionClock::now();
    if (auto* a = std::get_if<wire::Accept>(&reply)) {
      if (!st.first_answer) st.first_answer = now;
      Answer ans;
      ans.accepted = true;
      ans.accept = std::move(*a);
      // try_emplace keeps an entry that is already there, so the first answer stands: a Reject
      // after an unused Accept changes nothing.
      st.answers.try_emplace(ans.accept.file_id, std::move(ans));
    } else if (auto* r = std::get_if<wire::Reject>(&reply)) {
      // This file has been streamed completely, and its FileDone alone decides the outcome.
      if (st.waiting.contains(r->file_id)) return;
      if (!st.first_answer) st.first_answer = now;
      Answer ans;
      ans.code = r->code;
      ans.pair = peer_reason_detail(r->reason, r->detail);
      st.answers.try_emplace(r->file_id, std::move(ans));
    } else if (auto* d = std::get_if<wire::FileDone>(&reply)) {
      auto w = st.waiting.find(d->file_id);
      if (w == st.waiting.end()) return;
      // Takes back exactly what stream_file added for this file, so the sum cannot drop below
      // zero.
      st.bytes_in_flight -= w->second.bytes;
      FileOutcome& o = outcomes_[w->second.position];
      o.code = d->code;
      o.failure = d->code == ErrorCode::Ok ? std::nullopt : peer_reason_detail(d->reason, d->detail);
      st.waiting.erase(w);
    }
  }

  // The time-out starts afresh with each call. A long batch may thus take far longer than
  // reply_timeout, as long as no single gap between replies does.
  std::expected<void, ProtocolError> wait_one(OfferState& st) {
    auto reply = wait_reply(st.rx, SessionClock::now() + session_.reply_timeout);
    if (!reply) return std::unexpected(reply.error());
    process(st, std::move(*reply));
    return {};
  }

  // Takes what the reader thread has delivered already, without waiting.
  std::expected<void, ProtocolError> drain(OfferState& st) {
    while (auto item = st.rx.try_recv()) {
      if (!*item) return std::unexpected(item->error());
      process(st, std::move(**item));
    }
    return {};
  }

  std::expected<void, ProtocolError> send_batch() {
    // batch_ and offer_names_ are emptied before sending, so the next add() starts a new Offer.
    // Numbered names are unique within one Offer, not across several.
    std::vector<Entry> batch = std::move(batch_);
    batch_.clear();
    offer_names_.clear();
    // Two keys per file, one for the answer to the Offer and one for FileDone. They are registered
    // before the Offer is written, so even an immediate answer finds its waiter.
    std::vector<ReplyKey> keys;
    keys.reserve(batch.size() * 2);
    for (const Entry& e : batch) {
      keys.emplace_back(OfferFile{e.meta.file_id});
      keys.emplace_back(DoneFile{e.meta.file_id});
    }
    auto rx = register_reply_waiter(*session_.pending, keys);
    if (!rx) return std::unexpected(rx.error());
    OfferState st{std::move(*rx), {}, {}, 0, std::nullopt};
    // The result is kept rather than returned at once, so that the clean-up below also runs after
    // a time-out or a failed write.
    auto result = run_offer(st, batch);
    // The waiter goes before its keys, so nothing more is queued for it.
    st.rx = ReplyReceiver();
    remove_reply_waiters(*session_.pending, keys);
    // Set by the first Offer that got an answer and left alone by later ones; it is measured from
    // the first Offer of the call.
    if (!accept_wait_ && st.first_answer && start_) accept_wait_ = *st.first_answer - *start_;
    return result;
  }

  std::expected<void, ProtocolError> run_offer(OfferState& st, std::vector<Entry>& batch) {
    const wire::TransferId transfer_id = random_id();
    std::vector<wire::FileMeta> metas;
    metas.reserve(batch.size());
    for (const Entry& e : batch) metas.push_back(e.meta);
    if (auto sent = send_frame(*session_.writer, wire::encode_offer(transfer_id, metas)); !sent)
      return std::unexpected(sent.error());
    ++offers_;
    // The clock starts once the first Offer has been written, so checking sources and filling the
    // first batch do not count.
    if (!start_) start_ = SessionClock::now();

    const auto count = static_cast<std::uint32_t>(batch.size());
    for (std::uint32_t p = 0; p < count; ++p) {
      Entry& e = batch[p];
      const FileId id = e.meta.file_id;
      // The byte limit applies only while something is in flight, so a file larger than the limit
      // can still go alone. The next file's size is not added in: with 60000000 of 67108864 bytes
      // in flight, one more file of any size may start.
      while (st.waiting.size() >= options_.max_files_in_flight ||
             (!st.waiting.empty() && st.bytes_in_flight >= options_.max_bytes_in_flight)) {
        if (auto ok = wait_one(st); !ok) return ok;
      }
      auto found = st.answers.find(id);
      // Replies for other files are handled here too, and their answers stay in the map until
      // their turn.
      while (found == st.answers.end()) {
        if (auto ok = wait_one(st); !ok) return ok;
        found = st.answers.find(id);
      }
      Answer answer = std::move(found->second);
      // Erasing the used answer lets stream_file recognise a Reject that arrives while the file is
      // being sent.
      st.answers.erase(found);
      if (!answer.accepted) {
        record(e, answer.code, std::move(answer.pair));
        continue;
      }
      if (auto ok = stream_file(st, e, answer.accept, transfer_id, p, count); !ok) return ok;
    }
    // The Offer ends with nothing in flight, as its reply keys are removed right after and a later
    // FileDone would find no waiter.
    while (!st.waiting.empty()) {
      if (auto ok = wait_one(st); !ok) return ok;
    }
    return {};
  }

  // Sends one accepted file and records its outcome. A returned error ends the whole call; a
  // source that fails to open, resume or read is cancelled at the phone and returns success, so
  // the next file follows.
  std::expected<void, ProtocolError> stream_file(OfferState& st, Entry& e, const wire::Accept& accept,
                                                 const wire::TransferId& transfer_id, std::uint32_t p,
                                                 std::uint32_t count) {
    const FileId id = e.meta.file_id;
    const auto local_failure = [&](const ProtocolError& err) {
      return pair_of("source_unreadable", err.detail());
    };
    std::optional<FileSender> sender;
    std::optional<ProtocolError> failed;
    if (auto* path = std::get_if<std::filesystem::path>(&e.source)) {
      auto opened = open_file_source(*path, e.meta);
      if (opened) sender.emplace(std::move(*opened));
      else failed = opened.error();
    } else {
      // The reader is moved out of the entry, so a stream can be sent once only.
      sender.emplace(FileSender::over_stream(e.meta, std::move(std::get<StreamSource>(e.source).reader)));
    }
    if (sender) {
      // Checked before any data goes out, so a resume point that does not fit the source costs a
      // Cancel and no file bytes.
      if (auto ok = check_resume(*sender, accept); !ok) failed = ok.error();
    }
    if (failed) {
      const ErrorCode code = failed->code();
      (void)send_frame(*session_.writer, wire::encode_cancel({id, code, std::nullopt, std::nullopt}));
      record(e, code, local_failure(*failed));
      return {};
    }
    sender->set_slice_size(session_.data_slice);

    const std::uint64_t resumed_from = accept.resume_offset;
    ProgressTracker tracker;
    tracker.name = e.meta.name;
    tracker.mime = e.meta.mime;
    tracker.file_id = id;
    tracker.transfer_id = transfer_id;
    tracker.total = e.meta.size;
    tracker.resumed_from = resumed_from;
    tracker.file_index = p;
    tracker.file_count = count;
    // Sent before the first step, so progress shows the file's start even if it is empty or fails
    // at its first read.
    emit_progress(tracker, Direction::send, sender->offset(), *session_.progress);

    SendContext ctx{*session_.writer};
    for (;;) {
      auto step = send_step(*sender, ctx);
      if (!step) {
        bytes_sent_ += ctx.bytes_sent;
        const ProtocolError& err = step.error();
        // Errors from outside the protocol, and Cancelled, end the call. The others are taken as
        // this file's failure and the session goes on.
        if (!err.is_protocol() || err.code() == ErrorCode::Cancelled) return std::unexpected(err);
        if (auto sent = send_frame(*session_.writer, wire::encode_cancel({id, err.code(), std::nullopt, std::nullopt}));
            !sent)
          return std::unexpected(sent.error());
        const std::size_t pos = record(e, err.code(), local_failure(err));
        outcomes_[pos].resumed_from = resumed_from;
        outcomes_[pos].bytes_sent = ctx.bytes_sent;
        return {};
      }
      if (*step == StepResult::finished) break;
      emit_progress(tracker, Direction::send, sender->offset(), *session_.progress);
      // Between steps the replies already queued are taken without waiting, so earlier files leave
      // the window and a Reject for this one is seen early.
      if (auto ok = drain(st); !ok) {
        bytes_sent_ += ctx.bytes_sent;
        return ok;
      }
      // The phone no longer wants the file: streaming stops with neither FileEnd nor Cancel, and
      // the bytes sent so far still count.
      if (auto refused = st.answers.find(id); refused != st.answers.end() && !refused->second.accepted) {
        bytes_sent_ += ctx.bytes_sent;
        const std::size_t pos = record(e, refused->second.code, std::move(refused->second.pair));
        st.answers.erase(refused);
        outcomes_[pos].resumed_from = resumed_from;
        outcomes_[pos].bytes_sent = ctx.bytes_sent;
        return {};
      }
    }
    bytes_sent_ += ctx.bytes_sent;
    // For a stream of unknown size the count of bytes sent becomes the size, and the progress
    // total is corrected to it.
    const std::uint64_t size = e.meta.size == wire::kStreamSize ? ctx.bytes_sent : e.meta.size;
    tracker.total = size;
    emit_progress(tracker, Direction::send, sender->offset(), *session_.progress);
    // Ok is provisional until FileDone arrives, when process() overwrites the code. It cannot leak
    // out early, since a failed call returns no outcomes.
    const std::size_t pos = record(e, ErrorCode::Ok, std::nullopt);
    FileOutcome& o = outcomes_[pos];
    o.size = size;
    o.resumed_from = resumed_from;
    o.bytes_sent = ctx.bytes_sent;
    o.blake3 = sender->final_hash();
    // Resumed bytes were not sent now and do not burden the window: a file of 1000 bytes resumed
    // at 400 counts as 600.
    const std::uint64_t bytes = size - resumed_from;
    // No reply is processed between the last step and this line, so a very quick FileDone is still
    // in the receiver and will find its entry.
    st.waiting.emplace(id, Waiting{pos, bytes});
    st.bytes_in_flight += bytes;
    return {};
  }

  SessionHandle& session_;
  BatchOptions options_;
  // Declared before per_offer_, whose initial value reads it; members are initialised in the order
  // of declaration.
  const bool batch_peer_;
  const std::size_t per_offer_;
  // Given name to the plain id and input index of the first item that used it.
  std::unordered_map<std::string, std::pair<FileId, std::uint64_t>> names_;
  // Ids used in any Offer of this call, derived ones included.
  std::set<FileId> ids_;
  std::vector<FileOutcome> outcomes_;
  // Pairs of a repeat's index and the index of the item it repeats.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> duplicates_;
  std::vector<Entry> batch_;
  std::set<std::string> offer_names_;  // destination names in the Offer being built (peers without CAP_BATCH)
  std::optional<SessionClock::time_point> start_;
  std::optional<SessionClock::duration> accept_wait_;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t offers_ = 0;
};

}  // namespace

// Keeps what follows the last slash: "photos/2024/a.jpg" gives "a.jpg". "dir/" gives an empty
// name, which the name check in add() then refuses.
std::string destination_name(std::string_view given, bool batch_peer) {
  if (batch_peer) return std::string(given);
  const auto slash = given.rfind('/');
  return std::string(slash == std::string_view::npos ? given : given.substr(slash + 1));
}

std::expected<BatchReport, ProtocolError> send_files(SessionHandle& session, std::vector<BatchItem> items,
                                                     BatchOptions options) {
  BatchRun run(session, options);
  // Advances for failed items too, so an outcome's index is the item's place in the input.
  std::uint64_t index = 0;
  for (BatchItem& item : items) {
    if (auto ok = run.add(std::move(item), index++); !ok) return std::unexpected(ok.error());
  }
  items.clear();
  return run.finish();
}

}  // namespace velkrin::session
