// The claim is the first instance of a named pipe whose name carries the
// user's SID and whose access list admits that user alone: a second copy of
// the same user finds the pipe taken and connects to it as a client; no other
// user may connect. A client checks that the pipe it reached is owned by its
// own user, so a pipe planted under that name by someone else is refused.
#include "platform/single_instance.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/single_instance_message.h"
#include "platform/win32/error.h"
#include "platform/win32/security.h"
#include "platform/win32/text.h"
#include "platform/thread_name.h"

namespace velkrin::platform {

namespace {

// A copy that has just made the pipe may be serving another start: a later
// start keeps trying for this long.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr DWORD kConnectRetryMs = 50;
constexpr DWORD kIoTimeoutMs = 10'000;
constexpr DWORD kPipeBuffer = 64 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

struct User {
  std::vector<std::uint8_t> sid;
  std::wstring sid_text;
  PSID psid() { return reinterpret_cast<PSID>(sid.data()); }
};

std::expected<User, std::error_code> this_user() {
  auto sid = win32::current_user_sid();
  if (!sid) return std::unexpected(win32::os_error(sid.error()));
  User user{std::move(*sid), {}};
  auto text = win32::sid_text(user.psid());
  if (!text) return std::unexpected(win32::os_error(text.error()));
  user.sid_text = std::move(*text);
  return user;
}

// Waits for an overlapped operation on pipe; false (the operation cancelled)
// on time-out, failure or when stop is signalled. n: the bytes moved.
bool finish(HANDLE pipe, OVERLAPPED& ov, DWORD timeout_ms, HANDLE stop, DWORD& n) {
  const HANDLE events[2] = {ov.hEvent, stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  if (WaitForMultipleObjects(count, events, FALSE, timeout_ms) == WAIT_OBJECT_0) {
    return GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
  }
  CancelIoEx(pipe, &ov);
  GetOverlappedResult(pipe, &ov, &n, TRUE);  // the operation must end before ov goes
  return false;
}

// Moves exactly len bytes through an overlapped pipe handle.
bool transfer(HANDLE pipe, bool write, void* data, std::size_t len, HANDLE stop) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  auto* p = static_cast<std::uint8_t*>(data);
  while (len > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    const DWORD chunk = static_cast<DWORD>(len < kPipeBuffer ? len : kPipeBuffer);
    DWORD n = 0;
    const BOOL ok = write ? WriteFile(pipe, p, chunk, nullptr, &ov) : ReadFile(pipe, p, chunk, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    if (!finish(pipe, ov, kIoTimeoutMs, stop, n) || n == 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

class PipeSingleInstanceGuard final : public SingleInstanceGuard {
 public:
  PipeSingleInstanceGuard(Handle pipe, Handle stop, OnLaterStart on_later_start)
      : pipe_(std::move(pipe)), stop_(std::move(stop)), on_later_start_(std::move(on_later_start)) {
    thread_ = std::thread([this] {
      set_current_thread_name("single-instance");
      serve();
    });
  }

  ~PipeSingleInstanceGuard() override {
    SetEvent(stop_.get());  // wakes the wait for a client or its bytes
    if (thread_.joinable()) thread_.join();
    pipe_.reset();  // gives the claim up
  }

 private:
  void serve() {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      const BOOL ok = ConnectNamedPipe(pipe_.get(), &ov);
      const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      DWORD n = 0;
      if (err == ERROR_IO_PENDING) {
        if (!finish(pipe_.get(), ov, INFINITE, stop_.get(), n)) return;
      } else if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
        return;  // the pipe is unusable
      }
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      serve_one();
      DisconnectNamedPipe(pipe_.get());
    }
  }

  // One client, already admitted by the pipe's access list.
  void serve_one() {
    const HANDLE pipe = pipe_.get();
    const HANDLE stop = stop_.get();
    auto start = decode_later_start([&](void* data, std::size_t n) { return transfer(pipe, false, data, n, stop); });
    if (!start) return;
    on_later_start_(std::move(*start));
    std::uint8_t ack = kLaterStartReceived;
    if (!transfer(pipe, true, &ack, 1, stop)) return;
    // Disconnecting drops bytes the client has not read yet: wait for it to
    // close its end (the read then fails) or for the time-out.
    std::uint8_t more = 0;
    transfer(pipe, false, &more, 1, stop);
  }

  Handle pipe_;
  Handle stop_;
  OnLaterStart on_later_start_;
  std::thread thread_;
};

bool owned_by(HANDLE object, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool same = owner != nullptr && EqualSid(owner, user);
  LocalFree(sd);
  return same;
}

std::expected<void, std::error_code> hand_over(const std::wstring& name, User& user, const LaterStart& start) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // Identification only: the running copy may learn who we are, not act as us.
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      if (!owned_by(pipe.get(), user.psid())) return std::unexpected(std::make_error_code(std::errc::permission_denied));
      std::string message = encode_later_start(start);
      std::uint8_t ack = 0;
      if (!transfer(pipe.get(), true, message.data(), message.size(), nullptr) ||
          !transfer(pipe.get(), false, &ack, 1, nullptr) || ack != kLaterStartReceived) {
        return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      }
      return {};
    }
    const DWORD err = GetLastError();
    // Busy: serving another start. Not found: the copy is between two
    // clients or has just ended.
    if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(win32::os_error(err));
    }
    if (err == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), kConnectRetryMs);
    else Sleep(kConnectRetryMs);
  }
}

}  // namespace

std::expected<std::variant<std::unique_ptr<SingleInstanceGuard>, SingleInstanceGuard::HandedOver>, std::error_code>
SingleInstanceGuard::claim(std::string_view app_id, const LaterStart& start, OnLaterStart on_later_start) {
  auto user = this_user();
  if (!user) return std::unexpected(user.error());
  const std::wstring name = L"\\\\.\\pipe\\" + win32::to_utf16(app_id) + L"-" + user->sid_text;

  auto sd = win32::owner_only_descriptor(user->psid());
  if (!sd) return std::unexpected(win32::os_error(sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof(sa), *sd, FALSE};
  // One instance, served one client at a time; FIRST_PIPE_INSTANCE makes
  // the creation fail when any copy (of any user) holds the name.
  Handle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                               kPipeBuffer, kPipeBuffer, 0, &sa));
  const DWORD err = GetLastError();
  LocalFree(*sd);
  if (!pipe.valid()) {
    if (err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) return std::unexpected(win32::os_error(err));
    if (auto handed = hand_over(name, *user, start); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return std::unexpected(win32::last_error());
  return std::unique_ptr<SingleInstanceGuard>(
      std::make_unique<PipeSingleInstanceGuard>(std::move(pipe), std::move(stop), std::move(on_later_start)));
}

}  // namespace velkrin::platform
