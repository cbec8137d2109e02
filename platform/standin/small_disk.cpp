// A tmpfs of the asked size, mounted in a private mount namespace of a
// forked child: the tests run as root in a container, where this needs no
// more than the rights they have.
#include "platform/testing/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/standin/os_error.h"

namespace velkrin::platform::testing {

namespace {

// Exit statuses of the child that are not body's report.
constexpr int kNoMount = 77;
constexpr int kNoReport = 78;

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> run_on_small_disk(
    const std::filesystem::path& folder, std::uint64_t bytes, const std::function<std::vector<std::uint8_t>()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(standin::last_os_error());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto ec = standin::last_os_error();
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(ec);
  }
  if (pid == 0) {
    ::close(out[0]);
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kNoMount);
    }
    const std::vector<std::uint8_t> report = body();
    ::_exit(write_all(out[1], report) ? 0 : kNoReport);
  }
  ::close(out[1]);
  std::vector<std::uint8_t> report;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.insert(report.end(), buf, buf + n);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(standin::last_os_error());
  }
  if (!WIFEXITED(status)) return std::unexpected(std::make_error_code(std::errc::io_error));
  if (WEXITSTATUS(status) == kNoMount) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  if (WEXITSTATUS(status) != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  return report;
}

}  // namespace velkrin::platform::testing
