/*
 * Carries a phone's browse request from the session's handler to its reply. browse_handler starts
 * a detached thread for each request, and on_browse_request there either builds one answer or
 * hands a download to answer_fetch. A download is planned first, then accepted with names and
 * sizes, and only then streamed. The session has a single fetch slot, already taken when a fetch
 * arrives here, so each way out of answer_fetch gives it back, as does the handler when no thread
 * can be started.
 */
#include "host/browse/browse_request.h"

#include <system_error>
#include <thread>

#include "core/features/senders.h"
#include "core/log/log.h"
#include "core/session/batch_sender.h"
#include "host/browse/fetch_plan.h"
#include "host/browse/listing.h"
#include "host/browse/zip_stream.h"
#include "platform/thread_name.h"

namespace velkrin::host::browse {

namespace fam = families;

namespace {

void reply(session::SessionHandle& s, const fam::BrowseMessage& msg) { (void)features::send_browse_reply(s, msg); }

// A shared file sent under its planned size, opened beneath its root when
// the sender first pulls from it.
session::ByteReader file_reader(platform::SafeFs& fs, std::filesystem::path root, std::string rel,
                                std::uint64_t size) {
  struct State {
    platform::File file;
    bool opened = false;
    std::uint64_t left = 0;
  };
  // Held by pointer because the reader is a const call operator and yet must advance; copies of
  // the reader share one file and one count.
  auto st = std::make_shared<State>();
  st->left = size;
  return [&fs, root = std::move(root), rel = std::move(rel), st](MutableByteView out)
             -> std::expected<std::size_t, std::error_code> {
    if (!st->opened) {
      auto f = fs.open_beneath(root, rel);
      // Whatever the reason the open failed, the sender sees left_root.
      if (!f) return std::unexpected(make_error_code(ZipError::left_root));
      st->file = std::move(*f);
      st->opened = true;
    }
    // Zero means the end here. A file that grew after planning is cut at its planned size, the
    // size the phone was told.
    if (st->left == 0 || out.empty()) return 0;
    // The minimum is taken in 64 bits before the cast, so a large remainder is not truncated where
    // size_t is smaller; the result is at most out.size().
    auto n = st->file.read_some(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), st->left))));
    if (!n) return std::unexpected(n.error());
    // The file ended while planned bytes were still due, as when it shrank after planning.
    // Returning 0 would look like a normal end with too few bytes.
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    st->left -= *n;
    return *n;
  };
}

void answer_fetch(const session::BrowsePeerMessage& request, const fam::FetchRequest& req,
                  const std::shared_ptr<session::SessionHandle>& session, BrowseState& state,
                  const HostEventSink& events) {
  auto& s = *session;
  // The plan is worked out before anything is promised, so a refusal is the only reply the phone
  // gets.
  auto plan = plan_fetch(state, state.shared_roots_view(), req);
  if (!plan) {
    log::info("browse fetch refused", {{"peer", request.peer_name}, {"code", fam::word_of(plan.error())}});
    // The slot is free before the phone hears the refusal, so its next fetch is not "busy".
    s.browse_gate.end_fetch();
    reply(s, fam::BrowseError{req.req_id, plan.error(), std::nullopt});
    return;
  }
  fam::FetchAccepted accepted;
  accepted.req_id = req.req_id;
  std::vector<session::BatchItem> items;
  if (auto* files = std::get_if<FilesPlan>(&plan->plan)) {
    for (const auto& item : files->items) {
      // Names and sizes go into the acceptance and the batch in the same order and with the same
      // values.
      accepted.files.push_back({item.name, item.size});
      accepted.bytes += item.size;
      items.push_back({session::StreamSource{file_reader(state.fs(), plan->root.path, item.rel, item.size), item.size},
                       item.name, std::nullopt});
    }
  } else {
    auto& zip = std::get<ZipPlan>(plan->plan);
    accepted.files.push_back({zip.archive_name, zip.archive_size});
    accepted.bytes = zip.archive_size;
    // Shared so that the source's callback keeps the archive stream alive after this block;
    // members are moved out of the plan, while its name and size are still read below.
    auto stream = std::make_shared<ZipStream>(state.fs(), plan->root.path, std::move(zip.members));
    items.push_back({session::StreamSource{[stream](MutableByteView out) { return stream->read(out); },
                                           zip.archive_size},
                     zip.archive_name, std::string("application/zip")});
  }
  // The acceptance has to go out before the first file. If it cannot be sent, nothing is streamed
  // and no event is raised.
  if (!features::send_browse_reply(s, accepted)) {
    s.browse_gate.end_fetch();
    return;
  }
  // Returns with the outcomes of the batch, so the slot stays taken for the whole transfer. The
  // byte limit is 64 MiB.
  auto report = session::send_files(s, std::move(items),
                                    {.max_files_in_flight = 256, .max_bytes_in_flight = 67108864});
  s.browse_gate.end_fetch();
  std::uint64_t ok = 0;
  // Without a report ok stays 0, while the log and the event still carry the accepted file count
  // and bytes.
  if (report) {
    for (const auto& o : report->outcomes) ok += (o.code == wire::ErrorCode::Ok && !o.failure) ? 1 : 0;
  }
  log::info("browse fetch sent", {{"peer", request.peer_name},
                                  {"files", accepted.files.size()},
                                  {"bytes", accepted.bytes},
                                  {"ok", ok}});
  // Both the sink and the callable behind it may be empty.
  if (events && *events) {
    (*events)(events::BrowseFetch{request.device_id, request.peer_name, accepted.files.size(), accepted.bytes, ok});
  }
}

// Gives the log one word for an answer: the error's code, "entries" for a listing page, "ok" for
// the rest.
std::string_view what_of(const fam::BrowseMessage& msg) {
  if (const auto* e = std::get_if<fam::BrowseError>(&msg)) return fam::word_of(e->code);
  if (std::holds_alternative<fam::ListingPage>(msg)) return "entries";
  return "ok";
}

}  // namespace

void on_browse_request(session::BrowsePeerMessage request, const std::shared_ptr<session::SessionHandle>& session,
                       const std::shared_ptr<BrowseState>& state, const HostEventSink& events) {
  // Handled apart because answer_fetch sends its own reply and goes on streaming after it; the
  // visit below only builds a value to send.
  if (const auto* fetch = std::get_if<fam::FetchRequest>(&request.message)) {
    answer_fetch(request, *fetch, session, *state, events);
    return;
  }
  const fam::BrowseMessage answer = std::visit(
      [&](const auto& msg) -> fam::BrowseMessage {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, fam::RootsRequest>) {
          fam::RootsReply r{msg.req_id, {}};
          // The table is a copy, so a list applied meanwhile neither changes this reply nor waits
          // for it.
          for (const auto& root : state->shared_roots_view()) {
            r.roots.push_back({root.id, root.name, root.include_hidden});
          }
          return r;
        } else if constexpr (std::is_same_v<T, fam::ListRequest>) {
          return answer_listing(*state, state->shared_roots_view(), msg);
        } else if constexpr (std::is_same_v<T, fam::SearchRequest>) {
          return answer_search(*state, state->shared_roots_view(), msg);
        } else {
          // A reply record: the phone only asks.
          return fam::BrowseError{msg.req_id, fam::BrowseErrorCode::BadRequest, std::nullopt};
        }
      },
      request.message);
  reply(*session, answer);
  log::info("browse request answered", {{"peer", request.peer_name}, {"what", what_of(answer)}});
}

std::function<session::BrowseSignature> browse_handler(std::shared_ptr<BrowseState> state, HostEventSink events) {
  return [state = std::move(state), events = std::move(events)](const session::SessionRef& session,
                                                               session::BrowsePeerMessage msg) {
    // Read before msg is moved into the thread's closure; in the catch block below msg no longer
    // holds the request.
    const bool fetch = std::holds_alternative<fam::FetchRequest>(msg.message);
    try {
      // The thread is detached, so it takes its own copies of state, events and session, which
      // keep them alive until the answer is done.
      std::thread([state, events, session, msg = std::move(msg)]() mutable {
        platform::set_current_thread_name("browse-request");
        on_browse_request(std::move(msg), session, state, events);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to answer on: the phone's request times out, and a fetch
      // must not keep the session's one fetch slot taken.
      log::warn("browse request dropped", {{"error", e.what()}});
      if (fetch) session->browse_gate.end_fetch();
    }
  };
}

}  // namespace velkrin::host::browse
