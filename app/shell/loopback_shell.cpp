#include "app/shell/loopback_shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

#include "app/shell/loopback_server.h"
#include "app/shell/request_guard.h"
#include "app/shell/served_page.h"
#include "app/shell/shell_core.h"
#include "app/state/page_uploads.h"
#include "companion/catalog/catalog.h"
#include "core/crypto/random.h"
#include "core/crypto/secure.h"
#include "core/log/log.h"
#include "core/encoding/encoding.h"
#include "platform/browser_window.h"
#include "platform/desktop_shell.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/placed_files.h"
#include "platform/single_instance.h"

namespace velkrin::app::shell {

namespace {

// How many unused launch links a window keeps. Each showing with no page connected adds one; with
// 8 already waiting, the oldest goes first, so after a ninth showing the first link no longer
// works.
constexpr std::size_t kLaunchesPerWindow = 8;

using Door = Admission::Door;

// The argument counts random bytes, not characters: 16 gives 128 bits of randomness in a somewhat
// longer text. Base64url has no '+' or '/', so the result can stand in a query, a fragment or a
// header as it is. The raw bytes are wiped once encoded; the text is the caller's to look after.
std::string random_text(std::size_t bytes) {
  auto b = crypto::random_bytes(bytes);
  std::string out = encoding::base64url_encode(b);
  crypto::secure_wipe(b);
  return out;
}

// no-store matters here because answers carry tickets, cookies and nonces that must not come back
// from a cache. nosniff holds the browser to the Content-Type given.
void add_common_headers(HttpResponse& r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// json must already be serialised: it becomes the body unchanged.
HttpResponse json_response(unsigned status, std::string json) {
  HttpResponse r{status, {{"Content-Type", "application/json"}}, std::move(json)};
  add_common_headers(r);
  return r;
}

// The body is a JSON string, quotes included, so a page can parse errors and results alike. The
// text must be valid UTF-8, or dump throws.
HttpResponse text_error(unsigned status, std::string_view text) {
  return json_response(status, nlohmann::json(std::string(text)).dump());
}

// The address itself or a page (the shell answers unknown names with the
// main page), not an asset, a catalog or a door of the shell.
bool is_page_path(std::string_view path) {
  if (path.starts_with(kShellPrefix)) return false;
  if (path.ends_with(".html")) return true;
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is looked at. "/"
  // and "/settings" count as pages, "/app.js" does not, and "/v1.2/settings" does, because only
  // the last part is searched for a dot.
  const auto last = path.substr(path.rfind('/') + 1);
  return last.find('.') == std::string_view::npos;
}

// What a window link that cannot open its window answers: a short page in the
// user's language that says what to do, rather than a machine's word. It runs
// nothing and loads nothing.
HttpResponse launch_refusal(std::string_view what_to_do_key) {
  // Works one character at a time, so an ampersand it has just written is never escaped again:
  // "a<b" becomes "a&lt;b". Quotes are covered too, because the language code goes into an
  // attribute.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  };
  // The catalog may be null; the page then declares itself English.
  const auto catalog = companion::current_catalog();
  std::string body = "<!doctype html>\n<html lang=\"" + escaped(catalog ? catalog->code : "en") +
                     "\" dir=\"auto\"><head><meta charset=\"utf-8\"><title>Velkrin</title>"
                     "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em}"
                     "@media(prefers-color-scheme:dark){body{background:#202020;color:#fff}}</style></head>"
                     "<body><h1>" + escaped(companion::t("launch.title")) + "</h1><p>" +
                     escaped(companion::t(what_to_do_key)) + "</p></body></html>\n";
  // The policy allows inline styles because the page carries its own style block. A script, image
  // or outside stylesheet added to the body would be blocked until the policy names it.
  HttpResponse r{403, {{"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
                 std::move(body)};
  add_common_headers(r);
  return r;
}

class LoopbackCore;

// One file a page hands over, written to its private copy as it arrives;
// when whole, it is dropped on the page's window.
class PageUploadSink final : public UploadSink {
 public:
  // Takes over the open file and its path. From here the sink must end in either finish or abort,
  // and ended_ records that it has.
  PageUploadSink(std::weak_ptr<LoopbackCore> core, std::shared_ptr<PageUploads> uploads, std::string label,
                 std::string name, PageUploads::NewFile file)
      : core_(std::move(core)),
        uploads_(std::move(uploads)),
        label_(std::move(label)),
        name_(std::move(name)),
        path_(std::move(file.path)),
        file_(std::move(file.file)) {}

  // A sink let go without finish or abort still gives up its partial copy.
  ~PageUploadSink() override {
    if (!ended_) abort();
  }

  std::expected<void, HttpResponse> write(std::span<const std::uint8_t> bytes) override {
    // Counted before writing, so the piece that crosses the limit never reaches the disk. With a
    // limit of 10 and two pieces of 6, the second brings the count to 12 and is answered 413 with
    // 6 bytes written; abort then drops those. This count also covers bodies that declared no
    // length.
    written_ += bytes.size();
    if (written_ > uploads_->max_bytes()) {
      return std::unexpected(text_error(413, companion::t_with("drop.tooLarge", {{"name", name_}})));
    }
    if (auto w = file_.write_all(bytes); !w) return std::unexpected(write_failure(w.error()));
    return {};
  }

  void finish(std::function<void(HttpResponse)> reply) override;

  void abort() override {
    // The exchange makes a second call do nothing, so abort from the server followed by the
    // destructor discards the copy once. After finish it does nothing at all, which keeps a
    // delivered file in place.
    if (std::exchange(ended_, true)) return;
    (void)file_.close();
    uploads_->discard(path_);
  }

 private:
  // Logs the system's own message but answers the page in the user's language. A full disk gets
  // its own status, 507, because the user can do something about it.
  HttpResponse write_failure(std::error_code ec) const {
    log::warn("dropped file not taken", {{"error", ec.message()}});
    if (platform::is_no_space(ec)) return text_error(507, companion::t_with("drop.noSpace", {{"name", name_}}));
    return text_error(500, companion::t_with("drop.failed", {{"name", name_}}));
  }

  // Weak, so that an upload in progress does not keep the core alive; finish checks whether it is
  // still there.
  std::weak_ptr<LoopbackCore> core_;
  std::shared_ptr<PageUploads> uploads_;
  std::string label_;
  std::string name_;
  std::filesystem::path path_;
  platform::File file_;
  std::uint64_t written_ = 0;
  bool ended_ = false;
};

// What a command holds to stream binary data to the page that called it. It keeps the ticket
// rather than a socket, so it goes on working when the page reconnects with the same ticket, and
// its weak core lets it outlive the shell.
class LoopbackChannel final : public platform::Channel {
 public:
  LoopbackChannel(std::weak_ptr<LoopbackCore> core, std::string ticket, std::uint32_t id)
      : core_(std::move(core)), ticket_(std::move(ticket)), id_(id) {}
  platform::ShellResult<> send(std::span<const std::uint8_t> message) override;

 private:
  std::weak_ptr<LoopbackCore> core_;
  std::string ticket_;
  std::uint32_t id_;
};

class LoopbackCore final : public ShellCore, public LoopbackSite {
 public:
  LoopbackCore(platform::ShellSetup setup, platform::ShellConfig config, LoopbackOptions options,
               std::shared_ptr<PageUploads> uploads)
      : ShellCore(std::move(setup), std::move(config)), options_(std::move(options)), uploads_(std::move(uploads)) {}

  // Works only once a shared_ptr owns the core, so it must not be called from the constructor.
  std::shared_ptr<LoopbackCore> self() { return std::static_pointer_cast<LoopbackCore>(shared_from_this()); }

  // Must run before the core starts: window_shown builds its links from guard_.origin, which is
  // empty until then. The port is asked of the server because the option may be 0, meaning any
  // free one.
  void attach(std::shared_ptr<LoopbackServer> server) {
    std::lock_guard lock(site_mu_);
    server_ = std::move(server);
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    guard_ = GuardConfig{host, "http://" + host, "vk_shell_" + std::to_string(server_->port()), random_text(32)};
  }

  ~LoopbackCore() override { crypto::secure_wipe(guard_.secret.data(), guard_.secret.size()); }

  // ---- LoopbackSite ----

  void handle_request(HttpRequest req, std::function<void(HttpResponse)> reply) override {
    // The false says that this is a plain request; accept_socket passes true for an upgrade.
    const Admission a = admit(guard(), req, false);
    switch (a.door) {
      case Door::refused:
        // A person follows a launch link: answer in words, not a status.
        if (path_of(req.target) == kLaunchPath) {
          return reply(launch_refusal(query_param(req.target, "token") ? "launch.refused" : "launch.used"));
        }
        // So does the bare address or a page opened without the window's
        // secret: a person typed or pasted it.
        if (req.method == "GET" && a.status == 403 && is_page_path(path_of(req.target))) {
          return reply(launch_refusal("launch.noLink"));
        }
        return reply(text_error(a.status, a.reason));
      case Door::launch: return reply(launch(a.credential));
      case Door::invoke: {
        // The ticket gets a string of its own because every channel made for this command keeps a
        // copy, beyond the life of the request.
        std::string ticket(a.credential), command(a.command);
        return invoke(std::move(ticket), std::move(command), std::move(req.body), std::move(reply));
      }
      case Door::content: return reply(content(req));
      // Uploads and sockets never come this way (the server asks for them
      // by their own calls).
      case Door::upload:
      case Door::events: break;
    }
    reply(text_error(404, "not found"));
  }

  // A file from a page: behind the same guard as a command, for a window
  // the page holds the ticket of; its name is the page's and is only ever
  // the last part of the copy's path.
  std::optional<std::expected<UploadStart, HttpResponse>> begin_upload(const HttpRequest& head) override {
    if (path_of(head.target) != kUploadPath) return std::nullopt;
    const Admission a = admit(guard(), head, false);
    if (a.door != Door::upload) return std::unexpected(text_error(a.status, a.reason));
    // Admission decides which door the request may use; the ticket must still belong to a window
    // that exists, and that window must be admitted.
    const auto label = label_of(a.credential);
    if (!label || !label_admitted(*label)) return std::unexpected(text_error(403, "refused"));
    const auto raw_name = head.header("x-velkrin-name");
    const auto name = raw_name ? upload_file_name(*raw_name) : std::nullopt;
    if (!name) return std::unexpected(text_error(400, companion::t("drop.badName")));
    // These checks refuse a file before any of its body is read. Without the header they are
    // skipped, and the sink's running count sets the limit instead.
    if (const auto length = head.header("content-length")) {
      std::uint64_t declared = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      // The whole value must be a number that fits 64 bits. "12x" stops early and an oversized
      // number gives a range error; both are answered 400.
      if (ec != std::errc() || end != length->data() + length->size()) {
        return std::unexpected(text_error(400, "bad length"));
      }
      if (declared > uploads_->max_bytes()) {
        return std::unexpected(text_error(413, companion::t_with("drop.tooLarge", {{"name", *name}})));
      }
      const auto temp = platform::known_folder(platform::KnownFolder::temp);
      // Free space that cannot be found out is not a refusal: the upload goes ahead, and a disk
      // that fills up shows as a failed write, answered 507.
      const auto free = temp ? platform::free_bytes_for_user(*temp) : std::nullopt;
      if (free && declared > *free) {
        return std::unexpected(text_error(507, companion::t_with("drop.noSpace", {{"name", *name}})));
      }
    }
    auto file = uploads_->create(*name);
    if (!file) {
      log::warn("dropped file not taken", {{"error", file.error().message()}});
      return std::unexpected(text_error(500, companion::t_with("drop.failed", {{"name", *name}})));
    }
    return UploadStart{std::make_shared<PageUploadSink>(self(), uploads_, *label, *name, std::move(*file)),
                       uploads_->max_bytes()};
  }

  std::expected<std::string, HttpResponse> accept_socket(const HttpRequest& req) override {
    const Admission a = admit(guard(), req, true);
    if (a.door != Door::events) return std::unexpected(text_error(a.status, a.reason));
    const auto label = label_of(a.credential);
    if (!label || !label_admitted(*label)) return std::unexpected(text_error(403, "refused"));
    // The ticket is the key that the server hands back to socket_opened and socket_closed.
    return std::string(a.credential);
  }

  void socket_opened(const std::string& ticket, std::shared_ptr<PageSocket> socket) override {
    {
      std::lock_guard lock(site_mu_);
      auto& page = pages_[ticket];
      page.sockets.push_back(std::move(socket));
      // Makes any pending close timer out of date. A page opens (1), its last socket closes (2,
      // timer set for 2), the reload connects (3): the timer finds 3 and does nothing.
      ++page.generation;
    }
    if (const auto label = label_of(ticket)) page_connected(*label);
  }

  void socket_closed(const std::string& ticket, const PageSocket* socket) override {
    std::uint64_t generation = 0;
    std::shared_ptr<LoopbackServer> server;
    {
      std::lock_guard lock(site_mu_);
      auto it = pages_.find(ticket);
      // window_destroyed removes the entry before it closes the sockets, so their closing ends
      // here and asks nothing more of a window already gone.
      if (it == pages_.end()) return;
      std::erase_if(it->second.sockets, [&](const auto& s) { return s.get() == socket; });
      // Several pages may show one window; only the loss of the last one starts the timer.
      if (!it->second.sockets.empty()) return;
      generation = ++it->second.generation;
      server = server_;
    }
    // A reload reconnects at once; a page that stays away was closed.
    server->schedule(options_.page_grace, [weak = std::weak_ptr<LoopbackCore>(self()), ticket, generation] {
      // The timer holds the core weakly, so a pending one does not prolong the shell's life.
      auto core = weak.lock();
      if (!core) return;
      std::optional<std::string> label;
      {
        std::lock_guard lock(core->site_mu_);
        const auto it = core->pages_.find(ticket);
        // Both checks are made afresh under the lock. An unchanged generation means that no page
        // has come and gone since, so an older timer cannot cut short the grace of a newer
        // closing.
        if (it == core->pages_.end() || it->second.generation != generation || !it->second.sockets.empty()) return;
      }
      // Looked up only now, with the lock released: label_of takes site_mu_ itself, and the window
      // may have been destroyed during the wait.
      label = core->label_of(ticket);
      if (label) core->window_event(*label, {platform::WindowEventKind::close_requested, {}, false});
    });
  }

  platform::ShellResult<> send_channel(const std::string& ticket, std::uint32_t id,
                                       std::span<const std::uint8_t> message) {
    // The channel's one copy of the message: its id in front, then the message.
    auto frame = std::make_shared<std::vector<std::uint8_t>>(4 + message.size());
    // Least significant byte first, whatever the machine's own order: id 0x0102 is sent as 02 01
    // 00 00.
    for (int i = 0; i < 4; ++i) (*frame)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    std::copy(message.begin(), message.end(), frame->begin() + 4);
    bool full = false;
    // The first socket that queues the frame ends the search, so a message arrives once even when
    // several pages show the window. Full and closed sockets are passed over. If none takes it,
    // one full socket is enough to answer busy, which tells the sender that a later try may work;
    // closed means that none is left.
    for (const auto& socket : sockets_of(ticket)) {
      const auto sent = socket->send_binary(frame);
      if (sent == SocketSend::queued) return {};
      full = full || sent == SocketSend::full;
    }
    if (full) return std::unexpected(error(platform::ShellErrorKind::busy, "the page is behind"));
    return std::unexpected(error(platform::ShellErrorKind::closed, "the page has gone"));
  }

 protected:
  // True means that the window had sockets to send to, not that each one queued the message.
  bool deliver_to_pages(const std::string& label, std::string_view name, const std::string& payload) override {
    const auto ticket = ticket_of(label);
    if (!ticket) return false;
    const auto sockets = sockets_of(*ticket);
    if (sockets.empty()) return false;
    // The name is quoted here, but the payload is inserted as it stands and so must be valid JSON.
    // An empty one becomes null, as in {"event":"x","payload":null}.
    const std::string message = R"({"event":)" + nlohmann::json(std::string(name)).dump() + R"(,"payload":)" +
                                (payload.empty() ? "null" : payload) + "}";
    for (const auto& socket : sockets) socket->send_text(message);
    return true;
  }

  void window_shown(const std::string& label) override {
    std::string url;
    {
      std::unique_lock lock(site_mu_);
      auto& ticket = tickets_[label];
      // Made once and kept until the window is destroyed, so a reload and a second page of the
      // same window share one ticket.
      if (ticket.empty()) ticket = random_text(16);
      // Indexing also creates the empty entry for a window shown for the first time.
      if (!pages_[ticket].sockets.empty()) {
        // A page shows it already, perhaps behind other windows or
        // minimised: its window comes forward.
        lock.unlock();
        (void)platform::bring_page_window_forward();
        return;
      }
      auto& mine = launches_[label];
      if (mine.size() >= kLaunchesPerWindow) mine.erase(mine.begin());
      mine.push_back(random_text(16));
      // Reads guard_ directly: guard() would lock site_mu_ a second time, and a std::mutex cannot
      // be locked twice by one thread.
      url = guard_.origin + std::string(kLaunchPath) + "?token=" + mine.back();
    }
    // Called with the lock released, because the opened page may send its request, which needs the
    // lock, before this returns.
    if (options_.open_page) options_.open_page(label, url);
  }

  void window_destroyed(const std::string& label) override {
    // The sockets are moved out and closed after the lock is released, since a closing socket
    // leads to socket_closed, which takes the same lock.
    std::vector<std::shared_ptr<PageSocket>> sockets;
    {
      std::lock_guard lock(site_mu_);
      launches_.erase(label);
      const auto it = tickets_.find(label);
      if (it == tickets_.end()) return;
      if (auto page = pages_.find(it->second); page != pages_.end()) {
        sockets = std::move(page->second.sockets);
        pages_.erase(page);
      }
      tickets_.erase(it);
    }
    for (const auto& s : sockets) s->close();
  }

 private:
  // All the connections made with one ticket. The generation goes up when a socket opens and when
  // the last one closes, so a timer can tell whether anything has happened since it was set.
  struct Page {
    std::vector<std::shared_ptr<PageSocket>> sockets;
    std::uint64_t generation = 0;
  };

  // Gives a copy, so callers can use it without holding the lock.
  GuardConfig guard() const {
    std::lock_guard lock(site_mu_);
    return guard_;
  }

  // The map is keyed by label, so finding a ticket means walking it. Like the lookups below, it
  // locks site_mu_ and returns a copy, so it must not be called with the lock held, and the window
  // may be gone by the time the answer is used.
  std::optional<std::string> label_of(std::string_view ticket) const {
    std::lock_guard lock(site_mu_);
    for (const auto& [label, t] : tickets_) {
      if (crypto::ct_equal(as_bytes(t), as_bytes(ticket))) return label;
    }
    return std::nullopt;
  }

  std::optional<std::string> ticket_of(const std::string& label) const {
    std::lock_guard lock(site_mu_);
    const auto it = tickets_.find(label);
    if (it == tickets_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::shared_ptr<PageSocket>> sockets_of(const std::string& ticket) const {
    std::lock_guard lock(site_mu_);
    const auto it = pages_.find(ticket);
    if (it == pages_.end()) return {};
    return it->second.sockets;
  }

  // The one-time launch: the secret goes into the cookie, the page to its
  // window's page with the window's ticket in the fragment (which the page
  // keeps in its session storage and never sends as part of an address).
  HttpResponse launch(std::string_view token) {
    std::optional<std::string> label;
    {
      std::lock_guard lock(site_mu_);
      for (auto& [l, tokens] : launches_) {
        for (auto it = tokens.begin(); it != tokens.end(); ++it) {
          if (crypto::ct_equal(as_bytes(*it), as_bytes(token))) {
            // Spent before the window is looked up, so a link works at most once even if what
            // follows fails. Erasing invalidates the iterator, hence the break straight after it;
            // the outer loop then stops on label.
            tokens.erase(it);
            label = l;
            break;
          }
        }
        if (label) break;
      }
    }
    if (!label) return launch_refusal("launch.used");
    const auto page = window_model(*label);
    const auto ticket = ticket_of(*label);
    // The window may have been destroyed after its token was taken; the person sees the same page
    // as for a used link.
    if (!page || !ticket) return launch_refusal("launch.used");
    // A 303 makes the browser fetch the page with GET, so a later reload asks for the page and not
    // the spent link. For the page index.html and ticket T the address is /index.html#vk=T. The
    // cookie comes in the same answer, so that first fetch already carries it.
    HttpResponse r{303, {{"Location", "/" + page->config.page + "#vk=" + *ticket},
                         {"Set-Cookie", secret_cookie(guard())}}, {}};
    add_common_headers(r);
    return r;
  }

  void invoke(std::string ticket, std::string command, std::string body, std::function<void(HttpResponse)> reply) {
    const auto label = label_of(ticket);
    if (!label) return reply(text_error(403, "refused"));
    auto channels = [weak = std::weak_ptr<LoopbackCore>(self()), t = std::move(ticket)](std::uint64_t id)
        -> std::shared_ptr<platform::Channel> {
      // A frame has four bytes for the id. Without this check 0x100000000 would be cut to 0 and
      // its messages would reach another channel.
      if (id > 0xFFFFFFFFu) return nullptr;
      return std::make_shared<LoopbackChannel>(weak, t, static_cast<std::uint32_t>(id));
    };
    call_from_page(*label, std::move(command), std::move(body),
                   [reply = std::move(reply)](PageAnswer a) {
                     switch (a.kind) {
                       // Both answers of a command are a success of the call
                       // itself: {"ok": result} or {"error": text}.
                       case PageAnswer::Kind::resolved: return reply(json_response(200, R"({"ok":)" + a.json + "}"));
                       case PageAnswer::Kind::rejected:
                         return reply(json_response(200, R"({"error":)" + a.json + "}"));
                       // Here the call itself failed, so the status says so and the JSON is sent
                       // without a wrapper.
                       case PageAnswer::Kind::refused: return reply(json_response(403, std::move(a.json)));
                       case PageAnswer::Kind::not_found: return reply(json_response(404, std::move(a.json)));
                     }
                   },
                   std::move(channels));
  }

  HttpResponse content(const HttpRequest& req) {
    // A setup without a resolver has no files, so everything asked for is answered 404.
    auto file = config().content.resolve ? config().content.resolve(req.target) : std::nullopt;
    if (!file) return text_error(404, "not found");
    HttpResponse r{200, {{"Content-Type", file->content_type}}, {}};
    add_common_headers(r);
    std::string body(file->bytes.begin(), file->bytes.end());
    if (file->key.ends_with(".html")) {
      PolicyFill fill;
      // The WebSocket address is listed separately because its scheme, ws, makes it a different
      // source from the http origin.
      fill.shell_origins = {guard().origin, "ws://" + guard().host};
      // Nonces are new for each answer, and the same values must go into both the policy and the
      // body. If they differed, the browser would block the page's own styles and scripts.
      fill.style_nonce = random_text(16);
      fill.script_nonce = random_text(16);
      if (config().content.script_hashes) fill.script_hashes = config().content.script_hashes(file->key);
      r.headers.emplace_back("Content-Security-Policy", render_policy(config().content_policy, fill));
      body = fill_nonces(std::move(body), fill.style_nonce, fill.script_nonce);
    }
    // A HEAD answer has no body but reports the length a GET would have, so this comes after the
    // nonces are filled in, when the size is final.
    if (req.method == "HEAD") r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    else r.body = std::move(body);
    return r;
  }

  LoopbackOptions options_;
  std::shared_ptr<PageUploads> uploads_;
  // Mutable so that the const lookups can lock it. It is not recursive: code that holds it reads
  // the fields directly.
  mutable std::mutex site_mu_;
  std::shared_ptr<LoopbackServer> server_;                // guarded by site_mu_
  GuardConfig guard_;                                     // guarded by site_mu_
  std::map<std::string, std::string> tickets_;            // label -> ticket; guarded by site_mu_
  std::map<std::string, std::vector<std::string>> launches_;  // label -> unused tokens; guarded by site_mu_
  std::map<std::string, Page> pages_;                     // ticket -> its pages; guarded by site_mu_
};

void PageUploadSink::finish(std::function<void(HttpResponse)> reply) {
  // Set first, so that neither the destructor nor a late abort discards the copy once it has been
  // handed on.
  ended_ = true;
  // Closing can still report a failed write, so success is not answered until it has worked.
  if (auto closed = file_.close(); !closed) {
    uploads_->discard(path_);
    return reply(write_failure(closed.error()));
  }
  // Comes before the drop is reported, because handlers of that event look up the copy in the same
  // PageUploads.
  uploads_->keep(path_);
  auto core = core_.lock();
  if (!core) {
    uploads_->discard(path_);
    return reply(text_error(503, "the shell has ended"));
  }
  // As if the file had been dropped on the window: sent, and the pages told.
  core->window_event(label_, {platform::WindowEventKind::file_drop, {path_}, false});
  reply(json_response(200, R"({"ok":null})"));
}

// A channel may outlive the shell; it then reports closed, the same kind of error as when the page
// has gone.
platform::ShellResult<> LoopbackChannel::send(std::span<const std::uint8_t> message) {
  auto core = core_.lock();
  if (!core) return std::unexpected(platform::ShellError{platform::ShellErrorKind::closed, "the shell has ended"});
  return core->send_channel(ticket_, id_, message);
}

class LoopbackApp final : public platform::ShellApp {
 public:
  LoopbackApp(std::shared_ptr<LoopbackCore> core, std::shared_ptr<LoopbackServer> server,
              std::unique_ptr<platform::SingleInstanceGuard> guard)
      : core_(std::move(core)), server_(std::move(server)), guard_(std::move(guard)) {}
  ~LoopbackApp() override {
    // The icon goes with the program, not when the system next looks.
    core_->remove_desktop_icons();
    // Joins the server's threads while the core is still held here, so no callback runs during the
    // core's destruction.
    server_->stop();
    // Given up last: until then a later start is handed to this program, and once another can
    // claim the instance this one has stopped listening on its port.
    guard_.reset();
  }
  platform::AppHandle handle() override { return core_->handle(); }
  std::expected<int, std::string> run() override { return core_->run_loop(); }

 private:
  std::shared_ptr<LoopbackCore> core_;
  std::shared_ptr<LoopbackServer> server_;
  std::unique_ptr<platform::SingleInstanceGuard> guard_;
};

}  // namespace

// Used when the options name no opener. The address is printed before the browser is tried, so a
// person can still open it by hand if no window appears; endl flushes it at once.
void announce_and_open(const std::string& label, const std::string& url) {
  // A graphical program has no console to print to: the log has it too.
  log::info("window page address", {{"window", label}, {"url", url}});
  std::cout << "velkrin: window \"" << label << "\" is at " << url << std::endl;
  if (platform::open_app_window(url)) std::cout << "velkrin: opened it in an application window" << std::endl;
}

platform::ShellResult<platform::BuildOutcome> LoopbackShell::build(platform::ShellSetup setup,
                                                                   platform::ShellConfig config) {
  // A copy, so the defaults filled in below do not change the shell's own options.
  LoopbackOptions options = options_;
  if (!options.open_page) options.open_page = announce_and_open;
  const std::string instance_id = options.instance_id.empty() ? config.identity.identifier : options.instance_id;
  const bool single = std::any_of(setup.plugins.begin(), setup.plugins.end(), [](const platform::ShellPlugin& p) {
    return std::holds_alternative<platform::SingleInstancePlugin>(p);
  });
  // Copied here because setup is moved into the core below; the instance id, port and queue limit
  // are taken out early for the same reason.
  const platform::LaterStart start{setup.args, setup.working_folder};
  const std::uint16_t port = options.port;
  const std::size_t max_page_queue = options.max_page_queue;
  // The program's handlers find the copies' leases here.
  auto uploads = std::make_shared<PageUploads>(options.max_upload_bytes);
  // The core and the program's handlers share this one object, so a copy kept by an upload can be
  // found by the handler of its drop.
  setup.manage(uploads);
  auto core = std::make_shared<LoopbackCore>(std::move(setup), std::move(config), std::move(options), uploads);

  std::unique_ptr<platform::SingleInstanceGuard> guard;
  // Claimed before the server starts, so a second copy opens no port. Without the plugin, leftover
  // uploads are not cleared either, since another running copy may still be using them.
  if (single) {
    auto claimed = platform::SingleInstanceGuard::claim(
        instance_id, start, [weak = std::weak_ptr<LoopbackCore>(core)](platform::LaterStart later) {
          if (auto c = weak.lock()) c->later_start(std::move(later.args), std::move(later.working_folder));
        });
    if (!claimed) {
      return std::unexpected(
          platform::ShellError{platform::ShellErrorKind::failed, "single-instance guard: " + claimed.error().message()});
    }
    if (std::holds_alternative<platform::SingleInstanceGuard::HandedOver>(*claimed)) {
      // Not an error: the running program has received this start's arguments and folder, so the
      // outcome carries no app to run.
      return platform::BuildOutcome{};
    }
    guard = std::move(std::get<std::unique_ptr<platform::SingleInstanceGuard>>(*claimed));
    // No other copy runs: copies an earlier run could not remove go now.
    if (const auto temp = platform::known_folder(platform::KnownFolder::temp)) remove_stale_uploads(*temp);
  }

  LoopbackServerLimits limits;
  // Once this much waits for one page, sends report full, which send_channel passes on as busy.
  limits.max_socket_queue = max_page_queue;
  // The server takes the site as a weak_ptr. The core holds the server strongly, so a strong
  // pointer back would keep both alive for good.
  auto server = LoopbackServer::start(std::shared_ptr<LoopbackSite>(core, core.get()), port, limits);
  if (!server) return std::unexpected(platform::ShellError{platform::ShellErrorKind::failed, server.error()});
  core->attach(*server);
  // The system's tray, balloons, hot keys, autostart and dialogs where it
  // has them (Windows); elsewhere they stay models that answer unsupported.
  if (auto desktop = platform::start_desktop(core->desktop_callbacks())) {
    core->attach_desktop(std::shared_ptr<platform::Desktop>(std::move(*desktop)));
  } else if (desktop.error().kind != platform::ShellErrorKind::unsupported) {
    log::warn("desktop shell not started", {{"error", desktop.error().message}});
  }
  core->start();
  // The app owns the core, the server and the instance guard together, and its destructor shuts
  // them down in order.
  return platform::BuildOutcome{std::make_unique<LoopbackApp>(core, *server, std::move(guard))};
}

}  // namespace velkrin::app::shell
