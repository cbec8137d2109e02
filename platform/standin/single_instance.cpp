/*
 * Lets one process at a time hold the claim for an app id and passes the arguments of later starts
 * to it. claim takes an exclusive flock in the runtime folder: the winner binds a Unix socket
 * beside the lock file and gets a guard whose thread serves connections, the loser connects there
 * through hand_over and sends its LaterStart. The lock alone decides who runs; the socket only
 * carries messages. Order matters at both ends: the lock comes before the socket when claiming,
 * and goes after it when ending.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/single_instance_message.h"
#include "platform/standin/os_error.h"
#include "platform/standin/runtime_folder.h"
#include "platform/standin/unique_fd.h"
#include "platform/thread_name.h"

namespace velkrin::platform {

using standin::UniqueFd;

namespace {

// A copy that holds the lock binds its socket right after: a later start
// tries for this long before it gives up.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);
// Limits a single send or recv, not a whole exchange. It also bounds the callback: if that takes
// longer, the later start's wait for the acknowledgement fails.
constexpr int kIoTimeoutSeconds = 10;

std::expected<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equal is already too long, as the terminating null needs a byte: with the 108 bytes Linux has
  // here, a path of 107 fits and one of 108 is refused.
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. A failed query counts as another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// A call that runs out of time returns -1 with EAGAIN, which write_all and read_exact report as
// failure.
void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, void* data, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed: a message cut short is a failure, and data may then be partly
    // filled.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

class UnixSingleInstanceGuard final : public SingleInstanceGuard {
 public:
  UnixSingleInstanceGuard(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path,
                          OnLaterStart on_later_start)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        on_later_start_(std::move(on_later_start)) {
    // Started in the body, once every member the loop uses is initialised.
    thread_ = std::thread([this] {
      set_current_thread_name("single-instance");
      accept_loop();
    });
  }

  ~UnixSingleInstanceGuard() override {
    // Set before the shutdown so that the woken loop sees it. The join waits for a connection
    // being served, callback included, so the guard must not be destroyed from within its own
    // callback.
    stop_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
    // The unlink has to come while the lock is held: otherwise a new claimant might already have
    // bound its socket at this path, and that one would be removed.
    listener_.reset();
    lock_.reset();  // releases the claim last, once the socket is gone
  }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down, or the socket is unusable
      }
      if (stop_.load()) return;
      if (!peer_is_this_user(conn.get())) continue;
      set_io_timeouts(conn.get());
      // Reads from the connection as the decoder asks for bytes. On failure the connection closes
      // without an acknowledgement, and a waiting hand_over returns connection_aborted.
      auto start = decode_later_start([&](void* data, std::size_t n) { return read_exact(conn.get(), data, n); });
      if (!start) continue;
      // Runs on this thread, one start at a time; further connections wait in the listen queue
      // meanwhile.
      on_later_start_(std::move(*start));
      write_all(conn.get(), &kLaterStartReceived, 1);
    }
  }

  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
  OnLaterStart on_later_start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Only connecting is retried. Once connected, any failure is final, so one call never sends its
// message twice.
std::expected<void, std::error_code> hand_over(const sockaddr_un& addr, const LaterStart& start) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(standin::last_os_error());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (!peer_is_this_user(fd.get())) return std::unexpected(std::make_error_code(std::errc::permission_denied));
      set_io_timeouts(fd.get());
      const std::string message = encode_later_start(start);
      std::uint8_t ack = 0;
      if (!write_all(fd.get(), message.data(), message.size()) || !read_exact(fd.get(), &ack, 1) ||
          ack != kLaterStartReceived) {
        return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      }
      return {};
    }
    // Kept at once, since the calls that follow may change errno.
    const int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(standin::os_error(err));
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

std::expected<std::variant<std::unique_ptr<SingleInstanceGuard>, SingleInstanceGuard::HandedOver>, std::error_code>
SingleInstanceGuard::claim(std::string_view app_id, const LaterStart& start, OnLaterStart on_later_start) {
  auto folder = standin::runtime_folder(app_id);
  if (!folder) return std::unexpected(folder.error());
  const auto lock_path = *folder / "instance.lock";
  const auto socket_path = *folder / "instance.sock";
  // Built before the lock is touched, so a path that is too long fails the same way for a first
  // and a later start.
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // The file stays after the claim ends: were it deleted, two processes could each lock a
  // different file of the same name. O_CLOEXEC keeps programs started from here from inheriting
  // the lock.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return std::unexpected(standin::last_os_error());
  // The kernel drops this lock when its holder ends, even by a crash, so a leftover file blocks
  // nobody. EWOULDBLOCK means that another copy holds it now.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(standin::last_os_error());
    if (auto handed = hand_over(*addr, start); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }

  // Ours now: a socket left by a copy that ended without cleaning up goes.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(standin::last_os_error());
  // A later start that arrives before listen is refused and tries again in hand_over.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return std::unexpected(standin::last_os_error());
  }
  return std::unique_ptr<SingleInstanceGuard>(std::make_unique<UnixSingleInstanceGuard>(
      std::move(lock), std::move(listener), socket_path, std::move(on_later_start)));
}

}  // namespace velkrin::platform
