#pragma once
// A local file opened for sending: read only, while other programs may still
// read, write, rename or delete it (on Windows the open shares read, write and
// delete; the stand-in's plain open allows all of that anyway).
//
// One thread at a time; failures are the operating system's error codes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace velkrin::platform {

// What the sender compares before it declares a file sent: the length and
// the last-write time at the finest resolution the system keeps.
struct SourceStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};

class SourceFile {
 public:
  // Follows links (the caller named the file it wants sent).
  static std::expected<SourceFile, std::error_code> open(const std::filesystem::path& path);
  SourceFile() = default;
  ~SourceFile();
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Reads at most out.size() bytes at the current position; 0 at the end of
  // the file. Interrupted reads are repeated inside.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
  std::expected<void, std::error_code> seek(std::uint64_t offset);
  // Size and last-write time of the open file (not of whatever the path
  // names now).
  std::expected<SourceStamp, std::error_code> stamp() const;
  void close();

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velkrin::platform
