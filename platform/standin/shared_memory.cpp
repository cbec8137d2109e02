// POSIX shared memory stand-in for named sections.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/standin/unique_fd.h"

namespace velkrin::platform {

using standin::UniqueFd;
namespace {

// Takes the code as an argument because building the text could itself change errno.
SharedMemoryError os_error(SharedMemoryError::Kind kind, std::string_view context, int code) {
  return {kind, code, std::string(context) + ": " + std::strerror(code)};
}

SharedMemoryError refused(std::string_view why) {
  return {SharedMemoryError::Kind::refused, 0, std::string(why)};
}

// POSIX names are one path component after a leading slash. The Windows
// form "Global\Name" keeps its backslash, which Linux allows in a name.
std::expected<std::string, SharedMemoryError> posix_name(std::string_view name) {
  // An embedded NUL would cut the name short at c_str() and so reach a different object. A usable
  // name only gains the slash: "Cam" becomes "/Cam".
  if (name.empty() || name.size() > 250 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(refused("shared memory: unusable section name"));
  }
  std::string path;
  path.reserve(name.size() + 1);
  path.push_back('/');
  path.append(name);
  return path;
}

// An existing object is ours only when the current user owns it and nobody
// else may touch it: otherwise another account could read the camera or
// feed it frames.
std::expected<void, SharedMemoryError> check_ours(int fd, std::size_t size, bool may_grow) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(os_error(SharedMemoryError::Kind::failed, "shared memory: fstat", errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused("shared memory: not a memory object"));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(refused("shared memory: section belongs to another user"));
  }
  // The mask covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(refused("shared memory: section is open to other users"));
  }
  const auto have = static_cast<std::size_t>(st.st_size);
  if (have == size) return {};
  // A creator that died between creating and sizing leaves an empty object.
  if (have == 0 && may_grow) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return std::unexpected(
          os_error(SharedMemoryError::Kind::failed, "shared memory: ftruncate", errno));
    }
    return {};
  }
  // An opener may map the front part of a larger object: asking for 4096 of 8192 bytes succeeds,
  // while create_or_open refuses the same object. A smaller one is refused to both, since touching
  // pages past its end would raise SIGBUS.
  if (have > size && !may_grow) return {};
  return std::unexpected(refused("shared memory: section has another size"));
}

std::expected<std::uint8_t*, SharedMemoryError> map(int fd, std::size_t size) {
  // The mapping stays valid after the descriptor is closed, which lets the callers' UniqueFd close
  // it on return.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    return std::unexpected(os_error(SharedMemoryError::Kind::failed, "shared memory: mmap", errno));
  }
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

std::expected<SharedMemory, SharedMemoryError> SharedMemory::create_or_open(std::string_view name,
                                                                          std::size_t size) {
  auto path = posix_name(name);
  if (!path) return std::unexpected(path.error());
  if (size == 0) return std::unexpected(refused("shared memory: empty section"));

  bool created = true;
  // O_EXCL makes the kernel decide who creates: of two processes racing here one succeeds, and the
  // other gets EEXIST and opens the existing object. Without it, created could not be known.
  int raw = ::shm_open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    raw = ::shm_open(path->c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (raw < 0) {
    return std::unexpected(os_error(SharedMemoryError::Kind::failed, "shared memory: shm_open", errno));
  }
  UniqueFd fd(raw);
  if (created) {
    // A new object has size 0; growing it gives zero-filled bytes.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      // Saved first, because shm_unlink may overwrite errno. The unlink keeps a failed creation
      // from leaving an empty object under the name.
      const int e = errno;
      ::shm_unlink(path->c_str());
      return std::unexpected(os_error(SharedMemoryError::Kind::failed, "shared memory: ftruncate", e));
    }
  } else if (auto ok = check_ours(fd.get(), size, true); !ok) {
    return std::unexpected(ok.error());
  }
  auto data = map(fd.get(), size);
  if (!data) return std::unexpected(data.error());
  return SharedMemory(*data, size, created);
}

std::expected<SharedMemory, SharedMemoryError> SharedMemory::open_existing(std::string_view name,
                                                                         std::size_t size) {
  auto path = posix_name(name);
  if (!path) return std::unexpected(path.error());
  if (size == 0) return std::unexpected(refused("shared memory: empty section"));
  const int raw = ::shm_open(path->c_str(), O_RDWR | O_CLOEXEC, 0);
  if (raw < 0) {
    // A missing object gets a kind of its own, so a caller can tell "not created yet" from a real
    // failure.
    const auto kind = errno == ENOENT ? SharedMemoryError::Kind::absent : SharedMemoryError::Kind::failed;
    return std::unexpected(os_error(kind, "shared memory: shm_open", errno));
  }
  UniqueFd fd(raw);
  // With may_grow false an empty object is refused, because sizing it is left to create_or_open.
  if (auto ok = check_ours(fd.get(), size, false); !ok) return std::unexpected(ok.error());
  auto data = map(fd.get(), size);
  if (!data) return std::unexpected(data.error());
  return SharedMemory(*data, size, false);
}

// The source is left with null data and size 0, so its destructor unmaps nothing. Its created_
// flag keeps its value.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      created_(other.created_),
      section_(std::exchange(other.section_, 0)) {}

// The mapping held so far must be released before its pointer is overwritten, or it would stay
// mapped. The self-check keeps an object assigned to itself from losing its mapping.
SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    created_ = other.created_;
    section_ = std::exchange(other.section_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

// Unmaps this view only; the object and its name remain until remove_shared_memory. Clearing data_
// makes a repeated call harmless.
void SharedMemory::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// A name that does not exist counts as removed. Views already mapped go on working, but the name
// no longer leads to them, so a later create_or_open makes a fresh object.
std::expected<void, SharedMemoryError> remove_shared_memory(std::string_view name) {
  auto path = posix_name(name);
  if (!path) return std::unexpected(path.error());
  if (::shm_unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(SharedMemoryError::Kind::failed, "shared memory: shm_unlink", errno));
  }
  return {};
}

}  // namespace velkrin::platform
