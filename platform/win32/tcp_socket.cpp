// TCP over Winsock. Sockets are made without inheritance (no child process
// keeps a connection open) and without the overlapped-only restrictions.
#include "platform/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <utility>

#include "platform/net_reach.h"
#include "platform/win32/error.h"

namespace velkrin::platform {
namespace {

// Winsock is started once per process, by the first socket call, and left
// running until the process ends.
std::error_code ensure_winsock() {
  // The function-local static runs WSAStartup once even when several threads arrive together. A
  // failed start is remembered too, so each later call returns the same error.
  static const int rc = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc == 0 ? std::error_code{} : win32::os_error(static_cast<std::uint32_t>(rc));
}

// Reads the calling thread's last error, which a later system call may overwrite, so it has to run
// straight after the failing call and before any cleanup.
std::error_code socket_error() { return win32::os_error(static_cast<std::uint32_t>(WSAGetLastError())); }

// The header keeps the handle as a uintptr_t, which a SOCKET is; its "no
// handle" is INVALID_SOCKET's value.
SOCKET as_socket(std::uintptr_t h) { return static_cast<SOCKET>(h); }
std::uintptr_t as_handle(SOCKET s) { return static_cast<std::uintptr_t>(s); }
static_assert(INVALID_SOCKET == ~std::uintptr_t{0});

// The overlapped flag is needed for SO_RCVTIMEO and SO_SNDTIMEO to work on a socket made by
// WSASocketW; plain blocking calls work with it too. Failure comes back as INVALID_SOCKET, for the
// caller to check.
SOCKET new_socket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Square brackets keep an IPv6 address's own colons apart from the one before the port. Without
// ntohs, port 8080 (0x1F90) would read as 0x901F on a little-endian machine. Other families give
// nullopt.
std::optional<std::string> format_address(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::expected<void, std::error_code> set_timeout(std::uintptr_t fd, int option, std::chrono::milliseconds t) {
  // A negative time becomes 0, which Winsock takes as no time limit, and a time beyond 32 bits is
  // held at MAXDWORD instead of wrapping round to a short one.
  const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(t.count(), 0, MAXDWORD));
  if (setsockopt(as_socket(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return std::unexpected(socket_error());
  }
  return {};
}

int clamp_length(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

// The handles of one connection (the socket and its duplicates). Shutting
// the connection down does not end a receive already blocked on another
// handle here, so shutdown_both cancels the I/O of every handle, and a read
// that fails after the shutdown reads as the end.
struct Connection {
  std::vector<SOCKET> handles;
  // Never goes back to false. A handle duplicated after the shutdown joins the same Connection and
  // so sees it as well.
  bool shut = false;
};

// Guards the map and the contents of each Connection in it. The four functions below that touch
// them lock it themselves, so none of them may call another while holding it.
std::mutex connections_mutex;
std::unordered_map<SOCKET, std::shared_ptr<Connection>>& connections() {
  // Never destroyed: sockets close on other threads while the process exits.
  static auto& map = *new std::unordered_map<SOCKET, std::shared_ptr<Connection>>;
  return map;
}

// `like`: a handle of the same connection, or INVALID_SOCKET for a new one.
void enroll(SOCKET s, SOCKET like) {
  std::lock_guard lock(connections_mutex);
  auto& map = connections();
  std::shared_ptr<Connection> c;
  if (auto it = map.find(like); it != map.end()) c = it->second;
  if (!c) c = std::make_shared<Connection>();
  c->handles.push_back(s);
  map[s] = std::move(c);
}

void withdraw(SOCKET s) {
  std::lock_guard lock(connections_mutex);
  auto& map = connections();
  auto it = map.find(s);
  if (it == map.end()) return;
  auto& handles = it->second->handles;
  handles.erase(std::remove(handles.begin(), handles.end(), s), handles.end());
  map.erase(it);
}

void shut_connection(SOCKET s) {
  std::lock_guard lock(connections_mutex);
  auto& map = connections();
  auto it = map.find(s);
  if (it == map.end()) return;
  it->second->shut = true;
  // Done under the lock so that no handle here is closed midway: close() has to get through
  // withdraw, which waits for this mutex, before it reaches closesocket.
  for (SOCKET h : it->second->handles) CancelIoEx(reinterpret_cast<HANDLE>(h), nullptr);
}

bool is_shut(SOCKET s) {
  std::lock_guard lock(connections_mutex);
  auto& map = connections();
  auto it = map.find(s);
  return it != map.end() && it->second->shut;
}

// A failed receive: the end when the connection was shut down here.
std::expected<std::size_t, std::error_code> receive_failed(SOCKET s) {
  const int code = WSAGetLastError();
  // A receive cancelled by shut_connection may fail with a code other than WSAESHUTDOWN, so the
  // flag is what marks it as an end. Other errors are passed on.
  if (code == WSAESHUTDOWN || is_shut(s)) return std::size_t{0};
  return std::unexpected(win32::os_error(static_cast<std::uint32_t>(code)));
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }
// The connection map is keyed by the handle's value, which a move doesn't change, so nothing is
// enrolled again. The source is left with kNoHandle and its destructor does nothing.
TcpSocket::TcpSocket(TcpSocket&& o) noexcept : handle_(std::exchange(o.handle_, kNoHandle)) {}
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}

void TcpSocket::close() {
  if (!valid()) return;
  const SOCKET s = as_socket(std::exchange(handle_, kNoHandle));
  // Withdrawn before closing because Windows may give the same handle value to a new socket at
  // once. In the other order, another thread could enroll that socket and have its entry erased
  // here, or a shutdown could cancel its I/O.
  withdraw(s);
  closesocket(s);
}

std::expected<TcpSocket, std::error_code> TcpSocket::connect(const std::string& host, std::uint16_t port) {
  if (auto ec = ensure_winsock()) return std::unexpected(ec);
  sockaddr_storage ss{};
  int len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // A test run reaches nothing but this machine's loopback.
  if (!address_permitted(host)) return std::unexpected(loopback_refusal());
  TcpSocket s(as_handle(new_socket(ss.ss_family)));
  if (!s.valid()) return std::unexpected(socket_error());
  enroll(as_socket(s.handle_), INVALID_SOCKET);
  // The error is read while the return value is built, before the destructor of s withdraws and
  // closes the socket and could overwrite it.
  if (::connect(as_socket(s.handle_), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(socket_error());
  return s;
}

// WSADuplicateSocketW describes the socket for this same process, and WSASocketW opens a second
// handle from that description. Both handles share one connection and its options, and the
// connection stays open until both are closed.
std::expected<TcpSocket, std::error_code> TcpSocket::dup() const {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(as_socket(handle_), GetCurrentProcessId(), &info) != 0) return std::unexpected(socket_error());
  const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(socket_error());
  // Joining the original's Connection lets shutdown_both on either handle wake a receive blocked
  // on the other.
  enroll(s, as_socket(handle_));
  return TcpSocket(as_handle(s));
}

std::expected<void, std::error_code> TcpSocket::set_nodelay(bool on) {
  const BOOL v = on ? TRUE : FALSE;
  if (setsockopt(as_socket(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return std::unexpected(socket_error());
  }
  return {};
}

// Winsock ends a timed-out call with WSAETIMEDOUT (errc::timed_out).
std::expected<void, std::error_code> TcpSocket::set_recv_timeout(std::chrono::milliseconds t) {
  return set_timeout(handle_, SO_RCVTIMEO, t);
}

std::expected<void, std::error_code> TcpSocket::set_send_timeout(std::chrono::milliseconds t) {
  return set_timeout(handle_, SO_SNDTIMEO, t);
}

// Winsock takes the sizes as they are; a fixed size also ends its automatic
// growth of the buffers.
std::expected<void, std::error_code> TcpSocket::set_buffer_sizes(std::uint32_t send_bytes,
                                                                 std::uint32_t receive_bytes) {
  const int send = static_cast<int>(std::min<std::uint32_t>(send_bytes, INT32_MAX));
  const int receive = static_cast<int>(std::min<std::uint32_t>(receive_bytes, INT32_MAX));
  if (setsockopt(as_socket(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send), sizeof send) != 0 ||
      setsockopt(as_socket(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive),
                 sizeof receive) != 0) {
    return std::unexpected(socket_error());
  }
  return {};
}

std::expected<std::chrono::milliseconds, std::error_code> TcpSocket::send_timeout() const {
  DWORD ms = 0;
  int len = sizeof ms;
  if (getsockopt(as_socket(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) {
    return std::unexpected(socket_error());
  }
  return std::chrono::milliseconds(ms);
}

std::expected<std::size_t, std::error_code> TcpSocket::read_some(std::span<std::uint8_t> out) {
  const int n = recv(as_socket(handle_), reinterpret_cast<char*>(out.data()), clamp_length(out.size()), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return receive_failed(as_socket(handle_));
}

std::expected<std::size_t, std::error_code> TcpSocket::peek(std::span<std::uint8_t> out) {
  // Winsock has no per-call "don't wait": the socket is non-blocking for this
  // one call only, as its other users expect it blocking.
  const SOCKET s = as_socket(handle_);
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return std::unexpected(socket_error());
  const int n = recv(s, reinterpret_cast<char*>(out.data()), clamp_length(out.size()), MSG_PEEK);
  // Saved before the socket is switched back, as that ioctlsocket call can change the last error.
  // It is put back below for receive_failed, which reads it from there.
  const int code = n < 0 ? WSAGetLastError() : 0;
  u_long off = 0;
  (void)ioctlsocket(s, FIONBIO, &off);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (code == WSAEWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
  WSASetLastError(code);
  return receive_failed(s);
}

// True means out is full, false that the stream ended first, even if some bytes had already
// arrived. For 10 bytes that arrive as 4 and then 6, got goes from 0 to 4 to 10. An empty out
// gives true without a receive.
std::expected<bool, std::error_code> TcpSocket::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

std::expected<void, std::error_code> TcpSocket::write_all(std::span<const std::uint8_t> data) {
  return write_all2(data, {});
}

// Offers both spans in one WSASend, so they need neither copying together nor a send each. The
// call may accept fewer bytes than offered, so the loop goes on until first has passed both parts.
std::expected<void, std::error_code> TcpSocket::write_all2(std::span<const std::uint8_t> a,
                                                          std::span<const std::uint8_t> b) {
  std::span<const std::uint8_t> parts[2] = {a, b};
  int first = 0;
  while (first < 2) {
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    WSABUF bufs[2];
    DWORD count = 0;
    for (int i = first; i < 2; ++i) {
      bufs[count].buf = const_cast<char*>(reinterpret_cast<const char*>(parts[i].data()));
      bufs[count].len = static_cast<ULONG>(std::min<std::size_t>(parts[i].size(), MAXDWORD));
      ++count;
    }
    DWORD sent = 0;
    if (WSASend(as_socket(handle_), bufs, count, &sent, 0, nullptr, nullptr) != 0) return std::unexpected(socket_error());
    std::size_t left = sent;
    // Takes the sent bytes off the parts in order. With parts of 5 and 10 bytes and 8 sent, left
    // falls to 3 and first becomes 1, then the second part keeps its last 7 bytes. With 15 sent
    // both are used up and first reaches 2. An empty second part falls away here too, as left is
    // never below 0.
    while (first < 2 && left >= parts[first].size()) {
      left -= parts[first].size();
      parts[first] = {};
      ++first;
    }
    if (first < 2) parts[first] = parts[first].subspan(left);
  }
  return {};
}

void TcpSocket::shutdown_both() {
  if (!valid()) return;
  // The shutdown goes first: a receive begun between a cancel and a later shutdown would not be
  // cancelled and could stay blocked.
  shutdown(as_socket(handle_), SD_BOTH);
  shut_connection(as_socket(handle_));
}

// Ends only the sending half, and receiving goes on. The connection isn't marked shut, so this
// doesn't turn later receive errors into an end.
void TcpSocket::shutdown_send() {
  if (valid()) shutdown(as_socket(handle_), SD_SEND);
}

std::optional<std::string> TcpSocket::peer_address() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(as_socket(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return format_address(ss);
}

std::optional<std::string> TcpSocket::local_address() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return format_address(ss);
}

std::optional<std::uint16_t> TcpSocket::local_port() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept
    : handle_(std::exchange(o.handle_, TcpSocket::kNoHandle)), port_(o.port_), nonblocking_(o.nonblocking_) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, TcpSocket::kNoHandle);
    port_ = o.port_;
    nonblocking_ = o.nonblocking_;
  }
  return *this;
}

void TcpListener::close() {
  if (handle_ != TcpSocket::kNoHandle) closesocket(as_socket(std::exchange(handle_, TcpSocket::kNoHandle)));
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const std::string& address, std::uint16_t port,
                                                              std::uint32_t backlog) {
  if (auto ec = ensure_winsock()) return std::unexpected(ec);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (!address_permitted(address)) return std::unexpected(loopback_refusal());
  TcpListener l;
  l.handle_ = as_handle(new_socket(AF_INET));
  if (l.handle_ == TcpSocket::kNoHandle) return std::unexpected(socket_error());
  // No other socket may bind the same port while this one listens (Windows'
  // SO_REUSEADDR would let one take it over).
  const BOOL one = TRUE;
  setsockopt(as_socket(l.handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(as_socket(l.handle_), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return std::unexpected(socket_error());
  if (listen(as_socket(l.handle_), static_cast<int>(std::min<std::uint32_t>(backlog, SOMAXCONN))) != 0) return std::unexpected(socket_error());
  int len = sizeof in;
  if (getsockname(as_socket(l.handle_), reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    return std::unexpected(socket_error());
  }
  // Read back because a port of 0 lets the system choose a free one; port_ then holds the actual
  // number.
  l.port_ = ntohs(in.sin_port);
  return l;
}

std::expected<TcpSocket, std::error_code> TcpListener::accept() {
  // Accepted sockets take the listener's attributes, inheritance included.
  const SOCKET s = ::accept(as_socket(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(socket_error());
  if (nonblocking_) {
    // A non-blocking listener's mode is among what the socket takes over.
    u_long off = 0;
    if (ioctlsocket(s, FIONBIO, &off) != 0) {
      const auto ec = socket_error();
      closesocket(s);
      return std::unexpected(ec);
    }
  }
  enroll(s, INVALID_SOCKET);
  return TcpSocket(as_handle(s));
}

std::expected<void, std::error_code> TcpListener::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(as_socket(handle_), FIONBIO, &mode) != 0) return std::unexpected(socket_error());
  nonblocking_ = on;
  return {};
}

// Marks in ready the sockets that have something to read, while the return value speaks for the
// listener alone, so false doesn't mean that nothing is ready. ready needs at least as many
// elements as sockets.
std::expected<bool, std::error_code> wait_readable(const TcpListener* listener,
                                                   std::span<const TcpSocket* const> sockets,
                                                   std::span<std::uint8_t> ready, std::chrono::milliseconds timeout) {
  // WSAPoll rejects an invalid handle where poll skips it: only valid ones go in.
  std::vector<WSAPOLLFD> fds;
  // Maps positions in fds back to positions in sockets. With a null second entry among three, fds
  // holds the first and third, index is {0, 2}, and ready[1] stays 0.
  std::vector<std::size_t> index;
  fds.reserve(sockets.size() + 1);
  index.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    ready[i] = 0;
    if (sockets[i] == nullptr || !sockets[i]->valid()) continue;
    fds.push_back({as_socket(sockets[i]->handle_), POLLRDNORM, 0});
    index.push_back(i);
  }
  const bool with_listener = listener != nullptr && listener->valid();
  // Added last, so that fds and index line up from 0 and fds.back() is the listener.
  if (with_listener) fds.push_back({as_socket(listener->handle_), POLLRDNORM, 0});
  // A negative value would make WSAPoll wait without end, so it becomes 0. The upper limit is
  // 86,400,000 ms, one day, after which a longer wait returns early with nothing ready.
  const INT ms = static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
  // WSAPoll fails on an empty array, so the wait is kept up with Sleep.
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(ms));
    return false;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  if (n == SOCKET_ERROR) return std::unexpected(socket_error());
  // Any event counts, hang-ups and errors included, so the caller's next read meets them instead
  // of waiting on.
  for (std::size_t k = 0; k < index.size(); ++k) ready[index[k]] = fds[k].revents != 0 ? 1 : 0;
  return with_listener && fds.back().revents != 0;
}

}  // namespace velkrin::platform
