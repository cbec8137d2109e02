// Linux stand-in of the adapter facility: getifaddrs for the addresses,
// sysfs for what kind of adapter each interface is, and a plain process run
// for the wireless report (no Linux system has netsh, so that fails the way
// Windows fails when the command cannot start).
#include "platform/net_adapters.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/standin/os_error.h"
#include "platform/thread_name.h"

extern char** environ;

namespace velkrin::platform {
namespace {

using standin::os_error;

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

std::expected<std::unique_ptr<ifaddrs, IfaddrsDeleter>, std::error_code> list_ifaddrs() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(os_error(errno));
  return std::unique_ptr<ifaddrs, IfaddrsDeleter>(head);
}

// The interface's link type from sysfs; Linux knows no adapter descriptions,
// so the driver's name stands in for one. The USB tethering driver of iPhones
// is described the way Windows describes that adapter, so that such a link is
// recognised here too.
AdapterInfo describe(const std::string& name) {
  namespace fs = std::filesystem;
  AdapterInfo info;
  info.friendly_name = name;
  const fs::path dir = fs::path("/sys/class/net") / name;
  std::error_code ec;
  std::string driver;
  const fs::path link = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec) driver = link.filename().string();
  info.description = driver == "ipheth" ? "Apple Mobile Device Ethernet" : driver;

  int arphrd = -1;
  std::ifstream type_file(dir / "type");
  if (type_file) type_file >> arphrd;
  constexpr int kArphrdEther = 1;
  constexpr int kArphrdLoopback = 772;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
    info.if_type = kIfTypeIeee80211;
  } else if (arphrd == kArphrdEther) {
    info.if_type = kIfTypeEthernet;
  } else if (arphrd == kArphrdLoopback) {
    info.if_type = kIfTypeLoopback;
  } else {
    info.if_type = kIfTypeOther;
  }
  return info;
}

class SystemNetAdapters final : public NetAdapters {
 public:
  std::expected<std::vector<InterfaceAddress>, std::error_code> interface_addresses() const override {
    auto list = list_ifaddrs();
    if (!list) return std::unexpected(list.error());
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        Ipv4Address a;
        std::memcpy(a.octets.data(), &in->sin_addr, 4);
        out.push_back({it->ifa_name, a});
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        Ipv6Address a;
        std::memcpy(a.octets.data(), &in6->sin6_addr, 16);
        out.push_back({it->ifa_name, a});
      }
    }
    return out;
  }

  std::expected<std::vector<AdapterInfo>, AdapterQueryError> adapters() const override {
    auto list = list_ifaddrs();
    if (!list) return std::unexpected(AdapterQueryError{AdapterQueryError::Kind::failed, static_cast<std::uint32_t>(list.error().value())});
    std::vector<std::string> names;
    for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if (std::find(names.begin(), names.end(), it->ifa_name) == names.end()) names.emplace_back(it->ifa_name);
    }
    std::vector<AdapterInfo> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(describe(n));
    return out;
  }

  std::expected<std::string, WlanReportFailure> wlan_report(std::chrono::milliseconds limit) const override;
};

// What the reader thread fills; shared with it because on a time-out the
// thread is left to finish by itself.
struct PipeReader {
  int fd = -1;
  std::string bytes;
  bool failed = false;
  ~PipeReader() {
    if (fd >= 0) ::close(fd);
  }
  void run() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return;
      } else if (errno != EINTR) {
        failed = true;
        return;
      }
    }
  }
};

std::expected<std::string, WlanReportFailure> SystemNetAdapters::wlan_report(std::chrono::milliseconds limit) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(WlanReportFailure::start_failed);
  auto reader = std::make_shared<PipeReader>();
  reader->fd = fds[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets standard input, the pipe and nothing else of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char arg0[] = "netsh", arg1[] = "wlan", arg2[] = "show", arg3[] = "interfaces";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "netsh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) return std::unexpected(WlanReportFailure::start_failed);

  std::thread reading([reader] {
    set_current_thread_name("netsh-read");
    reader->run();
  });

  constexpr std::chrono::milliseconds kPoll{50};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;  // cannot watch it: treated as overrun
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reading.detach();
    return std::unexpected(WlanReportFailure::timeout);
  }
  reading.join();
  if (reader->failed) return std::unexpected(WlanReportFailure::start_failed);
  return std::move(reader->bytes);
}

}  // namespace

const NetAdapters& system_net_adapters() {
  // Never destroyed: detached threads (the links watcher) may still ask at exit.
  static const auto* const adapters = new SystemNetAdapters();
  return *adapters;
}

}  // namespace velkrin::platform
