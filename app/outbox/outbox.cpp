#include "app/outbox/outbox.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bridge/host_access.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "companion/catalog/status_text.h"
#include "companion/texts/utf8.h"
#include "core/encoding/encoding.h"
#include "core/identity/file_id.h"
#include "core/log/log.h"
#include "host/service/delivery.h"
#include "host/service/host.h"
#include "host/service/peers.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace velkrin::app {

using companion::first_chars;

namespace {

using nlohmann::ordered_json;

constexpr std::size_t kLabelChars = 60;

// Process-wide, as the transfers they count and guard are.
std::atomic<std::uint64_t> g_next_transfer_id{1};
std::uint64_t new_transfer_id() { return g_next_transfer_id.fetch_add(1, std::memory_order_relaxed); }

// One permit, handed out in the order it was asked for.
class SendPermit {
 public:
  // Takes the permit; when another holds it, calls waiting() first (outside
  // the lock) and then waits for its turn.
  template <typename F>
  void acquire(F&& waiting) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    if (ticket != serving_) {
      lock.unlock();
      std::forward<F>(waiting)();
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
  static SendPermit permit;
  return permit;
}

struct RetryTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> paths;  // guarded by mutex
};
RetryTable& retry_table() {
  static RetryTable table;
  return table;
}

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

SendOutcome outcome_of(const host::DeliveryResult& result) {
  if (std::holds_alternative<host::Delivered>(result)) return SendDelivered{};
  if (std::holds_alternative<host::Queued>(result)) return SendNoPhone{};
  const auto& f = std::get<host::Failed>(result).failure;
  return SendFailure{f.detail, f.reason, f.refused_locally};
}

SendOutcome send_through(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host,
                         const OutboxItem& item) {
  if (const auto sender = app.state<PhoneSender>(); sender && sender->send) return sender->send(host, item);
  return outcome_of(host::send_item_to_phones(host, outgoing_of(item)));
}

}  // namespace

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
  if (const auto* c = std::get_if<OutboxClipboard>(&item)) return first_chars(c->text, kLabelChars);
  return first_chars(std::get<OutboxText>(item).text, kLabelChars);
}

namespace {

struct RunningFiles {
  std::mutex mu;
  std::condition_variable ended;
  std::size_t count = 0;  // guarded by mu
};

// Never destroyed: a detached delivery may end while the process exits.
RunningFiles& running_files() {
  static auto* running = new RunningFiles;
  return *running;
}

}  // namespace

bool wait_for_file_deliveries(std::chrono::milliseconds limit) {
  auto& running = running_files();
  std::unique_lock lock(running.mu);
  return running.ended.wait_for(lock, limit, [&] { return running.count == 0; });
}

void spawn_delivery(const platform::AppHandle& app, OutboxItem item) {
  if (!app) return;
  if (file_path(item)) {
    // A file may wait a long time for the permit; it waits on a thread of
    // its own so that the runtime's few workers stay free for texts,
    // clipboards and flushes.
    auto& running = running_files();
    {
      std::lock_guard lock(running.mu);
      ++running.count;
    }
    std::thread([app, item = std::move(item), &running]() mutable {
      {
        // The handle goes before the count does, so that nothing of the
        // application is left on this thread once a waiter goes on.
        const auto handle = std::move(app);
        deliver_outbox_item(handle, std::move(item));
      }
      std::lock_guard lock(running.mu);
      --running.count;
      running.ended.notify_all();
    }).detach();
    return;
  }
  app.runtime().spawn([app, item = std::move(item)]() mutable { deliver_outbox_item(app, std::move(item)); });
}

void send_paths(const platform::AppHandle& app, const std::vector<std::string>& paths) {
  for (const auto& p : paths) spawn_delivery(app, OutboxFile{p});
}

void deliver_outbox_item(const platform::AppHandle& app, OutboxItem item) {
  const std::uint64_t id = new_transfer_id();
  const auto host = running_host(app);
  SendOutcome outcome = SendNoPhone{};
  if (host && !host::connected_peers(*host).empty()) outcome = send_outbox_item(app, host, item, id);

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

SendOutcome send_outbox_item(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host,
                             const OutboxItem& item, std::uint64_t id) {
  PermitHold permit;
  if (file_path(item)) {
    send_permit().acquire([&] { emit_transfer(app, id, item, "next"); });
    permit.taken();
  }
  emit_transfer(app, id, item, "sending");
  SendOutcome outcome = send_through(app, host, item);
  // Reported while the permit is still held: the next file's "sending" comes after it.
  if (std::holds_alternative<SendDelivered>(outcome)) emit_transfer(app, id, item, "delivered");
  return outcome;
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
    const SendOutcome outcome = send_outbox_item(app, host, item, id);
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
  record["label"] = companion::utf8_lossy(outbox_label(item));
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

}  // namespace velkrin::app
