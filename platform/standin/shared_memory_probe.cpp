/*
 * Handles shared memory objects with direct POSIX calls, bypassing SharedMemory's checks, so that
 * tests can plant an object open to everybody or inspect the owner and mode of an existing one.
 */
#include "platform/testing/shared_memory_probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/standin/os_error.h"

namespace velkrin::platform::testing {

namespace {

// The stand-in's object name of a section name (as shared_memory.cpp forms it).
std::string object_name(std::string_view name) { return "/" + std::string(name); }

}  // namespace

std::expected<void, std::error_code> plant_open_section(std::string_view name, std::size_t size) {
  const std::string path = object_name(name);
  const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(standin::last_os_error());
  std::error_code ec;
  // The mode is set by fchmod because the umask trims the mode given to shm_open but not this one.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fchmod(fd, 0666) != 0) ec = standin::last_os_error();
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<bool, std::error_code> section_is_owner_only(std::string_view name) {
  const std::string path = object_name(name);
  const int fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(standin::last_os_error());
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Taken before close, which could change errno; the value means something only when fstat
  // failed.
  const auto ec = standin::last_os_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600;
}

}  // namespace velkrin::platform::testing
