#include "app/outbox/outbox.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/bridge/host_access.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "companion/catalog/status_text.h"
#include "core/encoding/encoding.h"
#include "core/identity/file_id.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/service/delivery.h"
#include "host/service/file_send.h"
#include "host/service/host.h"
#include "host/service/peers.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t kLabelChars = 60;

// Process-wide, as the transfers they count and guard are.
std::atomic<std::uint64_t> g_next_transfer_id{first_transfer_id(std::chrono::system_clock::now())};
std::uint64_t new_transfer_id() { return g_next_transfer_id.fetch_add(1, std::memory_order_relaxed); }

// One permit, handed out in the order it was asked for.
class SendPermit {
 public:
  // Takes the permit; when another holds it, calls waiting() first (outside
  // the lock) and then waits for its turn. A ticket, once drawn, is always
  // waited for: a waiting() that throws would otherwise leave a turn no one
  // takes, and every later file would wait for it forever.
  template <typename F>
  void acquire(F&& waiting) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    if (ticket != serving_) {
      lock.unlock();
      try {
        std::forward<F>(waiting)();
      } catch (...) {
        // Only a report failed; the file still waits its turn.
      }
      lock.lock();
      turn_.wait(lock, [&] { return serving_ == ticket; });
    }
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // guarded by mutex_
  std::uint64_t serving_ = 0;  // guarded by mutex_
};

SendPermit& send_permit() {
  static auto& permit = *new SendPermit;  // never destroyed, as the tables below
  return permit;
}

struct RetryTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> paths;  // guarded by mutex
};
RetryTable& retry_table() {
  static auto& table = *new RetryTable;  // never destroyed: a delivery may end while the process exits
  return table;
}

// Items taken out of the queues to be sent, by transfer id, and the ones
// among them the user cancelled meanwhile.
struct InFlightTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> paths;  // guarded by mutex; empty for a text or clipboard
  std::set<std::uint64_t> cancelled;           // guarded by mutex
};
InFlightTable& in_flight() {
  static auto& table = *new InFlightTable;  // never destroyed, as the retry table
  return table;
}

bool was_cancelled(std::uint64_t id) {
  auto& table = in_flight();
  std::lock_guard lock(table.mutex);
  return table.cancelled.contains(id);
}

// Lists the item as under way for as long as it lives.
class InFlight {
 public:
  InFlight(std::uint64_t id, const std::string* path) : id_(id) {
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    table.paths[id_] = path ? *path : std::string();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    table.paths.erase(id_);
    table.cancelled.erase(id_);
  }

 private:
  std::uint64_t id_;
};

// Gives the permit back however the holder leaves.
class PermitHold {
 public:
  PermitHold() = default;
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() {
    if (held_) send_permit().release();
  }
  void taken() { held_ = true; }

 private:
  bool held_ = false;
};

const std::string* file_path(const OutboxItem& item) {
  const auto* f = std::get_if<OutboxFile>(&item);
  return f ? &f->path : nullptr;
}

// A delivered copy made for sending alone goes, with its folder once empty.
void remove_delivered_copy(const OutboxItem& item) {
  const auto* f = std::get_if<OutboxFile>(&item);
  if (!f || !f->remove_after_delivery) return;
  const auto path = platform::path_from_utf8(f->path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    log::warn("sent copy not removed", {{"error", ec.message()}});
    return;
  }
  std::filesystem::remove(path.parent_path(), ec);  // only when empty; a failure leaves it
}

// The user stopped it: it neither waits for a phone nor counts as failed.
void end_as_cancelled(const platform::AppHandle& app, std::uint64_t id, const OutboxItem& item) {
  emit_transfer(app, id, item, "cancelled");
  remove_delivered_copy(item);
}

// Ends a send that delivered nothing and was cancelled meanwhile; false for
// any other.
bool ended_as_cancelled(const platform::AppHandle& app, std::uint64_t id, const OutboxItem& item,
                        const SendOutcome& outcome) {
  if (std::holds_alternative<SendDelivered>(outcome) || !was_cancelled(id)) return false;
  end_as_cancelled(app, id, item);
  return true;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  auto info = platform::real_file_system().info(platform::path_from_utf8(path), platform::Links::follow);
  if (!info) return std::nullopt;
  return info->size;
}

std::shared_ptr<AppState> app_state(const platform::AppHandle& app) { return app ? app.state<AppState>() : nullptr; }

// Names of the paired devices that have a live session, in trust-store order.
std::vector<std::string> recipient_names(host::Host& host) {
  const auto live = host::connected_peers(host);
  std::vector<std::string> names;
  const auto& store = host.trust_store();
  if (!store) return names;
  std::lock_guard lock(store->mutex);
  for (const auto& d : store->store.devices) {
    if (std::binary_search(live.begin(), live.end(), d.device_id)) names.push_back(d.name);
  }
  return names;
}

std::string delivered_body(host::Host& host, const OutboxItem& item) {
  const auto names = recipient_names(host);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  const std::string to = names.empty() ? companion::t("notify.delivered.toYours")
                                       : companion::t_with("notify.delivered.to", {{"names", joined}});
  std::string what;
  if (const auto* path = file_path(item)) {
    const auto size = file_size(*path);
    if (!size) return to;
    what = companion::format_size(*size);
  } else {
    what = outbox_label(item);
  }
  return companion::t_with("notify.delivered.detail", {{"to", to}, {"what", what}});
}

void log_refusal(std::string_view prefix, const SendFailure& f) {
  const std::string message = std::string(prefix) + f.message;
  log::warn(message, {{"reason", f.reason.value_or("")}, {"local", f.local}});
}

void queue_item(const platform::AppHandle& app, OutboxItem item, std::uint64_t id) {
  const auto state = app_state(app);
  if (!state) return;
  const std::size_t count = state->outbox_queue.with([&](OutboxQueue& q) {
    q.push(std::move(item), id);
    return q.size();
  });
  (void)emit_outbox_count(app, count);
}

host::OutgoingItem outgoing_of(const OutboxItem& item) {
  if (const auto* t = std::get_if<OutboxText>(&item)) return host::OutgoingText{t->text};
  if (const auto* c = std::get_if<OutboxClipboard>(&item)) return host::OutgoingClipboard{c->text, c->html};
  return host::OutgoingFile{platform::path_from_utf8(std::get<OutboxFile>(item).path)};
}

// The paired name of a phone, by its device id; empty when it is not known.
std::string phone_name(host::Host& host, std::string_view device_id) {
  const auto& store = host.trust_store();
  if (!store || device_id.empty()) return {};
  std::lock_guard lock(store->mutex);
  for (const auto& d : store->store.devices) {
    if (d.device_id == device_id) return d.name;
  }
  return {};
}

SendOutcome outcome_of(host::Host& host, const host::DeliveryResult& result) {
  if (std::holds_alternative<host::Delivered>(result)) return SendDelivered{};
  if (std::holds_alternative<host::Queued>(result)) return SendNoPhone{};
  const auto& f = std::get<host::Failed>(result).failure;
  return SendFailure{f.detail, f.reason, f.refused_locally, phone_name(host, f.peer)};
}

SendOutcome send_through(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host,
                         const OutboxItem& item) {
  if (const auto sender = app.state<PhoneSender>(); sender && sender->send) return sender->send(host, item);
  if (!host) return SendNoPhone{};
  return outcome_of(*host, host::send_item_to_phones(host, outgoing_of(item)));
}

}  // namespace

std::uint64_t first_transfer_id(std::chrono::system_clock::time_point start) {
  constexpr int kPerSecondBits = 20;
  constexpr std::int64_t kLastSecond = (std::int64_t{1} << (53 - kPerSecondBits)) - 1;
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  return (static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds, 0, kLastSecond)) << kPerSecondBits) + 1;
}

std::string_view outbox_kind(const OutboxItem& item) {
  if (std::holds_alternative<OutboxClipboard>(item)) return "clipboard";
  if (std::holds_alternative<OutboxText>(item)) return "text";
  return "file";
}

std::string outbox_label(const OutboxItem& item) {
  if (const auto* path = file_path(item)) {
    const auto cut = path->find_last_of("\\/");
    return cut == std::string::npos ? *path : path->substr(cut + 1);
  }
  if (const auto* c = std::get_if<OutboxClipboard>(&item)) return text::first_chars(c->text, kLabelChars);
  return text::first_chars(std::get<OutboxText>(item).text, kLabelChars);
}

namespace {

// Called once the item's "sending" is out, while the file permit is held.
using OnSending = std::function<void()>;

SendOutcome send_item(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host, const OutboxItem& item,
                      std::uint64_t id, const OnSending& on_sending);
void deliver_item(const platform::AppHandle& app, OutboxItem item, std::uint64_t id, const OnSending& on_sending);

// The delivery worker: one thread that delivers the files of spawn_delivery
// one after another, in the order they were handed over (a drop's or the
// command line's order), however many come at once. A file waits long for
// the permit and its send; on this thread it keeps none of the runtime's few
// workers from texts, clipboards and flushes.
//
// Files queued behind the one being sent report "next" until their turn.
// An item that fails, even by an exception, is reported and the next one
// goes on. Never destroyed: a job may end while the process exits.
class DeliveryWorker {
 public:
  struct Job {
    platform::AppHandle app;
    OutboxItem item;
    std::uint64_t id = 0;
    bool announced = false;  // "next" already reported
  };

  void push(const platform::AppHandle& app, OutboxItem item) {
    std::unique_lock lock(mu_);
    Job job{app, std::move(item), new_transfer_id(), false};
    if (sending_) announce_next(job);
    jobs_.push_back(std::move(job));
    if (running_) {
      wake_.notify_one();
      return;
    }
    running_ = true;
    stop_ = false;
    // A worker stopped earlier has left its loop (it let go of mu_ as it
    // did): joining it takes no time.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] {
        platform::set_current_thread_name("velkrin-outbox");
        work();
      });
    } catch (const std::system_error& e) {
      // Without a thread of its own the queue is drained by a runtime task,
      // one at a time as here; no file is lost.
      log::warn(std::string("delivery thread not started: ") + e.what());
      running_ = false;
      lock.unlock();
      app.runtime().spawn([this] { drain_on_runtime(); });
    }
  }

  // Takes out a file still waiting its turn under that transfer id.
  std::optional<Job> drop(std::uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->id != id) continue;
      Job job = std::move(*it);
      jobs_.erase(it);
      if (jobs_.empty() && !busy_) idle_.notify_all();
      return job;
    }
    return std::nullopt;
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return jobs_.empty() && !busy_; });
  }

  // Asks the worker to stop after its current file (queued ones are dropped,
  // as the outbox queue is at exit) and waits for its thread at most limit.
  bool stop(std::chrono::milliseconds limit) {
    std::thread thread;
    {
      std::unique_lock lock(mu_);
      stop_ = true;
      jobs_.clear();
      wake_.notify_all();
      idle_.notify_all();
      if (!idle_.wait_for(lock, limit, [&] { return !running_; })) return false;
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();  // it has left its loop: at once
    return true;
  }

 private:
  // mu_ held: the file sent now holds the permit.
  void announce_next(Job& job) {
    if (job.announced || !job.app) return;
    job.announced = true;
    emit_transfer(job.app, job.id, job.item, "next");
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) break;
      run_front(lock);
    }
    running_ = false;
    idle_.notify_all();
  }

  void drain_on_runtime() {
    std::unique_lock lock(mu_);
    if (running_) return;  // a thread took over meanwhile
    running_ = true;
    while (!stop_ && !jobs_.empty()) run_front(lock);
    running_ = false;
    idle_.notify_all();
  }

  // mu_ held on entry and on return; released while the job runs.
  void run_front(std::unique_lock<std::mutex>& lock) {
    std::optional<Job> job(std::move(jobs_.front()));
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    const auto on_sending = [this] {
      std::lock_guard inner(mu_);
      sending_ = true;
      for (auto& waiting : jobs_) announce_next(waiting);
    };
    std::optional<std::string> broke;
    try {
      deliver_item(job->app, job->item, job->id, on_sending);
    } catch (const std::exception& e) {
      broke = e.what();
    } catch (...) {
      broke = "unknown error";
    }
    if (broke) {
      // The page's row ends as failed rather than sending for ever.
      log::warn("file delivery failed", {{"error", *broke}});
      const SendFailure failure{*broke, std::nullopt, true, ""};
      try {
        emit_transfer(job->app, job->id, job->item, "failed", &failure);
      } catch (...) {
        // Reports may fail; the next file goes on regardless.
      }
    }
    // The handle goes before the worker reports idle, so that nothing of the
    // application is left on this thread once a waiter goes on.
    job.reset();
    lock.lock();
    sending_ = false;
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a job or the stop
  std::condition_variable idle_;  // no job left, or the worker ended
  std::deque<Job> jobs_;          // guarded by mu_, oldest first
  std::thread thread_;            // guarded by mu_
  bool running_ = false;          // a thread or task is in the loop; guarded by mu_
  bool busy_ = false;             // a job is running; guarded by mu_
  bool sending_ = false;          // that job's file is being sent; guarded by mu_
  bool stop_ = false;             // guarded by mu_
};

DeliveryWorker& delivery_worker() {
  static auto* worker = new DeliveryWorker;
  return *worker;
}

}  // namespace

bool wait_for_file_deliveries(std::chrono::milliseconds limit) { return delivery_worker().wait_idle(limit); }

bool stop_file_deliveries(std::chrono::milliseconds limit) { return delivery_worker().stop(limit); }

void spawn_delivery(const platform::AppHandle& app, OutboxItem item) {
  if (!app) return;
  if (file_path(item)) {
    delivery_worker().push(app, std::move(item));
    return;
  }
  app.runtime().spawn([app, item = std::move(item)]() mutable { deliver_outbox_item(app, std::move(item)); });
}

void send_paths(const platform::AppHandle& app, const std::vector<std::string>& paths) {
  for (const auto& p : paths) spawn_delivery(app, OutboxFile{p});
}

void deliver_outbox_item(const platform::AppHandle& app, OutboxItem item) {
  deliver_item(app, std::move(item), new_transfer_id(), nullptr);
}

namespace {

void deliver_item(const platform::AppHandle& app, OutboxItem item, std::uint64_t id, const OnSending& on_sending) {
  const InFlight under_way(id, file_path(item));
  const auto host = running_host(app);
  SendOutcome outcome = SendNoPhone{};
  if (host && !host::connected_peers(*host).empty()) outcome = send_item(app, host, item, id, on_sending);

  if (ended_as_cancelled(app, id, item, outcome)) return;
  if (std::holds_alternative<SendDelivered>(outcome)) {
    remove_delivered_copy(item);
    show_toast(app, companion::t("notify.delivered"), delivered_body(*host, item));
  } else if (std::holds_alternative<SendNoPhone>(outcome)) {
    emit_transfer(app, id, item, "queued");
    const bool clipboard = std::holds_alternative<OutboxClipboard>(item);
    const std::string label = outbox_label(item);
    queue_item(app, std::move(item), id);
    if (clipboard) {
      show_toast(app, companion::t("notify.clipQueued"), companion::t("notify.clipQueued.body"));
    } else {
      show_toast(app, companion::t("notify.waiting"), companion::t_with("notify.waiting.body", {{"item", label}}));
    }
  } else {
    const auto& failure = std::get<SendFailure>(outcome);
    log_refusal("send refused: ", failure);
    emit_transfer(app, id, item, "failed", &failure);
  }
}

SendOutcome send_item(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host, const OutboxItem& item,
                      std::uint64_t id, const OnSending& on_sending) {
  PermitHold permit;
  if (file_path(item)) {
    send_permit().acquire([&] { emit_transfer(app, id, item, "next"); });
    permit.taken();
  }
  // Cancelled while it waited for its turn: nothing goes out.
  if (was_cancelled(id)) return SendNoPhone{};
  emit_transfer(app, id, item, "sending");
  if (on_sending) on_sending();
  SendOutcome outcome = send_through(app, host, item);
  // Reported while the permit is still held: the next file's "sending" comes after it.
  if (std::holds_alternative<SendDelivered>(outcome)) emit_transfer(app, id, item, "delivered");
  return outcome;
}

}  // namespace

SendOutcome send_outbox_item(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host,
                             const OutboxItem& item, std::uint64_t id) {
  return send_item(app, host, item, id, nullptr);
}

void flush_outbox(const platform::AppHandle& app) {
  const auto host = running_host(app);
  const auto state = app_state(app);
  if (!host || !state) return;
  auto entries = state->outbox_queue.with([](OutboxQueue& q) { return q.take_all_entries(); });
  if (entries.empty()) return;

  std::vector<OutboxQueue::Entry> put_back;
  std::uint64_t delivered = 0;
  for (auto& [queued_id, item] : entries) {
    // The item goes on as the transfer it was queued as: the pages keep one row for it.
    const std::uint64_t id = queued_id != 0 ? queued_id : new_transfer_id();
    // Once one item found no phone, the later ones keep their place behind it.
    if (!put_back.empty()) {
      put_back.push_back({id, std::move(item)});
      continue;
    }
    const InFlight under_way(id, file_path(item));
    const SendOutcome outcome = send_outbox_item(app, host, item, id);
    if (ended_as_cancelled(app, id, item, outcome)) continue;
    if (std::holds_alternative<SendDelivered>(outcome)) {
      remove_delivered_copy(item);
      ++delivered;
    } else if (const auto* failure = std::get_if<SendFailure>(&outcome)) {
      log_refusal("waiting item refused: ", *failure);
      emit_transfer(app, id, item, "failed", failure);
    } else {
      emit_transfer(app, id, item, "queued");
      put_back.push_back({id, std::move(item)});
    }
  }
  const std::size_t count = state->outbox_queue.with([&](OutboxQueue& q) {
    q.put_back_entries(std::move(put_back));
    return q.size();
  });
  (void)emit_outbox_count(app, count);
  if (delivered > 0) {
    show_toast(app, companion::t("notify.delivered"), companion::t_count("notify.delivered.waiting", delivered));
  }
}

void spawn_flush(const platform::AppHandle& app) {
  if (!app) return;
  app.runtime().spawn([app] { flush_outbox(app); });
}

void emit_transfer(const platform::AppHandle& app, std::uint64_t id, const OutboxItem& item, std::string_view state,
                   const SendFailure* failure) {
  if (!app) return;
  ordered_json record;
  record["id"] = id;
  record["kind"] = outbox_kind(item);
  record["label"] = text::utf8_lossy(outbox_label(item));
  record["size"] = nullptr;
  record["file_id"] = nullptr;
  const std::string* path = file_path(item);
  if (path) {
    if (const auto size = file_size(*path)) record["size"] = *size;
    if (auto meta = identity::file_id_for(platform::path_from_utf8(*path))) {
      record["file_id"] = encoding::hex_encode(meta->file_id);
    }
  }
  record["state"] = state;
  record["reason"] = failure && failure->reason ? ordered_json(*failure->reason) : ordered_json(nullptr);
  record["local"] = failure ? ordered_json(failure->local) : ordered_json(nullptr);
  // The phone that said no, for the row's words ("Declined on …").
  record["peer"] =
      failure && !failure->peer.empty() ? ordered_json(text::utf8_lossy(failure->peer)) : ordered_json(nullptr);
  const bool retry = path && state == "failed" && failure && failure->reason &&
                     (*failure->reason == "path_changing" || *failure->reason == "partial_unsafe");
  record["retry"] = retry;
  if (retry) {
    auto& table = retry_table();
    std::lock_guard lock(table.mutex);
    table.paths[id] = *path;
  }
  (void)app.runtime().emit("velkrin://transfer", record.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

platform::ShellResult<> emit_outbox_count(const platform::AppHandle& app, std::size_t count) {
  if (!app) return {};
  return app.runtime().emit("velkrin://outbox", std::to_string(count));
}

std::string outbox_json(const platform::AppHandle& app) {
  ordered_json out = ordered_json::array();
  const auto state = app_state(app);
  if (!state) return out.dump();
  const auto items = state->outbox_queue.with([](const OutboxQueue& q) { return q.items(); });
  for (const auto& item : items) {
    ordered_json entry;
    entry["kind"] = outbox_kind(item);
    if (const auto* path = file_path(item)) {
      entry["path"] = *path;
    } else if (const auto* c = std::get_if<OutboxClipboard>(&item)) {
      entry["text"] = c->text;
    } else {
      entry["text"] = std::get<OutboxText>(item).text;
    }
    out.push_back(std::move(entry));
  }
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> retry_send(const platform::AppHandle& app, std::uint64_t id) {
  std::optional<std::string> path;
  {
    auto& table = retry_table();
    std::lock_guard lock(table.mutex);
    if (auto node = table.paths.extract(id)) path = std::move(node.mapped());
  }
  if (!path) return std::unexpected(companion::t("error.retryGone"));
  const auto info = platform::real_file_system().info(platform::path_from_utf8(*path), platform::Links::follow);
  if (!info || info->kind != platform::EntryKind::file) return std::unexpected(companion::t("error.fileMoved"));
  spawn_delivery(app, OutboxFile{*path});
  return {};
}

std::expected<void, std::string> cancel_send(const platform::AppHandle& app, std::uint64_t id) {
  if (const auto state = app_state(app)) {
    std::optional<OutboxItem> queued;
    const std::size_t count = state->outbox_queue.with([&](OutboxQueue& q) {
      queued = q.remove(id);
      return q.size();
    });
    if (queued) {
      end_as_cancelled(app, id, *queued);
      (void)emit_outbox_count(app, count);
      return {};
    }
  }
  if (auto job = delivery_worker().drop(id)) {
    end_as_cancelled(app, id, job->item);
    return {};
  }
  std::optional<std::string> path;
  {
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    const auto it = table.paths.find(id);
    if (it == table.paths.end()) return std::unexpected(companion::t("error.sendEnded"));
    table.cancelled.insert(id);
    path = it->second;
  }
  // A file being sent is stopped on its session; one still waiting for the
  // permit sees the mark when its turn comes.
  if (!path->empty()) {
    if (const auto host = running_host(app)) {
      if (auto meta = identity::file_id_for(platform::path_from_utf8(*path))) {
        (void)host::cancel_file_send(*host, encoding::hex_encode(meta->file_id));
      }
    }
  }
  return {};
}

}  // namespace velkrin::app
