#pragma once
// Named shared memory: one section of fixed size that two processes map by
// name, read-write, without linking each other.
//
// Access: a section is created for its owning account only. On Linux the
// object is mode 0600 and an existing object is used only when it belongs to
// the current user and grants nobody else any access; a name squatted by
// another account, or widened by anyone, is refused rather than trusted.
// (The Windows side grants the creating service account and the one user
// that runs the main program, never every interactive user.)
//
// Lifetime: a mapping lives as long as its `SharedMemory` object. On Linux
// the name outlives its users until `remove_shared_memory`; on Windows it
// goes with the last object that holds the section. Callers rely on neither.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkrin::platform {

struct SharedMemoryError {
  enum class Kind {
    absent,   // no section of that name (only from open_existing)
    refused,  // exists but is not safely ours, or has the wrong size
    failed,   // the system call failed
  };
  Kind kind = Kind::failed;
  int os_code = 0;      // errno or the system's error number, 0 when none
  std::string message;  // "context: system message"
};

class SharedMemory {
 public:
  // Creates the section, or opens it when it already exists and is safely
  // ours. `created()` tells which. A new section reads as zero bytes. Any
  // thread; blocks only on the system calls.
  static std::expected<SharedMemory, SharedMemoryError> create_or_open(std::string_view name,
                                                                       std::size_t size);
  // Opens an existing section; never creates one. The section must be at
  // least `size` bytes; exactly `size` bytes are mapped.
  static std::expected<SharedMemory, SharedMemoryError> open_existing(std::string_view name,
                                                                      std::size_t size);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  // Unmaps and closes; failures are ignored.
  ~SharedMemory();

  // The mapped bytes, page-aligned; valid while this object lives.
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool created() const { return created_; }

 private:
  SharedMemory(std::uint8_t* data, std::size_t size, bool created, std::uintptr_t section = 0)
      : data_(data), size_(size), created_(created), section_(section) {}
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool created_ = false;
  // The system's handle of the section where the name lives only as long as
  // a handle does (Windows); 0 where there is none.
  std::uintptr_t section_ = 0;
};

// Removes the name so that the next create_or_open makes a new section.
// Mappings already made stay valid. Absent names are not an error.
std::expected<void, SharedMemoryError> remove_shared_memory(std::string_view name);

}  // namespace velkrin::platform
