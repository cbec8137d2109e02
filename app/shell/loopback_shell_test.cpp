// The loopback shell in process, spoken to over raw HTTP/1.1 on 127.0.0.1:
// the launch, the guards on every request, the served pages' policy and the
// calling window's label. (The browser tests drive the WebSocket side.)
#include "app/shell/loopback_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/config/application_context.h"
#include "app/shell/loopback_server.h"
#include "app/shell/request_guard.h"
#include "app/shell/served_page.h"
#include "app/state/media_channels.h"
#include "app/testing/fake_app.h"
#include "platform/path_text.h"
#include "platform/tcp_socket.h"

namespace velkrin::app::shell {
namespace {

// A base64url text of exactly n characters.
bool is_token(std::string_view s, std::size_t n) {
  // The length is compared first because all_of is true for an empty text; without it a missing
  // token would pass. The padding sign "=" is not accepted, so the text must be unpadded.
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           // isalnum is undefined for negative values, and char may be signed, hence the cast.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// The text after prefix when s starts with it.
std::optional<std::string_view> after(std::string_view s, std::string_view prefix) {
  // Both views point into the caller's text: the result is valid while s lives, so callers pass a
  // named string for s. The prefix may be a temporary, as nothing of it is kept.
  if (!s.starts_with(prefix)) return std::nullopt;
  return s.substr(prefix.size());
}

// An HTTP answer taken apart by http(). The status stays 0 when no complete head arrived, which
// matches no expected status, so a dropped connection fails the test that made the request.
struct Reply {
  unsigned status = 0;
  // A multimap, so that a header sent twice stays visible to count(). header() gives "" both for a
  // missing header and for an empty one; a test that must prove absence uses count() instead.
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on its own connection ("Connection: close"); the head is
// written as given, with CRLF line ends added.
Reply http(std::uint16_t port, const std::vector<std::string>& head, const std::string& body = "") {
  auto sock = platform::TcpSocket::connect("127.0.0.1", port);
  EXPECT_TRUE(sock);
  std::string req;
  for (const auto& line : head) req += line + "\r\n";
  // Content-Length goes out on GETs too, as 0; a body of "hello" gives 5. Callers therefore must
  // not put a length in the head. "Connection: close" makes the server end the connection, which
  // is how the read loop below finds the end of the answer. The cases that ask for a socket
  // upgrade add their own Connection line, so those requests carry both.
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_TRUE(sock->write_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}));
  std::string raw;
  std::uint8_t buf[16384];
  // An error and an orderly end both stop the loop, and whatever came so far is parsed. The
  // answer's own length is not consulted: the body is everything up to the close.
  for (;;) {
    auto n = sock->read_some(buf);
    if (!n || *n == 0) break;
    raw.append(reinterpret_cast<char*>(buf), *n);
  }
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  // The status line is cut by position: "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 403
  // Forbidden" the three characters from index 9 are "403".
  std::getline(lines, line);
  r.status = static_cast<unsigned>(std::stoul(line.substr(9, 3)));
  while (std::getline(lines, line)) {
    // getline takes off the line feed but leaves the carriage return. The last header line has
    // none, as the text was cut just before the blank line, so the end is tested rather than
    // assumed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP; lowering them here lets the tests look them up in
    // one spelling.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the one space after it, so the server's lines must have the form "name:
    // value".
    r.headers.emplace(name, line.substr(colon + 2));
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Runs a real shell on a free port for each test. The hooks given to the shell record launch
// addresses, callers, drops and a channel in members guarded by mu_, since the shell may call them
// from other threads than the test's. Tests send requests with http(), usually after launch() has
// fetched the cookie and a window's ticket, and then compare the answers and the records.
class LoopbackShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackOptions options;
    // Takes the place of opening a browser: the test itself plays the page. A later address for
    // the same label replaces the earlier one, so launch_url() gives the newest.
    options.open_page = [this](const std::string& label, const std::string& url) {
      std::lock_guard lock(mu_);
      urls_[label] = url;
    };
    options.max_page_queue = page_queue_;
    options.max_upload_bytes = kMaxUpload;
    // This object ends with SetUp; the tests go on with the app that build() returned. The options
    // are passed in here, so they must be complete by now.
    LoopbackShell shell(options);
    platform::ShellSetup setup;
    // Keeps file drops alone, one entry per path even when one event carries several. The label is
    // copied into a string because the event hands over a view. The notification wakes
    // wait_drops().
    setup.on_window_event = [this](const platform::AppHandle&, std::string_view label, platform::WindowEvent& e) {
      if (e.kind != platform::WindowEventKind::file_drop) return;
      std::lock_guard lock(mu_);
      for (const auto& p : e.paths) drops_.emplace_back(std::string(label), p);
      drop_cv_.notify_all();
    };
    // The application's side of the commands. Returning true means the command was taken and is
    // answered through the responder; false leaves it unknown, which the page sees as 404.
    setup.on_command = [this](const platform::AppHandle&, platform::Invocation inv) {
      if (inv.command == "keep_channel") {
        std::lock_guard lock(mu_);
        // The 7 must agree with the "__channel":7 in the arguments of the media test. The channel
        // is stored before the command is answered, so a test that has seen the answer finds it in
        // channel_.
        channel_ = inv.channel(7);
        inv.responder->resolve("null");
        return true;
      }
      if (inv.command != "echo") return false;
      {
        // The caller is recorded before the answer goes out, so a test that has its 200 can read
        // callers_ at once. The inner block releases the lock before the responder runs.
        std::lock_guard lock(mu_);
        callers_.push_back(inv.window_label);
      }
      inv.responder->resolve(inv.args_json);
      return true;
    };
    auto ctx = build_application_context(AssetTable::embedded());
    ASSERT_TRUE(ctx);
    auto built = shell.build(std::move(setup), shell_config(*ctx));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(built->app);
    handle_ = app_->handle();
    // run() blocks until the app is told to exit, so it gets a thread of its own, which TearDown
    // joins.
    loop_ = std::thread([this] { app_->run(); });
    // "main" is shown below without being created here, so it must exist once the app is built.
    // "other" stands for a window label without rights to commands; the access test depends on
    // that.
    for (const char* label : {"mirror-1", "other"}) ASSERT_TRUE(handle_.runtime().create_window(testing::window_config(label)));
    for (const char* label : {"main", "mirror-1", "other"}) ASSERT_TRUE(handle_.runtime().show_window(label));
    // Read straight after show_window, without waiting: this relies on open_page having been
    // called by the time show_window returns.
    const auto url = launch_url("main");
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // The order matters. exit() lets run() return, the join waits for that, and then the app goes.
  // The hooks use mu_ and the records, which are declared after app_ and so would be destroyed
  // before it; resetting app_ here ends the app while they still exist.
  void TearDown() override {
    (void)handle_.runtime().exit(0);
    // Not joinable when SetUp stopped at a failed assertion before the thread was started.
    if (loop_.joinable()) loop_.join();
    app_.reset();
  }

  // Returns a copy taken under the lock. A label that was not shown makes at() throw, which fails
  // the test instead of passing an empty address on.
  std::string launch_url(const std::string& label) {
    std::lock_guard lock(mu_);
    return urls_.at(label);
  }

  // Follows a window's launch address: the cookie and the ticket.
  std::pair<std::string, std::string> launch(const std::string& label) {
    // A launch address works once, so this may be called once for each time a window is shown; a
    // second call would get 403 and no cookie or ticket.
    const auto url = launch_url(label);
    const auto r = http(port_, {"GET " + url.substr(url.find('/', 7)) + " HTTP/1.1", "Host: " + host_});
    EXPECT_EQ(r.status, 303u);
    const auto cookie = r.header("set-cookie");
    const auto location = r.header("location");
    // The cookie is cut at the first ";", leaving "name=value" ready for a Cookie header. The
    // ticket is what follows the four characters "#vk=".
    return {cookie.substr(0, cookie.find(';')), location.substr(location.find("#vk=") + 4)};
  }

  // Waits (bounded, for failure only) for n dropped files in all.
  bool wait_drops(std::size_t n) {
    std::unique_lock lock(mu_);
    // n counts from the start of the test, as drops_ is not emptied in between. The predicate is
    // checked before waiting, so a drop that came earlier is not missed.
    return drop_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return drops_.size() >= n; });
  }

  // 1 MiB, far below the shell's default, so that a test can pass the limit with little data.
  static constexpr std::uint64_t kMaxUpload = 1024 * 1024;
  // SetUp copies this into the options, so a derived fixture must change it in its constructor; a
  // change in a test body would come too late.
  std::size_t page_queue_ = 64 * 1024 * 1024;
  std::vector<std::pair<std::string, std::filesystem::path>> drops_;  // label, copy; guarded by mu_
  std::condition_variable drop_cv_;
  std::unique_ptr<platform::ShellApp> app_;
  platform::AppHandle handle_;
  std::thread loop_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::mutex mu_;
  std::map<std::string, std::string> urls_;  // guarded by mu_
  std::vector<std::string> callers_;         // guarded by mu_
  std::shared_ptr<platform::Channel> channel_;  // channel 7 of the last keep_channel call; guarded by mu_
};

TEST_F(LoopbackShellTest, TheLaunchSetsTheSecretOnceAndSendsThePageToItsWindow) {
  const auto url = launch_url("main");
  const auto token = after(url, "http://" + host_ + "/__velkrin/launch?token=");
  ASSERT_TRUE(token) << url;
  EXPECT_TRUE(is_token(*token, 22)) << url;
  const std::string target = url.substr(url.find('/', 7));
  const auto r = http(port_, {"GET " + target + " HTTP/1.1", "Host: " + host_});
  ASSERT_EQ(r.status, 303u);
  const std::string location = r.header("location");
  const auto ticket = after(location, "/index.html#vk=");
  EXPECT_TRUE(ticket && is_token(*ticket, 22)) << location;
  const std::string cookie = r.header("set-cookie");
  // Browsers do not keep cookies of different ports apart, so the port is part of the name; two
  // shells running on one machine would otherwise overwrite each other's secret.
  const auto secret = after(cookie, "vk_shell_" + std::to_string(port_) + "=");
  ASSERT_TRUE(secret) << cookie;
  EXPECT_TRUE(is_token(secret->substr(0, 43), 43)) << cookie;
  // The attributes are compared whole. HttpOnly keeps page scripts from reading the secret,
  // SameSite=Strict keeps browsers from sending it with requests that another site starts, and
  // without an expiry it is a session cookie.
  EXPECT_EQ(secret->substr(43), "; Path=/; HttpOnly; SameSite=Strict");
  // The address works once; a used, unknown or refused one answers a page
  // that says what to do, and runs nothing.
  const auto used = http(port_, {"GET " + target + " HTTP/1.1", "Host: " + host_});
  const auto unknown = http(port_, {"GET /__velkrin/launch?token=AAAAAAAAAAAAAAAAAAAAAA HTTP/1.1", "Host: " + host_});
  // The token here is already used as well, yet the text checked below is the one about the
  // address, not the one about starting again. The host is thus judged before the token.
  const auto other_host = http(port_, {"GET " + target + " HTTP/1.1", "Host: localhost:" + std::to_string(port_)});
  for (const auto* r : {&used, &unknown, &other_host}) {
    EXPECT_EQ(r->status, 403u);
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_NE(r->body.find("<h1>This window link doesn\u2019t work</h1>"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("<script"), std::string::npos);
  }
  EXPECT_NE(used.body.find("Start Velkrin again"), std::string::npos) << used.body;
  EXPECT_NE(unknown.body.find("Start Velkrin again"), std::string::npos) << unknown.body;
  EXPECT_NE(other_host.body.find("Open the link exactly as Velkrin gave it"), std::string::npos) << other_host.body;
  // A window shown again while no page shows it gets a new address; mirror
  // windows carry their page with its query.
  ASSERT_TRUE(handle_.runtime().create_window(testing::window_config("mirror-9", "mirror.html?stream=9")));
  ASSERT_TRUE(handle_.runtime().show_window("mirror-9"));
  const auto m = launch_url("mirror-9");
  const auto mr = http(port_, {"GET " + m.substr(m.find('/', 7)) + " HTTP/1.1", "Host: " + host_});
  // The query stays in front of the fragment, so the page gets both. Browsers do not send a
  // fragment to the server, which keeps the ticket out of later request lines.
  EXPECT_TRUE(mr.header("location").starts_with("/mirror.html?stream=9#vk="));
}

// The address or a page opened without the window's secret (typed, pasted,
// bookmarked) answers a page that says what to do; an asset or a command
// without it stays a bare refusal.
TEST_F(LoopbackShellTest, APageWithoutTheSecretAnswersInWords) {
  // "/settings" is no file but a path that falls back to the main page, so it has to count as a
  // page here too.
  for (const char* target : {"/", "/index.html", "/mirror.html?stream=1", "/settings"}) {
    const auto r = http(port_, {std::string("GET ") + target + " HTTP/1.1", "Host: " + host_});
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'") << target;
    EXPECT_NE(r.body.find("<h1>This window link doesn\u2019t work</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Start Velkrin again"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
  }
  // The exact status is left open for these; what counts is that nothing is served and that a
  // script or fetch does not receive an HTML page in its place.
  for (const char* target : {"/assets/main.js", "/locales/en.json", "/__velkrin/events"}) {
    const auto r = http(port_, {std::string("GET ") + target + " HTTP/1.1", "Host: " + host_});
    EXPECT_NE(r.status, 200u) << target;
    EXPECT_NE(r.header("content-type"), "text/html; charset=utf-8") << target;
  }
}

TEST_F(LoopbackShellTest, RequestsWithoutTheSecretOrFromElsewhereAreRefused) {
  const auto [cookie, ticket] = launch("main");
  const std::string origin = "Origin: http://" + host_;
  // Used as text in a header; nothing needs to listen on that port.
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ + 1);
  struct Case {
    const char* what;
    std::vector<std::string> head;
    unsigned status;
  };
  // The cookie and ticket are real, so most rows differ from an admitted request in one point.
  // "wrong secret" appends an "x", so a matching start is not enough; "another port's cookie" has
  // the right secret under the wrong name. A plain GET may come without Origin, as browsers often
  // omit it there, but a POST or a socket upgrade may not. "no host" uses HTTP/1.0 because 1.1
  // requires the header.
  const Case cases[] = {
      {"the page", {"GET /index.html HTTP/1.1", "Host: " + host_, "Cookie: " + cookie}, 200},
      {"no cookie", {"GET /index.html HTTP/1.1", "Host: " + host_}, 403},
      {"wrong secret", {"GET /index.html HTTP/1.1", "Host: " + host_, "Cookie: " + cookie + "x"}, 403},
      {"another port's cookie",
       {"GET /index.html HTTP/1.1", "Host: " + host_,
        "Cookie: vk_shell_" + std::to_string(port_ + 1) + cookie.substr(cookie.find('='))},
       403},
      {"cookie among others", {"GET /index.html HTTP/1.1", "Host: " + host_, "Cookie: a=b; " + cookie + "; c=d"}, 200},
      {"localhost", {"GET /index.html HTTP/1.1", "Host: localhost:" + std::to_string(port_), "Cookie: " + cookie}, 403},
      {"other port", {"GET /index.html HTTP/1.1", "Host: " + other_port, "Cookie: " + cookie}, 403},
      {"no port", {"GET /index.html HTTP/1.1", "Host: 127.0.0.1", "Cookie: " + cookie}, 403},
      {"no host", {"GET /index.html HTTP/1.0", "Cookie: " + cookie}, 403},
      {"two hosts", {"GET /index.html HTTP/1.1", "Host: " + host_, "Host: " + host_, "Cookie: " + cookie}, 403},
      {"foreign origin",
       {"GET /index.html HTTP/1.1", "Host: " + host_, "Origin: http://evil.example", "Cookie: " + cookie}, 403},
      {"origin null", {"GET /index.html HTTP/1.1", "Host: " + host_, "Origin: null", "Cookie: " + cookie}, 403},
      {"own origin", {"GET /index.html HTTP/1.1", "Host: " + host_, origin, "Cookie: " + cookie}, 200},
      {"launch from a foreign host", {"GET /__velkrin/launch?token=x HTTP/1.1", "Host: evil.example"}, 403},
      {"post without origin",
       {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, "Cookie: " + cookie, "X-Velkrin-Command: echo",
        "X-Velkrin-Ticket: " + ticket},
       403},
      {"post with foreign origin",
       {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, "Origin: http://evil.example", "Cookie: " + cookie,
        "X-Velkrin-Command: echo", "X-Velkrin-Ticket: " + ticket},
       403},
      {"post without secret",
       {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, origin, "X-Velkrin-Command: echo",
        "X-Velkrin-Ticket: " + ticket},
       403},
      {"unknown ticket",
       {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, origin, "Cookie: " + cookie, "X-Velkrin-Command: echo",
        "X-Velkrin-Ticket: AAAAAAAAAAAAAAAAAAAAAA"},
       403},
      {"preflight", {"OPTIONS /__velkrin/invoke HTTP/1.1", "Host: " + host_, origin, "Cookie: " + cookie}, 405},
      {"socket without origin",
       {"GET /__velkrin/events?ticket=" + ticket + " HTTP/1.1", "Host: " + host_, "Cookie: " + cookie,
        "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       403},
      {"socket without secret",
       {"GET /__velkrin/events?ticket=" + ticket + " HTTP/1.1", "Host: " + host_, origin, "Connection: Upgrade",
        "Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       403},
  };
  for (const auto& c : cases) {
    const auto r = http(port_, c.head);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Without this header a browser does not let a page of another origin read the answer. It must
    // be missing on admitted answers too, so it is checked for each row.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << c.what;
  }
  // The status alone would not show whether a refused command had run first. "echo" records its
  // caller, so an empty list proves that none of the refused posts reached on_command.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(callers_.empty());
}

TEST_F(LoopbackShellTest, CommandsKnowTheCallingWindowAndFollowTheAccessTable) {
  // The cookie got for "main" is used for the calls of the other windows too: the secret belongs
  // to the run, and the ticket alone tells which window is calling.
  const auto [cookie, main_ticket] = launch("main");
  const auto mirror_ticket = launch("mirror-1").second;
  const auto other_ticket = launch("other").second;
  auto call = [&](const std::string& ticket, const std::string& command, const std::string& body) {
    return http(port_,
                {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, "Origin: http://" + host_, "Cookie: " + cookie,
                 "Content-Type: application/json", "X-Velkrin-Command: " + command, "X-Velkrin-Ticket: " + ticket},
                body);
  };
  auto r = call(main_ticket, "echo", R"({"a":1})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":{"a":1}})");
  EXPECT_EQ(call(mirror_ticket, "echo", "{}").status, 200u);
  // The command passes the access table for "main" but on_command returns false for it, hence 404
  // and not 403.
  EXPECT_EQ(call(main_ticket, "nothing", "{}").status, 404u);
  // Refused by the window's label before the command is handed on; the list of callers at the end
  // must not contain "other".
  EXPECT_EQ(call(other_ticket, "echo", "{}").status, 403u);
  EXPECT_EQ(call(other_ticket, "plugin:event|listen", R"({"event":"x"})").status, 403u);
  EXPECT_EQ(call(mirror_ticket, "plugin:event|listen", R"({"event":"x"})").status, 200u);
  EXPECT_EQ(call(main_ticket, "plugin:window|hide", "{}").status, 403u);
  // on_command takes just "echo" and "keep_channel", so this answer comes from the shell itself.
  EXPECT_EQ(call(main_ticket, "plugin:app|identifier", "{}").body, R"({"ok":"app.velkrin.companion"})");
  std::lock_guard lock(mu_);
  // The calls run one after another, so the order is fixed. Two entries for three "echo" calls:
  // the one from "other" was refused.
  EXPECT_EQ(callers_, (std::vector<std::string>{"main", "mirror-1"}));
}

TEST_F(LoopbackShellTest, PagesCarryThePolicyWithFreshNoncesAndEveryPathFallsBackToTheMainPage) {
  const auto cookie = launch("main").first;
  auto get = [&](const std::string& target) {
    return http(port_, {"GET " + target + " HTTP/1.1", "Host: " + host_, "Cookie: " + cookie});
  };
  // The same page is fetched twice so that the two nonces can be compared; a nonce that repeats
  // would let markup copied from an earlier answer pass the policy.
  const auto a = get("/laser.html");
  const auto b = get("/laser.html");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  // The policy with this response's nonce; nullopt when it is not that.
  auto nonce_of = [&](const std::string& policy) -> std::optional<std::string> {
    const std::string head = "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-";
    const std::string tail = "'; img-src 'self' data:; connect-src ipc: http://" + host_ + " ws://" + host_;
    // The total length is tested first. With it, a matching head and tail leave exactly 22
    // characters between them and cannot overlap, so the substr below takes the nonce and nothing
    // else.
    if (policy.size() != head.size() + 22 + tail.size() || !policy.starts_with(head) || !policy.ends_with(tail)) {
      return std::nullopt;
    }
    std::string nonce = policy.substr(head.size(), 22);
    if (!is_token(nonce, 22)) return std::nullopt;
    return nonce;
  };
  const auto na = nonce_of(a.header("content-security-policy"));
  const auto nb = nonce_of(b.header("content-security-policy"));
  ASSERT_TRUE(na) << a.header("content-security-policy");
  ASSERT_TRUE(nb) << b.header("content-security-policy");
  EXPECT_NE(*na, *nb);
  // The nonce in the header must be the one written into the page, or the browser would refuse the
  // page's own styles. The next check makes sure no placeholder was left unfilled.
  EXPECT_NE(a.body.find("nonce=\"" + *na + "\""), std::string::npos);
  EXPECT_EQ(a.body.find(std::string(kStyleNoncePlaceholder)), std::string::npos);

  const auto index = get("/index.html");
  // Comparing whole bodies works as long as the main page's text holds no nonce, since that would
  // differ between two answers.
  EXPECT_EQ(get("/settings").body, index.body);
  for (const char* target : {"/settings", "/", "/no/such/page?x=1"}) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_NE(r.body.find("assets/main.js"), std::string::npos) << target;
    EXPECT_FALSE(r.header("content-security-policy").empty()) << target;
  }
  // The policy belongs to pages; an asset goes out without it but with nosniff, so the browser
  // keeps to the declared type.
  const auto css = get("/assets/main.css");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_TRUE(css.header("content-security-policy").empty());
  EXPECT_EQ(css.header("x-content-type-options"), "nosniff");
  // Paths under the shell's own prefix do not fall back to the main page, so a mistyped route
  // shows up as an error and not as HTML.
  EXPECT_EQ(get("/__velkrin/other").status, 404u);
}

// The front end's files keep their plain names from build to build, so no
// browser may keep one: every file is sent for this load only.
TEST_F(LoopbackShellTest, EveryFileOfTheFrontEndIsServedNoStore) {
  const auto cookie = launch("main").first;
  // One of each kind: a page, a page with a query, a path that falls back to the main page, a
  // script, a style sheet and a language file.
  for (const char* target : {"/index.html", "/mirror.html?stream=x", "/settings", "/assets/main.js",
                             "/assets/main.css", "/locales/de.json"}) {
    const auto r = http(port_, {"GET " + std::string(target) + " HTTP/1.1", "Host: " + host_, "Cookie: " + cookie});
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << target;
  }
}

// A page's WebSocket read by hand: the upgrade, then whole messages
// (continuations joined). Reads block up to 30 s.
class RawPageSocket {
 public:
  // Must succeed before next() is used, since sock_ is empty until then. Returns false when the
  // connection fails, when it ends or times out before the whole head has come, or when the answer
  // is not 101.
  bool open(std::uint16_t port, const std::string& host, const std::string& cookie, const std::string& ticket) {
    auto s = platform::TcpSocket::connect("127.0.0.1", port);
    if (!s) return false;
    sock_.emplace(std::move(*s));
    // A small receive buffer, so that a page that stops reading soon leaves
    // messages waiting in the shell's queue.
    (void)sock_->set_buffer_sizes(32 * 1024, 32 * 1024);
    (void)sock_->set_recv_timeout(std::chrono::seconds(30));
    const std::string req = "GET /__velkrin/events?ticket=" + ticket + " HTTP/1.1\r\nHost: " + host +
                            "\r\nOrigin: http://" + host + "\r\nCookie: " + cookie +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!sock_->write_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) return false;
    std::string head;
    // The head is read byte by byte on purpose. The server may send the first message right behind
    // it, and a larger read would swallow bytes that next() needs to start at a frame's first
    // byte.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::uint8_t c = 0;
      if (!read_exact({&c, 1})) return false;
      head.push_back(static_cast<char>(c));
    }
    return head.starts_with("HTTP/1.1 101");
  }

  // The next whole message; nullopt when the socket ended or timed out.
  std::optional<std::vector<std::uint8_t>> next() {
    std::vector<std::uint8_t> message;
    for (;;) {
      std::uint8_t h[2];
      if (!read_exact(h)) return std::nullopt;
      // The low seven bits of the second byte are the length. The top bit tells of masking, which
      // servers do not use toward clients, so no masking key is read.
      std::uint64_t len = h[1] & 0x7F;
      // A length up to 125 is in the header itself; 126 announces two more bytes and 127 eight. A
      // 256 KiB picture does not fit in two bytes and takes the eight-byte form.
      const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (extra) {
        std::uint8_t b[8];
        if (!read_exact({b, extra})) return std::nullopt;
        len = 0;
        // The bytes come highest first: 0x01 0x2C gives 1, then 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | b[i];
      }
      const std::size_t at = message.size();
      // A continuation is appended behind what earlier frames brought, so its bytes go to the old
      // end. A frame of length 0 adds nothing and skips the read.
      message.resize(at + len);
      if (len && !read_exact({message.data() + at, len})) return std::nullopt;
      // The top bit of the first byte marks the last frame of a message; without it the loop reads
      // the next one. The kind of frame is not looked at, so text and binary messages come back
      // alike.
      if (h[0] & 0x80) return message;
    }
  }

 private:
  // One read may bring fewer bytes than asked for, so the span shrinks until it is filled. An
  // error, a timeout and an orderly end all give false; a partly filled buffer is not to be used.
  bool read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const auto n = sock_->read_some(out);
      if (!n || *n == 0) return false;
      out = out.subspan(*n);
    }
    return true;
  }

  std::optional<platform::TcpSocket> sock_;
};

TEST_F(LoopbackShellTest, AnEventToAWindowWaitsForAPageThatListensAndIsConnected) {
  const auto [cookie, ticket] = launch("mirror-1");
  auto listen = [&](const std::string& name) {
    return http(port_,
                {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, "Origin: http://" + host_, "Cookie: " + cookie,
                 "Content-Type: application/json", "X-Velkrin-Command: plugin:event|listen",
                 "X-Velkrin-Ticket: " + ticket},
                R"({"event":")" + name + R"("})")
        .status;
  };
  // Turns a missing message into a readable text, so a timeout shows up as a plain mismatch in the
  // failure output.
  auto text = [](const std::optional<std::vector<std::uint8_t>>& m) {
    return m ? std::string(m->begin(), m->end()) : std::string("(nothing)");
  };
  auto& rt = handle_.runtime();
  // The page listens before its event socket is up: the event waits for the socket.
  ASSERT_EQ(listen("velkrin://early"), 200u);
  ASSERT_TRUE(rt.emit_to("mirror-1", "velkrin://early", "1"));
  RawPageSocket page;
  ASSERT_TRUE(page.open(port_, host_, cookie, ticket));
  EXPECT_EQ(text(page.next()), R"({"event":"velkrin://early","payload":1})");
  // Before the page listens, only the last one is kept, and handed over once.
  ASSERT_TRUE(rt.emit_to("mirror-1", "velkrin://laser", R"({"n":1})"));
  // Replaces the kept {"n":1}; the page must see 2 as its first message of this event.
  ASSERT_TRUE(rt.emit_to("mirror-1", "velkrin://laser", R"({"n":2})"));
  ASSERT_EQ(listen("velkrin://laser"), 200u);
  // Listening a second time must not hand over {"n":2} again. The reads below prove it: they get 2
  // and then 3, where a repeat would put a second 2 in between.
  ASSERT_EQ(listen("velkrin://laser"), 200u);
  ASSERT_TRUE(rt.emit_to("mirror-1", "velkrin://laser", R"({"n":3})"));
  EXPECT_EQ(text(page.next()), R"({"event":"velkrin://laser","payload":{"n":2}})");
  EXPECT_EQ(text(page.next()), R"({"event":"velkrin://laser","payload":{"n":3}})");
  // An event to every window is not kept for those that do not listen.
  ASSERT_TRUE(rt.emit("velkrin://other", "1"));
  // The page starts to listen after the event to all windows went out. Had that one been kept, the
  // next message would carry payload 1 and not 2.
  ASSERT_EQ(listen("velkrin://other"), 200u);
  ASSERT_TRUE(rt.emit_to("mirror-1", "velkrin://other", "2"));
  EXPECT_EQ(text(page.next()), R"({"event":"velkrin://other","payload":2})");
}

// A media frame as the sink builds it, its pts telling frames apart.
std::vector<std::uint8_t> media_test_frame(std::uint64_t pts, std::size_t payload, bool key, bool config) {
  // A 12-byte header and then filler: byte 2 holds the flags, 1 for a key frame and 2 for a
  // configuration, and bytes 4 to 11 hold the pts. The rest of the payload is not examined by the
  // tests.
  std::vector<std::uint8_t> f(12 + payload, 0x5A);
  f[0] = 1;
  f[1] = 0;
  f[2] = static_cast<std::uint8_t>((key ? 1 : 0) | (config ? 2 : 0));
  f[3] = 0;
  // Lowest byte first: a pts of 6000 is 0x1770, so f[4] is 0x70 and f[5] is 0x17.
  for (int i = 0; i < 8; ++i) f[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pts >> (8 * i));
  return f;
}

// The pts of a channel message: the channel id (4 bytes), then the frame.
std::uint64_t pts_of_channel_message(const std::vector<std::uint8_t>& m) {
  std::uint64_t pts = 0;
  // The pts starts at 8: four bytes of channel id, then four bytes of the frame's header. Reading
  // from the highest byte down undoes the order used by media_test_frame. A message shorter than
  // 16 bytes makes at() throw.
  for (int i = 7; i >= 0; --i) pts = (pts << 8) | m.at(8 + static_cast<std::size_t>(i));
  return pts;
}

class LoopbackMediaQueueTest : public LoopbackShellTest {
 protected:
  // 1 MiB, about four of the large pictures below, so the queue fills quickly. Set in the
  // constructor because SetUp, which runs next, reads it.
  LoopbackMediaQueueTest() { page_queue_ = 1024 * 1024; }
};

TEST_F(LoopbackMediaQueueTest, APageThatFallsBehindGetsNoVideoUntilTheNextKeyFrame) {
  const auto [cookie, ticket] = launch("main");
  RawPageSocket page;
  ASSERT_TRUE(page.open(port_, host_, cookie, ticket));
  const auto kept =
      http(port_,
           {"POST /__velkrin/invoke HTTP/1.1", "Host: " + host_, "Origin: http://" + host_, "Cookie: " + cookie,
            "Content-Type: application/json", "X-Velkrin-Command: keep_channel", "X-Velkrin-Ticket: " + ticket},
           R"({"onMedia":{"__channel":7}})");
  ASSERT_EQ(kept.status, 200u);
  std::shared_ptr<platform::Channel> channel;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied out so that the sends below run without holding mu_, which the shell's
    // hooks need.
    channel = channel_;
  }
  ASSERT_TRUE(channel);
  // The socket is the page's once the shell has taken it in: the first
  // message that goes through says so.
  const auto probe = media_test_frame(999'999, 0, false, false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // send() is refused while the page has no socket in the shell. The loop ends with the first
  // message taken, so exactly one probe is on its way.
  while (!channel->send(probe)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the page's socket never opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Takes the probe off the socket, so the next message the page reads is the picture with pts 0.
  // Its own pts is far from those used later and cannot be mistaken for one.
  ASSERT_EQ(pts_of_channel_message(page.next().value()), 999'999u);

  MediaChannels channels;
  channels.subscribe({"main", "s1", channel});
  // The key and configuration flags are given twice, in the info and in the frame's header, and
  // must agree. "s1" is the stream subscribed to above; with one subscriber, the delivered count
  // is 1 or 0.
  const auto deliver = [&](std::uint64_t pts, std::size_t size, bool key, bool config) {
    const MediaFrameInfo info{"mirror", "s1", 0, key, config};
    return channels.deliver(info, media_test_frame(pts, size, key, config));
  };

  // The page stops reading: large pictures pile up until the queue refuses
  // one. Up to then every one is taken.
  std::uint64_t taken = 0;
  MediaDelivery refused;
  // The bound keeps a queue that does not fill from looping forever: 2000 pictures of 256 KiB are
  // 500 MiB, far more than the queue and the socket buffers hold. Just the first one is a key
  // frame, so each later one depends on those before it.
  for (std::uint64_t pts = 0; pts < 2000; ++pts) {
    const auto d = deliver(pts, 256 * 1024, pts == 0, false);
    if (d.delivered == 0) {
      refused = d;
      break;
    }
    // As pts counts from 0, this is also the pts of the refused picture: with 9 taken, 0 to 8 are
    // queued and 9 was refused.
    ++taken;
  }
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, 2000u) << "the queue never filled";
  // The refusal that starts the gap asks for a key frame. The pictures skipped after it, checked
  // below, do not ask again, so the source is not flooded with requests.
  EXPECT_TRUE(refused.keyframe_wanted);

  // The page catches up on everything that was queued, in order.
  for (std::uint64_t pts = 0; pts < taken; ++pts) {
    const auto m = page.next();
    ASSERT_TRUE(m) << pts;
    ASSERT_EQ(pts_of_channel_message(*m), pts);
  }
  // Though there is room again, the pictures that depend on the refused one
  // are not sent, nor a new configuration, until a key frame comes: then the
  // configuration goes first.
  for (std::uint64_t pts = 5000; pts < 5003; ++pts) {
    const auto d = deliver(pts, 100, false, false);
    EXPECT_EQ(d.delivered, 0u) << pts;
    EXPECT_FALSE(d.keyframe_wanted) << pts;
  }
  EXPECT_EQ(deliver(6000, 30, false, true).delivered, 0u);
  // Two messages leave on this call, the configuration held back from 6000 and the key frame, yet
  // the count is 1: it counts subscribers reached, not messages.
  EXPECT_EQ(deliver(7000, 100, true, false).delivered, 1u);
  EXPECT_EQ(deliver(7001, 100, false, false).delivered, 1u);
  std::vector<std::uint64_t> after;
  for (int i = 0; i < 3; ++i) after.push_back(pts_of_channel_message(page.next().value()));
  // Also shows that 5000 to 5002 were dropped and not merely delayed: they would have come before
  // 6000.
  EXPECT_EQ(after, (std::vector<std::uint64_t>{6000, 7000, 7001}));
  // The page that fell behind is still subscribed.
  EXPECT_EQ(channels.subscriptions().size(), 1u);
}

// Sends a request as given and reads the status of the answer.
unsigned raw_status(std::uint16_t port, const std::string& request) {
  auto sock = platform::TcpSocket::connect("127.0.0.1", port);
  EXPECT_TRUE(sock);
  EXPECT_TRUE(sock->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  std::string raw;
  std::uint8_t buf[4096];
  // Twelve characters are enough for "HTTP/1.1 413", so the rest of the answer is left unread.
  // Unlike http(), this adds no headers, which lets a test declare a length without sending a
  // body, or send chunks. An answer cut shorter gives 0.
  while (raw.size() < 12) {
    auto n = sock->read_some(buf);
    if (!n || *n == 0) break;
    raw.append(reinterpret_cast<char*>(buf), *n);
  }
  return raw.size() >= 12 ? static_cast<unsigned>(std::stoul(raw.substr(9, 3))) : 0u;
}

TEST_F(LoopbackShellTest, AFileFromThePageIsStreamedToAPrivateCopyAndDroppedOnItsWindow) {
  const auto [cookie, ticket] = launch("main");
  std::string bytes(600 * 1024, '\0');
  // The value depends on the position, so a lost, repeated or swapped piece of the stream would
  // show in the comparison, which a body of equal bytes would hide. 600 KiB stays below the 1 MiB
  // limit.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const auto r = http(port_,
                      {"POST /__velkrin/upload HTTP/1.1", "Host: " + host_, "Origin: http://" + host_,
                       "Cookie: " + cookie, "X-Velkrin-Ticket: " + ticket, "X-Velkrin-Name: Caf%C3%A9%20menu.txt"},
                      bytes);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":null})");
  // The event reaches the hook on its own path and may come after the HTTP answer, so it has to be
  // waited for.
  ASSERT_TRUE(wait_drops(1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(drops_[0].first, "main");
  const auto copy = drops_[0].second;
  // In the header the name is "Caf%C3%A9%20menu.txt": C3 A9 are the two UTF-8 bytes of the
  // accented letter and 20 is the space.
  EXPECT_EQ(platform::path_utf8(copy.filename()), "Café menu.txt");
  std::ifstream in(copy, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure does not print both contents.
  EXPECT_TRUE(stored == bytes);
}

TEST_F(LoopbackShellTest, UploadsOutsideTheGuardOrTheLimitsAreRefusedAndLeaveNothing) {
  const auto [cookie, ticket] = launch("main");
  const std::string origin = "Origin: http://" + host_;
  const std::string host = "Host: " + host_;
  const std::string line = "POST /__velkrin/upload HTTP/1.1";
  const std::string ok_cookie = "Cookie: " + cookie;
  const std::string ok_ticket = "X-Velkrin-Ticket: " + ticket;
  const std::string name = "X-Velkrin-Name: a.txt";
  struct Case {
    const char* what;
    std::vector<std::string> head;
    unsigned status;
  };
  // The first rows repeat the guard's rules for this route, then come the method and the name. The
  // names with %2F and %5C hold no separator until they are decoded, so the test must be made on
  // the decoded name; a plain ".." has none at all and is refused too.
  const Case cases[] = {
      {"no cookie", {line, host, origin, ok_ticket, name}, 403},
      {"wrong secret", {line, host, origin, ok_cookie + "x", ok_ticket, name}, 403},
      {"no origin", {line, host, ok_cookie, ok_ticket, name}, 403},
      {"foreign origin", {line, host, "Origin: http://evil.example", ok_cookie, ok_ticket, name}, 403},
      {"foreign host", {line, "Host: localhost:" + std::to_string(port_), origin, ok_cookie, ok_ticket, name}, 403},
      {"no ticket", {line, host, origin, ok_cookie, name}, 403},
      {"wrong ticket", {line, host, origin, ok_cookie, "X-Velkrin-Ticket: AAAAAAAAAAAAAAAAAAAAAA", name}, 403},
      {"get", {"GET /__velkrin/upload HTTP/1.1", host, origin, ok_cookie, ok_ticket, name}, 405},
      {"no name", {line, host, origin, ok_cookie, ok_ticket}, 400},
      {"name with ../", {line, host, origin, ok_cookie, ok_ticket, "X-Velkrin-Name: ..%2F..%2Fevil.txt"}, 400},
      {"name with a backslash", {line, host, origin, ok_cookie, ok_ticket, "X-Velkrin-Name: ..%5Cevil.txt"}, 400},
      {"name ..", {line, host, origin, ok_cookie, ok_ticket, "X-Velkrin-Name: .."}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(http(port_, c.head, "hello").status, c.status) << c.what;

  // Too large: refused on its declared length before any byte is read, or
  // once a body without one passes the limit.
  const std::string head = line + "\r\n" + host + "\r\n" + origin + "\r\n" + ok_cookie + "\r\n" + ok_ticket +
                           "\r\n" + name + "\r\n";
  // One byte over the limit is declared and no body follows. The answer can come just from the
  // header: a server that waited for the body would leave this call hanging.
  EXPECT_EQ(raw_status(port_, head + "Content-Length: " + std::to_string(kMaxUpload + 1) + "\r\n\r\n"), 413u);
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, 'x');
  // The chunk size is hexadecimal: 10000 is 65536, the length of piece. Because the loop includes
  // sent == kMaxUpload, it writes 17 chunks, 1,114,112 bytes, which is one chunk over the limit.
  for (std::uint64_t sent = 0; sent <= kMaxUpload; sent += piece.size()) chunked += "10000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(raw_status(port_, chunked), 413u);

  // An upload that passes shows that the refused ones never reached the window.
  EXPECT_EQ(http(port_, {line, host, origin, ok_cookie, ok_ticket, name}, "fine").status, 200u);
  ASSERT_TRUE(wait_drops(1));
  std::lock_guard lock(mu_);
  // The refused uploads were sent earlier, so a drop from one of them would probably be here by
  // now and make the count larger than 1.
  ASSERT_EQ(drops_.size(), 1u);
  // The refused copies are gone: only the accepted one is in the folder.
  const auto folder = drops_[0].second.parent_path().parent_path();
  // The count starts two levels above the copy, so copies in neighbouring folders would be found
  // as well. Empty folders do not count.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RequestGuard, CookiesAndPolicy) {
  EXPECT_EQ(cookie_value("a=1; b=2;c=3", "b"), "2");
  EXPECT_EQ(cookie_value("a=1; b=2;c=3", "c"), "3");
  // The name must match as a whole: "ab" begins with "a" but is another cookie.
  EXPECT_EQ(cookie_value("ab=1", "a"), std::nullopt);
  EXPECT_EQ(cookie_value("", "a"), std::nullopt);
  // Each addition goes to its own directive: connect-src gets the address, script-src the hash and
  // the nonce "T", and default-src stays as it was. The style nonce "S" does not appear because
  // this policy has no style-src.
  EXPECT_EQ(render_policy({{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"connect-src", {}}},
                          {{"http://h"}, "S", "T", {"'sha256-x'"}}),
            "default-src 'self'; script-src 'self' 'sha256-x' 'nonce-T'; connect-src http://h");
  // Both places get the nonce, in an attribute and in plain text, so the replacement does not stop
  // at the first. "m" is not used, as the text holds no placeholder for it.
  EXPECT_EQ(fill_nonces("<style nonce=\"__VK_STYLE_NONCE__\">__VK_STYLE_NONCE__", "n", "m"), "<style nonce=\"n\">n");
}

// The routes' rules, on requests read as the server reads them: which door
// each request reaches with what, or which answer turns it away.
TEST(RequestGuard, EachRouteAdmitsOnlyWhatItNeeds) {
  // Fixed values in place of a running shell: the expected Host, the expected Origin, the cookie's
  // name and the secret. No socket is opened in this test.
  const GuardConfig guard{"127.0.0.1:9", "http://127.0.0.1:9", "vk_shell_9", "S3cret"};
  const std::string host = "Host: 127.0.0.1:9\r\n";
  const std::string origin = "Origin: http://127.0.0.1:9\r\n";
  const std::string cookie = "Cookie: x=1; vk_shell_9=S3cret\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  using Door = Admission::Door;
  struct Case {
    std::string request;
    Door door;
    unsigned status;         // refused only
    std::string credential;  // admitted only
  };
  // The launch rows carry no cookie, since that route hands it out, and their credential ends at
  // the "&". On the events route the "#f" is cut off the ticket. "S3cre" is the secret less its
  // last letter, so a shorter match must fail. An upgrade is admitted on the events route but
  // refused on a page, even with cookie and Origin right.
  const Case cases[] = {
      {"GET /__velkrin/launch?token=T&x=1 HTTP/1.1\r\n" + host + "\r\n", Door::launch, 0, "T"},
      {"GET /__velkrin/launch?x=1 HTTP/1.1\r\n" + host + "\r\n", Door::refused, 403, ""},
      {"POST /__velkrin/launch?token=T HTTP/1.1\r\n" + host + origin + "Content-Length: 0\r\n\r\n", Door::refused, 403,
       ""},
      {"GET /__velkrin/launch?token=T HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:10\r\n\r\n", Door::refused, 403,
       ""},
      {"GET /__velkrin/launch?token=T HTTP/1.1\r\n" + host + host + "\r\n", Door::refused, 403, ""},
      {"POST /__velkrin/invoke HTTP/1.1\r\n" + host + origin + cookie +
           "X-Velkrin-Command: about\r\nX-Velkrin-Ticket: K\r\nContent-Length: 2\r\n\r\n{}",
       Door::invoke, 0, "K"},
      // No Origin, a foreign secret, no ticket, the wrong method.
      {"POST /__velkrin/invoke HTTP/1.1\r\n" + host + cookie +
           "X-Velkrin-Command: about\r\nX-Velkrin-Ticket: K\r\nContent-Length: 0\r\n\r\n",
       Door::refused, 403, ""},
      {"POST /__velkrin/invoke HTTP/1.1\r\n" + host + origin +
           "Cookie: vk_shell_9=S3cre\r\nX-Velkrin-Command: about\r\nX-Velkrin-Ticket: K\r\nContent-Length: 0\r\n\r\n",
       Door::refused, 403, ""},
      {"POST /__velkrin/invoke HTTP/1.1\r\n" + host + origin + cookie +
           "X-Velkrin-Command: about\r\nContent-Length: 0\r\n\r\n",
       Door::refused, 403, ""},
      {"GET /__velkrin/invoke HTTP/1.1\r\n" + host + cookie + "\r\n", Door::refused, 405, ""},
      {"POST /__velkrin/upload HTTP/1.1\r\n" + host + origin + cookie +
           "X-Velkrin-Ticket: K\r\nX-Velkrin-Name: a.txt\r\nContent-Length: 1\r\n\r\nx",
       Door::upload, 0, "K"},
      {"PUT /__velkrin/upload HTTP/1.1\r\n" + host + origin + cookie +
           "X-Velkrin-Ticket: K\r\nContent-Length: 0\r\n\r\n",
       Door::refused, 405, ""},
      {"GET /__velkrin/events?ticket=K#f HTTP/1.1\r\n" + host + origin + cookie + upgrade + "\r\n", Door::events, 0,
       "K"},
      {"GET /__velkrin/events?ticket=K HTTP/1.1\r\n" + host + cookie + upgrade + "\r\n", Door::refused, 403, ""},
      {"GET /index.html?ticket=K HTTP/1.1\r\n" + host + origin + cookie + upgrade + "\r\n", Door::refused, 403, ""},
      {"GET /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", Door::content, 0, ""},
      {"GET /index.html HTTP/1.1\r\n" + host + "\r\n", Door::refused, 403, ""},
      {"GET /__velkrin/other HTTP/1.1\r\n" + host + cookie + "\r\n", Door::refused, 404, ""},
      {"DELETE /index.html HTTP/1.1\r\n" + host + origin + cookie + "\r\n", Door::refused, 405, ""},
  };
  for (const auto& c : cases) {
    // The text goes through the server's own reading, so the guard sees headers and the upgrade
    // mark as it would on a connection.
    const auto read = read_request_text(c.request);
    ASSERT_TRUE(read) << c.request;
    const auto a = admit(guard, read->request, read->upgrade);
    EXPECT_EQ(a.door, c.door) << c.request;
    // A refusal is told by its status, an admission by the credential it passes on: the token or
    // the ticket, and nothing for content.
    if (c.door == Door::refused) {
      EXPECT_EQ(a.status, c.status) << c.request;
    } else {
      EXPECT_EQ(a.credential, c.credential) << c.request;
    }
  }
  // A request cut short, or over the header limit, is no request.
  EXPECT_FALSE(read_request_text("GET / HTTP/1.1\r\nHost: x\r\n"));
  // Five bytes are declared and two are there.
  EXPECT_FALSE(read_request_text("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"));
  // The closing chunk "0" lacks the empty line that must follow it, so the body is not finished.
  EXPECT_FALSE(read_request_text("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  LoopbackServerLimits small;
  small.max_header_bytes = 64;
  // The Host line alone is over 100 bytes against a limit of 64; the request is otherwise
  // complete, so the limit is what refuses it.
  EXPECT_FALSE(read_request_text("GET / HTTP/1.1\r\nHost: " + std::string(100, 'x') + "\r\n\r\n", small));
}

}  // namespace
}  // namespace velkrin::app::shell
