/*
 * Holds the shell's state and runs its main loop. Windows, menus, tray icons, shortcuts and
 * notifications live in one model under mu_, while functions for the main thread wait in a queue
 * under queue_mu_. Calls and system events that need the program's handlers are posted there, and
 * run_loop() takes them one at a time until an exit code is set; the handlers run with neither
 * lock held. Background tasks go through spawn() to a separate pool, which the loop's end
 * finishes. start() fills the model and has to come before the loop.
 */
#include "app/shell/shell_core.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "companion/catalog/catalog.h"
#include "companion/settings/json_node.h"
#include "core/log/log.h"
#include "platform/folders.h"
#include "platform/thread_name.h"

namespace velkrin::app::shell {

namespace {

using platform::ShellErrorKind;
using platform::ShellResult;

constexpr unsigned kRuntimeThreads = 4;
// How long the loop's end waits for the background tasks still running.
constexpr std::chrono::milliseconds kRuntimeFinishLimit{10000};
// Names of events kept for a window whose pages do not listen yet.
constexpr std::size_t kMaxUnheardEvents = 32;

// JSON from a page: checked by the strict, depth-bounded reader first.
std::optional<nlohmann::json> parse_page_json(std::string_view text) {
  // The second parse is told not to throw: on failure it gives a discarded value, which is no
  // object, so answer_builtin() rejects it like text the first reader refused.
  if (!companion::parse_json(text)) return std::nullopt;
  return nlohmann::json::parse(text, nullptr, false);
}

// A page's own words (a command's name) may be any bytes: what is not UTF-8
// is answered replaced, never thrown.
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives a page's call at most one answer, from whichever thread comes first. The command's handler
// and the shell share one, so a late second answer, such as not_found after the handler has
// already resolved, finds reply_ empty and does nothing.
class CoreResponder final : public platform::Responder {
 public:
  explicit CoreResponder(PageReply reply) : reply_(std::move(reply)) {}
  void resolve(std::string json) override { answer({PageAnswer::Kind::resolved, std::move(json)}); }
  void reject(std::string json) override { answer({PageAnswer::Kind::rejected, std::move(json)}); }
  void answer(PageAnswer a) {
    PageReply reply;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but called after it, so the reply may take its time or call
      // answer() again without blocking on mu_.
      reply = std::exchange(reply_, nullptr);
    }
    if (reply) reply(std::move(a));
  }

 private:
  std::mutex mu_;
  PageReply reply_;  // guarded by mu_; emptied by the first answer
};

}  // namespace

// The asynchronous runtime: a few workers over a shared queue. The loop's end
// waits for the tasks that are running and then for the workers themselves
// (finish()): a worker still ending would meet the libraries' exit handlers
// (OpenSSL's frees the per-thread state that the worker's own end frees
// too). A core that goes without that end, perhaps on a worker holding its
// last handle, lets them go instead: a worker never joins itself.
struct ShellCore::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  std::vector<std::thread> workers;         // guarded by mu
  std::size_t running = 0;                  // guarded by mu
  bool stop = false;                        // guarded by mu
  bool started = false;                     // guarded by mu

  // Each worker holds the pool by shared pointer, so one that was detached by the core's
  // destructor can still use the mutex and the queue after the core is gone.
  static void work(std::shared_ptr<Pool> pool) {
    platform::set_current_thread_name("velkrin-runtime");
    std::unique_lock lock(pool->mu);
    for (;;) {
      pool->cv.wait(lock, [&] { return pool->stop || !pool->tasks.empty(); });
      // Looked at before the queue: once stop is set, a worker takes no further task, even if one
      // waits.
      if (pool->stop) return;
      std::function<void()> task = std::move(pool->tasks.front());
      pool->tasks.pop_front();
      ++pool->running;
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before it counts as done
      lock.lock();
      // Only the last running task wakes finish(). With two running, the first to end brings the
      // count to 1 and wakes no one.
      if (--pool->running == 0) pool->idle.notify_all();
    }
  }

  // Takes no more tasks, drops those not started, and waits for the running
  // ones within the limit, then for the workers' end; whether none is left.
  bool finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // Set before the wait, so running can only fall from here on: idle workers leave instead of
    // taking a task.
    stop = true;
    tasks.clear();
    cv.notify_all();
    if (!idle.wait_for(lock, limit, [&] { return running == 0; })) return false;
    // Joined without the lock, since a worker must take mu again to see stop and return; joining
    // under it would wait for ever. After a timeout the threads stay in workers, and
    // finish_runtime() ends the process.
    std::vector<std::thread> ending = std::exchange(workers, {});
    lock.unlock();
    for (auto& worker : ending) worker.join();
    return true;
  }
};

ShellCore::ShellCore(platform::ShellSetup setup, platform::ShellConfig config)
    : setup_(std::move(setup)), config_(std::move(config)), pool_(std::make_shared<Pool>()) {}

// Marks the watch over first, for a thread that may still be in wait_for_end(), then lets the
// workers go without waiting for them. dropped is declared before the lock and so destroyed after
// it is released: whatever the tasks' captures do when they are destroyed happens without
// pool_->mu.
ShellCore::~ShellCore() {
  exit_watch_->mark_over();
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(pool_->mu);
  pool_->stop = true;
  dropped.swap(pool_->tasks);
  for (auto& worker : std::exchange(pool_->workers, {})) worker.detach();
  pool_->cv.notify_all();
}

// Fills the model from set-up and configuration: states first, then windows, then shortcuts. The
// loop's first round reports skipped_shortcuts_ afterwards. A desktop has to be attached by now,
// or register_shortcut() only notes the keys and asks the system for none.
void ShellCore::start() {
  for (auto& [type, value] : setup_.states) manage_state(type, value);
  for (const auto& w : config_.windows) create_window(w);
  for (const auto& plugin : setup_.plugins) {
    if (const auto* shortcuts = std::get_if<platform::GlobalShortcutPlugin>(&plugin)) {
      for (const auto& s : shortcuts->shortcuts) {
        // A key another program holds is skipped; the rest of the program
        // works without it. Told once logging runs, after set-up.
        if (auto made = register_shortcut(s); !made) skipped_shortcuts_.emplace_back(s.accelerator, made.error().message);
      }
    }
  }
}

// desktop_ is read without a lock by the other methods, so it has to be set before other threads
// use the core.
void ShellCore::attach_desktop(std::shared_ptr<platform::Desktop> desktop) { desktop_ = std::move(desktop); }

void ShellCore::remove_desktop_icons() {
  if (!desktop_) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, tray] : trays_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)desktop_->remove_tray(id);
}

// The desktop may call these from its own thread. Each holds the core weakly, because the core
// holds the desktop: strong references would keep both alive for ever. tray_menu answers at once
// with a copy made under mu_, end_requested blocks its caller, and the others only post work to
// the loop. The core must be owned by a shared_ptr, or the weak pointer is empty and the callbacks
// do nothing.
platform::DesktopCallbacks ShellCore::desktop_callbacks() {
  const std::weak_ptr<ShellCore> weak = weak_from_this();
  platform::DesktopCallbacks c;
  c.tray_event = [weak](const std::string& id, platform::TrayIconEvent event) {
    if (auto self = weak.lock()) self->tray_icon_event(id, event);
  };
  c.tray_menu = [weak](const std::string& id) -> std::optional<platform::Menu> {
    const auto self = weak.lock();
    if (!self) return std::nullopt;
    std::lock_guard lock(self->mu_);
    const auto tray = self->trays_.find(id);
    // The tray stores only the menu's id, so a menu changed by set_menu_text() is found here in
    // its new state.
    if (tray == self->trays_.end() || !tray->second.config.menu_id) return std::nullopt;
    const auto menu = self->menus_.find(*tray->second.config.menu_id);
    if (menu == self->menus_.end()) return std::nullopt;
    return menu->second;
  };
  c.menu_chosen = [weak](const std::string& id, const std::string& entry) {
    if (auto self = weak.lock()) self->tray_menu_chosen(id, entry);
  };
  c.balloon_clicked = [weak](std::uint64_t id) {
    if (auto self = weak.lock()) self->notification_clicked(id);
  };
  c.shortcut_pressed = [weak](const platform::Shortcut& shortcut) {
    if (auto self = weak.lock()) self->shortcut_event(shortcut, platform::ShortcutState::pressed);
  };
  c.end_requested = [weak](std::chrono::milliseconds allowed) { wait_for_end(weak, allowed); };
  c.close_requested = [weak] {
    if (auto self = weak.lock()) self->request_quit();
  };
  return c;
}

// ---- Event loop ---------------------------------------------------------------

std::expected<int, std::string> ShellCore::run_loop() {
  // Set-up and what is queued already run here first. A value means the loop is over before it
  // waited: an exit code, or the set-up's error, for which finish_runtime() gets 1 as the
  // process's code in case it must end at once.
  if (auto idle = run_until_idle(); idle) {
    finish_runtime(idle->value_or(1));
    return *idle;
  }
  int code = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      // An exit goes before waiting functions: those still queued are dropped, not run.
      // loop_ended_ is set under the same lock, so no post() can slip in after the queue is
      // cleared.
      if (exit_code_) {
        loop_ended_ = true;
        queue_.clear();
        code = *exit_code_;
        break;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without queue_mu_, since the function may itself call post() or exit().
    fn();
  }
  finish_runtime(code);
  return code;
}

void ShellCore::finish_runtime(int code) {
  // A task waiting for a dialog's answer would hold up the end: the open
  // dialogs answer as cancelled.
  if (desktop_) desktop_->close_dialogs();
  if (pool_->finish(kRuntimeFinishLimit)) return;
  // A task still running would meet the process's own clean-up (static
  // objects, libraries' exit handlers) on its way: end without them.
  log::warn("a background task was still running at the end; the program ends without its clean-up");
  // _Exit runs no destructors and no atexit handlers, so the log and the C streams are flushed by
  // hand before it.
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Runs what is queued and returns instead of waiting: nullopt when the queue is empty, the code
// once an exit was asked for, the error when set-up failed. It may be called repeatedly; set-up
// runs the first time only, before any queued function.
std::optional<std::expected<int, std::string>> ShellCore::run_until_idle() {
  if (!setup_done_) {
    setup_done_ = true;
    if (setup_.on_setup) {
      if (auto r = setup_.on_setup(handle()); !r) {
        {
          std::lock_guard lock(queue_mu_);
          loop_ended_ = true;
          queue_.clear();
        }
        // A failed set-up ends the loop for good, and ask_exit() may not have been called on the
        // way, so the watch is marked over here too.
        exit_watch_->mark_over();
        return std::unexpected(r.error());
      }
    }
    for (const auto& [shortcut, why] : skipped_shortcuts_) {
      log::warn("global shortcut not registered", {{"shortcut", shortcut}, {"error", why}});
    }
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue_mu_);
      if (exit_code_) {
        loop_ended_ = true;
        queue_.clear();
        return *exit_code_;
      }
      if (queue_.empty()) return std::nullopt;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// The way onto the main thread, from any thread. Functions run in the order they were posted. It
// refuses as soon as an exit code is set, even while the loop has not noticed yet, so a caller
// that owes someone an answer needs to look at the result, as call_from_page() does.
ShellResult<> ShellCore::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mu_);
  if (loop_ended_ || exit_code_) return std::unexpected(error(ShellErrorKind::closed, "the event loop has ended"));
  queue_.push_back(std::move(fn));
  // All: a thread in end_requested waits on it too.
  queue_cv_.notify_all();
  return {};
}

bool ShellCore::ask_exit(int code) {
  {
    std::lock_guard lock(queue_mu_);
    if (loop_ended_) return false;
    // The first code stands: exit(3) followed by exit(0) ends with 3, and both calls report
    // success while the loop has not ended.
    if (!exit_code_) exit_code_ = code;
    queue_cv_.notify_all();
  }
  // Marked when the exit is asked for, not when the loop has ended: that is what a thread in
  // wait_for_end() waits for.
  exit_watch_->mark_over();
  return true;
}

ShellResult<> ShellCore::exit(int code) {
  if (!ask_exit(code)) return std::unexpected(error(ShellErrorKind::closed, "the event loop has ended"));
  return {};
}

void ShellCore::spawn(std::function<void()> fn) {
  std::unique_lock lock(pool_->mu);
  if (pool_->stop) {
    // The runtime has ended: a task queued now would never run, and what it
    // holds (often the program's handle) would never be let go.
    lock.unlock();
    log::debug("background task refused: the runtime has ended");
    fn = nullptr;
    return;
  }
  if (!pool_->started) {
    pool_->started = true;
    // The workers start with the first task, so a program that spawns none has no runtime threads.
    // They need pool_->mu to begin, so they wait until the task below is queued.
    for (unsigned i = 0; i < kRuntimeThreads; ++i) pool_->workers.emplace_back(Pool::work, pool_);
  }
  pool_->tasks.push_back(std::move(fn));
  pool_->cv.notify_one();
}

// ---- States -------------------------------------------------------------------

bool ShellCore::manage_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  // emplace leaves a value that is there already alone: the first of a type stays, and a second
  // call with that type answers false.
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ShellCore::find_state(std::type_index type) const {
  std::lock_guard lock(mu_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// ---- Calls from pages ---------------------------------------------------------

bool ShellCore::label_admitted(std::string_view label) const {
  // One matching rule is enough, whatever its command: a window no rule names may call nothing,
  // not even the program's own commands.
  return std::any_of(config_.access.begin(), config_.access.end(), [&](const platform::AccessRule& rule) {
    return std::any_of(rule.windows.begin(), rule.windows.end(),
                       [&](const std::string& p) { return platform::window_pattern_matches(p, label); });
  });
}

// A call takes one of two ways. A name starting with "plugin:" needs a rule that pairs that very
// command with this window, and is answered on the calling thread. Other names need only an
// admitted window and go to on_command on the main thread, whose handler answers through the
// responder, at once or later.
void ShellCore::call_from_page(const std::string& label, std::string command, std::string args_json,
                               PageReply reply,
                               std::function<std::shared_ptr<platform::Channel>(std::uint64_t)> channels) {
  if (!label_admitted(label) || !has_window(label)) {
    reply({PageAnswer::Kind::refused, json_text("refused: window " + label)});
    return;
  }
  if (command.starts_with("plugin:")) {
    const bool admitted = std::any_of(config_.access.begin(), config_.access.end(), [&](const platform::AccessRule& r) {
      // Both must come from the same rule: one that allows plugin:event|emit for window "main"
      // gives window "side" nothing, though another rule may admit "side".
      return r.command == command && std::any_of(r.windows.begin(), r.windows.end(), [&](const std::string& p) {
               return platform::window_pattern_matches(p, label);
             });
    });
    if (!admitted) {
      reply({PageAnswer::Kind::refused, json_text(command + " not allowed for window " + label)});
      return;
    }
    answer_builtin(label, command, args_json, reply);
    return;
  }
  auto responder = std::make_shared<CoreResponder>(std::move(reply));
  auto posted = post([self = shared_from_this(), label, command = std::move(command), args = std::move(args_json),
                      responder, channels = std::move(channels)]() mutable {
    platform::Invocation inv{command, args.empty() ? "{}" : std::move(args), label, responder, std::move(channels)};
    // The handler's false means it does not know the command. A missing handler counts the same,
    // so the page gets not_found instead of waiting.
    const bool known = self->setup_.on_command && self->setup_.on_command(self->handle(), std::move(inv));
    if (!known) responder->answer({PageAnswer::Kind::not_found, json_text("command " + command + " not found")});
  });
  if (!posted) responder->answer({PageAnswer::Kind::rejected, json_text(posted.error().message)});
}

void ShellCore::answer_builtin(const std::string& label, const std::string& command, const std::string& args_json,
                               const PageReply& reply) {
  const auto args = parse_page_json(args_json.empty() ? "{}" : args_json);
  if (!args || !args->is_object()) {
    reply({PageAnswer::Kind::rejected, json_text("invalid arguments for " + command)});
    return;
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto payload = [&]() { return args->contains("payload") ? (*args)["payload"].dump() : std::string("null"); };
  const std::string null = "null";
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    const auto event = text("event");
    if (!event) {
      reply({PageAnswer::Kind::rejected, json_text("missing event")});
      return;
    }
    // listen() also sends what was kept under this name, so a page can get the event before the
    // answer to its listen call.
    if (command.ends_with("|listen")) {
      (void)listen(label, *event);
    } else {
      std::lock_guard lock(mu_);
      if (const auto it = windows_.find(label); it != windows_.end()) it->second.listening.erase(*event);
    }
    reply({PageAnswer::Kind::resolved, null});
  } else if (command == "plugin:event|emit") {
    const auto event = text("event");
    if (!event) return reply({PageAnswer::Kind::rejected, json_text("missing event")});
    emit(*event, payload());
    reply({PageAnswer::Kind::resolved, null});
  } else if (command == "plugin:event|emit_to") {
    const auto event = text("event");
    const auto target = text("target");
    if (!event || !target) return reply({PageAnswer::Kind::rejected, json_text("missing event or target")});
    emit_to(*target, *event, payload());
    reply({PageAnswer::Kind::resolved, null});
  } else if (command == "plugin:app|name") {
    reply({PageAnswer::Kind::resolved, json_text(config_.identity.product_name)});
  } else if (command == "plugin:app|version") {
    reply({PageAnswer::Kind::resolved, json_text(config_.identity.version)});
  } else if (command == "plugin:app|identifier") {
    reply({PageAnswer::Kind::resolved, json_text(config_.identity.identifier)});
  } else {
    reply({PageAnswer::Kind::not_found, json_text("command " + command + " not found")});
  }
}

// ---- Events from the system ---------------------------------------------------

void ShellCore::window_event(const std::string& label, platform::WindowEvent event) {
  post([self = shared_from_this(), label, event = std::move(event)]() mutable {
    // Looked up again when the function runs, because the window may have gone since the event was
    // posted.
    if (!self->has_window(label)) return;
    if (self->setup_.on_window_event) self->setup_.on_window_event(self->handle(), label, event);
    // close_prevented is read only after the handler has run; if it is unset then, or there is no
    // handler, the window goes.
    if (event.kind == platform::WindowEventKind::close_requested && !event.close_prevented) {
      self->destroy_window(label);
    }
  });
}

void ShellCore::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    // Erasing decides who reports the end: a second call for the same label finds nothing and
    // returns, so destroyed is told once for each window.
    if (windows_.erase(label) == 0) return;
  }
  window_destroyed(label);
  platform::WindowEvent destroyed{platform::WindowEventKind::destroyed, {}, false};
  if (setup_.on_window_event) setup_.on_window_event(handle(), label, destroyed);
}

void ShellCore::tray_menu_chosen(const std::string& tray_id, const std::string& entry_id) {
  post([self = shared_from_this(), tray_id, entry_id] {
    std::function<void(const platform::AppHandle&, const std::string&)> handler;
    {
      std::lock_guard lock(self->mu_);
      const auto it = self->trays_.find(tray_id);
      if (it == self->trays_.end()) return;
      // Copied, so the handler runs without mu_ and may call methods that take it, such as
      // set_tray_tooltip(), or replace the tray itself.
      handler = it->second.config.on_menu;
    }
    if (handler) handler(self->handle(), entry_id);
  });
}

void ShellCore::tray_icon_event(const std::string& tray_id, platform::TrayIconEvent event) {
  post([self = shared_from_this(), tray_id, event] {
    std::function<void(const platform::AppHandle&, const platform::TrayIconEvent&)> handler;
    {
      std::lock_guard lock(self->mu_);
      const auto it = self->trays_.find(tray_id);
      if (it == self->trays_.end()) return;
      handler = it->second.config.on_icon_event;
    }
    if (handler) handler(self->handle(), event);
  });
}

void ShellCore::shortcut_event(const platform::Shortcut& shortcut, platform::ShortcutState state) {
  post([self = shared_from_this(), shortcut, state] {
    {
      std::lock_guard lock(self->mu_);
      // A key unregistered between the press and this function's turn is dropped here.
      if (std::find(self->shortcuts_.begin(), self->shortcuts_.end(), shortcut) == self->shortcuts_.end()) return;
    }
    for (const auto& plugin : self->setup_.plugins) {
      if (const auto* p = std::get_if<platform::GlobalShortcutPlugin>(&plugin); p && p->handler) {
        p->handler(self->handle(), shortcut, state);
      }
    }
  });
}

void ShellCore::later_start(std::vector<std::string> args, std::string working_folder) {
  post([self = shared_from_this(), args = std::move(args), cwd = std::move(working_folder)]() mutable {
    for (const auto& plugin : self->setup_.plugins) {
      if (const auto* p = std::get_if<platform::SingleInstancePlugin>(&plugin); p && p->on_second_instance) {
        p->on_second_instance(self->handle(), args, cwd);
      }
    }
  });
}

void ShellCore::notification_clicked(std::uint64_t notification_id) {
  post([self = shared_from_this(), notification_id] {
    std::optional<platform::NotificationAction> action;
    {
      std::lock_guard lock(self->mu_);
      // 0: a click the desktop can no longer tie to a balloon.
      const auto shown = self->shown_notifications_.find(notification_id);
      // Id 0 goes on without needing a kept notification; any other id no longer kept is ignored.
      // A kept notification without an action type also ends at the main window below.
      if (notification_id != 0 && shown == self->shown_notifications_.end()) return;
      const platform::Notification* n = shown == self->shown_notifications_.end() ? nullptr : &shown->second;
      if (n != nullptr && n->action_type) {
        action = platform::NotificationAction{{}, *n->action_type, n->data};
        for (const auto& type : self->action_types_) {
          // A click names no button, so the type's first action stands for it. With a type that
          // was never registered, or has no actions, action_id stays empty and the listeners are
          // still told.
          if (type.id == *n->action_type && !type.actions.empty()) action->action_id = type.actions.front().id;
        }
      }
    }
    if (action) {
      self->notification_action(*action);
      return;
    }
    // A plain notification stands for the program: its click brings the
    // main window forward, as a click on a toast does.
    (void)self->unminimize_window("main");
    (void)self->show_window("main");
    (void)self->focus_window("main");
  });
}

void ShellCore::request_quit() {
  (void)post([self = shared_from_this()] {
    // With a handler set, ending is left to it: nothing here exits unless it calls exit().
    if (self->setup_.on_quit_request) self->setup_.on_quit_request(self->handle());
    else (void)self->exit(0);
  });
}

void ShellCore::end_requested(std::chrono::milliseconds allowed) { wait_for_end(weak_from_this(), allowed); }

void ShellCore::wait_for_end(const std::weak_ptr<ShellCore>& weak, std::chrono::milliseconds allowed) {
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  std::shared_ptr<ExitWatch> watch;
  // The shell is held only while the quit is asked for: a wait that held it
  // could end with the last hold on the desktop's own thread.
  if (auto self = weak.lock()) {
    self->request_quit();
    watch = self->exit_watch_;
  }
  if (watch) watch->wait_until(deadline);
}

void ShellCore::notification_action(const platform::NotificationAction& action) {
  post([self = shared_from_this(), action] {
    std::vector<std::function<void(const platform::NotificationAction&)>> listeners;
    {
      std::lock_guard lock(self->mu_);
      // The list is copied so that a listener may add another through on_notification_action()
      // without a deadlock; the new one is first told of the next action.
      listeners = self->action_listeners_;
    }
    for (const auto& l : listeners) l(action);
  });
}

// ---- Events to pages ------------------------------------------------------

ShellResult<> ShellCore::emit(std::string_view name, std::string payload_json) {
  // Sent only to windows listening under this name at this moment; unlike emit_to(), nothing is
  // kept for the others, and a failed delivery is not kept either. The labels are gathered first,
  // so deliver_to_pages() runs without mu_.
  emitted(std::nullopt, name, payload_json);
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [label, w] : windows_) {
      if (w.listening.contains(std::string(name))) targets.push_back(label);
    }
  }
  for (const auto& label : targets) deliver_to_pages(label, name, payload_json);
  return {};
}

// Delivers to one window, or keeps the payload until its page can take it: when the window does
// not listen for the name, and also when delivery fails. Two emits of "state" before the page
// listens leave only the second, which listen() then sends.
ShellResult<> ShellCore::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
  emitted(label, name, payload_json);
  {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    if (!it->second.listening.contains(std::string(name))) {
      // Kept under the lock that a listen takes too, so the listen finds it.
      keep_unheard(it->second, name, std::move(payload_json));
      return {};
    }
    // This one supersedes any kept before it.
    if (const auto kept = it->second.unheard.find(name); kept != it->second.unheard.end())
      it->second.unheard.erase(kept);
  }
  const std::string target(label);
  // The lock was released for the delivery, so a newer payload may have been kept meanwhile;
  // keep_unless_newer() then leaves that one in place.
  if (!deliver_to_pages(target, name, payload_json)) keep_unless_newer(target, name, std::move(payload_json));
  return {};
}

ShellResult<> ShellCore::listen(std::string_view label, std::string_view name) {
  std::string target(label);
  {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    // Entered before the hand-over, which sends only to a window that listens. From here on
    // emit_to() tries to deliver first instead of keeping at once.
    it->second.listening.emplace(name);
  }
  hand_over_kept(target, name);
  return {};
}

void ShellCore::keep_unless_newer(const std::string& label, std::string_view name, std::string payload_json) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it != windows_.end() && !it->second.unheard.contains(name))
    keep_unheard(it->second, name, std::move(payload_json));
}

// The caller holds mu_. One payload is kept for each name, the latest. With 32 names kept, a new
// payload for one of them still replaces the old, while a 33rd name is dropped without a word.
void ShellCore::keep_unheard(WindowModel& w, std::string_view name, std::string payload_json) {
  // Bounded: a page may emit to another window under names of its own.
  if (const auto kept = w.unheard.find(name); kept != w.unheard.end())
    kept->second = std::move(payload_json);
  else if (w.unheard.size() < kMaxUnheardEvents)
    w.unheard.emplace(std::string(name), std::move(payload_json));
}

void ShellCore::hand_over_kept(const std::string& label, std::string_view name) {
  std::string payload;
  {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.listening.contains(std::string(name))) return;
    const auto kept = it->second.unheard.find(name);
    if (kept == it->second.unheard.end()) return;
    // Taken out under the lock, so two threads handing over at once cannot both send it. If no
    // page takes it, it goes back unless something newer was kept since.
    payload = std::move(kept->second);
    it->second.unheard.erase(kept);
  }
  if (!deliver_to_pages(label, name, payload)) keep_unless_newer(label, name, std::move(payload));
}

void ShellCore::page_connected(const std::string& label) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Names only: hand_over_kept() takes mu_ itself and erases from unheard, which this loop is
    // still walking. It checks again that the window listens.
    for (const auto& [name, payload] : it->second.unheard) {
      if (it->second.listening.contains(name)) names.push_back(name);
    }
  }
  for (const auto& name : names) hand_over_kept(label, name);
}

// ---- Windows --------------------------------------------------------------

platform::ShellError ShellCore::no_window(std::string_view label) const {
  return error(ShellErrorKind::not_found, "no window \"" + std::string(label) + "\"");
}

std::vector<std::string> ShellCore::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool ShellCore::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

std::optional<WindowModel> ShellCore::window_model(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

ShellResult<> ShellCore::create_window(platform::WindowConfig config) {
  const std::string label = config.label;
  const bool visible = config.visible;
  {
    std::lock_guard lock(mu_);
    if (windows_.find(label) != windows_.end()) {
      return std::unexpected(error(ShellErrorKind::failed, "a window \"" + label + "\" exists already"));
    }
    WindowModel w;
    w.inner = config.size;
    w.position = config.position;
    w.always_on_top = config.always_on_top;
    w.config = std::move(config);
    windows_.emplace(label, std::move(w));
  }
  if (visible) return show_window(label);
  return {};
}

ShellResult<> ShellCore::show_window(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.visible = true;
  }
  // Called on each show, also when the window was visible already, and without mu_, so that it may
  // use the model.
  window_shown(std::string(label));
  return {};
}

ShellResult<> ShellCore::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.visible = false;
  // A hidden window cannot keep the focus; show_window() does not give it back, focus_window()
  // does.
  it->second.focused = false;
  return {};
}

ShellResult<> ShellCore::unminimize_window(std::string_view label) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.minimized = false;
  return {};
}

ShellResult<> ShellCore::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  // Cleared only after the label was found, so an unknown label leaves the focus where it was.
  // Afterwards exactly one window has it.
  for (auto& [l, w] : windows_) w.focused = false;
  it->second.focused = true;
  return {};
}

// Asks rather than closes: the request goes through the loop, where the handler may prevent it.
// Success therefore means the window was there, not that it is gone.
ShellResult<> ShellCore::close_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(no_window(label));
  window_event(std::string(label), platform::WindowEvent{platform::WindowEventKind::close_requested, {}, false});
  return {};
}

ShellResult<bool> ShellCore::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return it->second.visible;
}

ShellResult<> ShellCore::set_always_on_top(std::string_view label, bool on) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.always_on_top = on;
  return {};
}

ShellResult<> ShellCore::set_fullscreen(std::string_view label, bool on) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.fullscreen = on;
  return {};
}

ShellResult<> ShellCore::clear_effects(std::string_view label) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.effects_cleared = true;
  return {};
}

ShellResult<platform::Size> ShellCore::inner_size(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return it->second.inner;
}

// The model has no frame of its own: the outer size is the inner size.
ShellResult<platform::Size> ShellCore::outer_size(std::string_view label) const { return inner_size(label); }

ShellResult<> ShellCore::set_inner_size(std::string_view label, platform::Size size) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  const auto min = it->second.config.min_size.value_or(platform::Size{});
  // Each side is raised to the configured minimum on its own: with a minimum of 400 by 300, a
  // request for 200 by 500 gives 400 by 500.
  it->second.inner = {std::max(size.width, min.width), std::max(size.height, min.height)};
  return {};
}

ShellResult<> ShellCore::set_outer_position(std::string_view label, platform::Position position) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.position = position;
  return {};
}

// Where a page is shown is the browser's business: the shell cannot tell the
// monitor.
ShellResult<std::optional<platform::MonitorInfo>> ShellCore::current_monitor(std::string_view label) const {
  if (!has_window(label)) return std::unexpected(no_window(label));
  return std::optional<platform::MonitorInfo>();
}

void ShellCore::set_monitors(std::vector<platform::MonitorArea> monitors, std::size_t primary_index) {
  std::lock_guard lock(mu_);
  // Reset first, so an index past the end, such as 2 with two monitors or any with none, leaves no
  // primary monitor rather than the former one.
  primary_monitor_.reset();
  if (primary_index < monitors.size()) primary_monitor_ = monitors[primary_index];
}

ShellResult<std::optional<platform::MonitorArea>> ShellCore::primary_monitor() const {
  std::lock_guard lock(mu_);
  return primary_monitor_;
}

ShellResult<> ShellCore::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.ignore_cursor_events = ignore;
  return {};
}

// ---- Menus and tray ---------------------------------------------------------

ShellResult<> ShellCore::create_menu(std::string menu_id, platform::Menu menu) {
  std::lock_guard lock(mu_);
  // An existing menu of this id is replaced; trays that name it get the new one at their next
  // tray_menu call.
  menus_[std::move(menu_id)] = std::move(menu);
  return {};
}

ShellResult<> ShellCore::set_menu_text(std::string_view menu_id, std::string_view entry_id, std::string text) {
  std::lock_guard lock(mu_);
  const auto it = menus_.find(menu_id);
  if (it == menus_.end()) return std::unexpected(error(ShellErrorKind::not_found, "no menu " + std::string(menu_id)));
  for (auto& e : it->second.entries) {
    if (e.id == entry_id) {
      e.text = std::move(text);
      return {};
    }
  }
  return std::unexpected(error(ShellErrorKind::not_found, "no menu entry " + std::string(entry_id)));
}

std::optional<platform::Menu> ShellCore::menu_model(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = menus_.find(id);
  if (it == menus_.end()) return std::nullopt;
  return it->second;
}

ShellResult<> ShellCore::create_tray(platform::TrayConfig config) {
  std::unique_lock lock(mu_);
  // The menu has to be created first. Checked before anything is stored, so a refused tray leaves
  // an existing one of the same id untouched.
  if (config.menu_id && menus_.find(*config.menu_id) == menus_.end()) {
    return std::unexpected(error(ShellErrorKind::not_found, "no menu " + *config.menu_id));
  }
  const std::string id = config.id;
  const std::string tooltip = config.tooltip;
  const auto icon = config.icon;
  trays_[id] = TrayModel{std::move(config)};
  lock.unlock();
  if (desktop_) {
    // Kept in the model when the notification area is not there yet: the
    // desktop adds it when the taskbar starts.
    if (auto shown = desktop_->set_tray(id, tooltip, icon); !shown) {
      log::warn("tray icon not shown yet", {{"error", shown.error().message}});
    }
  }
  return {};
}

bool ShellCore::has_tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  return trays_.find(id) != trays_.end();
}

std::optional<TrayModel> ShellCore::tray_model(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

ShellResult<> ShellCore::set_tray_tooltip(std::string_view id, std::string tooltip) {
  {
    std::lock_guard lock(mu_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(error(ShellErrorKind::not_found, "no tray icon"));
    // The model changes first, so it holds the new text even when the desktop's call then fails
    // and that error is returned.
    it->second.config.tooltip = tooltip;
  }
  if (desktop_) return desktop_->set_tray(std::string(id), tooltip, std::nullopt);
  return {};
}

ShellResult<> ShellCore::set_tray_icon(std::string_view id, platform::Image icon) {
  std::string tooltip;
  {
    std::lock_guard lock(mu_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(error(ShellErrorKind::not_found, "no tray icon"));
    it->second.config.icon = icon;
    tooltip = it->second.config.tooltip;
  }
  if (desktop_) return desktop_->set_tray(std::string(id), tooltip, icon);
  return {};
}

// ---- Plugins this shell cannot offer on its own ------------------------------

// Kept for their clicks; a balloon is gone long before this many follow it.
constexpr std::size_t kShownNotificationsKept = 32;

ShellResult<> ShellCore::show_notification(platform::Notification notification) {
  if (!desktop_) return std::unexpected(error(ShellErrorKind::unsupported, "notifications are not available"));
  std::string tray;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Balloons come from the notification area's icon: the program's own.
    if (trays_.empty()) return std::unexpected(error(ShellErrorKind::not_found, "no tray icon to show it"));
    tray = trays_.begin()->first;
    id = next_notification_++;
    // Kept before the balloon is shown, so a click that comes at once finds it. The entry stays
    // when show_balloon() fails.
    shown_notifications_.emplace(id, notification);
    while (shown_notifications_.size() > kShownNotificationsKept) shown_notifications_.erase(shown_notifications_.begin());
  }
  return desktop_->show_balloon(tray, notification.title, notification.body, id);
}

ShellResult<> ShellCore::register_action_types(std::vector<platform::NotificationActionType> types) {
  if (!desktop_) return std::unexpected(error(ShellErrorKind::unsupported, "notifications are not available"));
  std::lock_guard lock(mu_);
  for (auto& t : types) {
    // A type given again replaces the one known under its id, also within one list. The erase
    // comes before the move, which may empty t.id.
    std::erase_if(action_types_, [&](const auto& known) { return known.id == t.id; });
    action_types_.push_back(std::move(t));
  }
  return {};
}

void ShellCore::on_notification_action(std::function<void(const platform::NotificationAction&)> listener) {
  std::lock_guard lock(mu_);
  action_listeners_.push_back(std::move(listener));
}

void ShellCore::pick_paths(
    platform::FileDialog dialog,
    std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) {
  if (!desktop_) {
    post([done = std::move(done)] {
      // Shown to the user as it is: in the catalog's words, not the shell's.
      done(std::unexpected(error(ShellErrorKind::unsupported, companion::t("error.dialogsUnavailable"))));
    });
    return;
  }
  // The answer comes on the dialog's thread; the caller gets it on the main
  // thread, as without a desktop.
  desktop_->pick_paths(std::move(dialog), [weak = weak_from_this(), done = std::move(done)](auto result) mutable {
    // One answer always comes, so that no one waits for it in vain: once the
    // loop has ended, on the dialog's thread, as a failure.
    auto shared_done = std::make_shared<decltype(done)>(std::move(done));
    if (const auto self = weak.lock()) {
      // A refused post() destroys its function along with the result; shared_done keeps the
      // callback itself, which the fallback below still needs.
      if (self->post([shared_done, result = std::move(result)]() mutable { (*shared_done)(std::move(result)); })) {
        return;
      }
    }
    (*shared_done)(std::unexpected(error(ShellErrorKind::closed, "the program is ending")));
  });
}

std::vector<std::string> ShellCore::autostart_args() const {
  for (const auto& plugin : setup_.plugins) {
    if (const auto* p = std::get_if<platform::AutostartPlugin>(&plugin)) return p->launch_args;
  }
  return {};
}

ShellResult<> ShellCore::set_autostart(bool enabled) {
  if (!desktop_) return std::unexpected(error(ShellErrorKind::unsupported, companion::t("error.autostartUnavailable")));
  // The entry goes by the product's name, and autostart_enabled() asks under the same one; if they
  // differed, the answer would not be about this entry.
  return platform::set_autostart_entry(config_.identity.product_name, autostart_args(), enabled);
}

ShellResult<bool> ShellCore::autostart_enabled() const {
  if (!desktop_) return std::unexpected(error(ShellErrorKind::unsupported, companion::t("error.autostartUnavailable")));
  return platform::autostart_entry_enabled(config_.identity.product_name);
}

// Registered shortcuts are kept; whether the system delivers them is the
// derived shell's.
ShellResult<> ShellCore::register_shortcut(platform::Shortcut shortcut) {
  {
    std::lock_guard lock(mu_);
    if (std::find(shortcuts_.begin(), shortcuts_.end(), shortcut) != shortcuts_.end()) {
      return std::unexpected(error(ShellErrorKind::failed, shortcut.accelerator + " is registered already"));
    }
  }
  // Only a key the system gave us is kept: one another program holds is not.
  if (desktop_) {
    if (auto taken = desktop_->register_hotkey(shortcut); !taken) return taken;
  }
  std::lock_guard lock(mu_);
  shortcuts_.push_back(std::move(shortcut));
  return {};
}

ShellResult<> ShellCore::unregister_shortcut(const platform::Shortcut& shortcut) {
  {
    std::lock_guard lock(mu_);
    const auto it = std::find(shortcuts_.begin(), shortcuts_.end(), shortcut);
    if (it == shortcuts_.end()) return std::unexpected(error(ShellErrorKind::not_found, shortcut.accelerator));
    // Removed from the list before the system lets go of it, so a press already on its way is
    // dropped by shortcut_event().
    shortcuts_.erase(it);
  }
  if (desktop_) (void)desktop_->unregister_hotkey(shortcut);
  return {};
}

std::vector<platform::Shortcut> ShellCore::registered_shortcuts() const {
  std::lock_guard lock(mu_);
  return shortcuts_;
}

// ---- Paths ------------------------------------------------------------------

std::optional<std::filesystem::path> ShellCore::app_config_dir() const {
  auto base = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!base) return std::nullopt;
  // The path is only put together here, not created. Configuration goes under roaming data and
  // logs under local data, both in a folder named by the identifier.
  return *base / config_.identity.identifier;
}

std::optional<std::filesystem::path> ShellCore::app_log_dir() const {
  auto base = platform::known_folder(platform::KnownFolder::local_app_data);
  if (!base) return std::nullopt;
  return *base / config_.identity.identifier / "logs";
}

}  // namespace velkrin::app::shell
