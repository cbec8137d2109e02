#include "core/blob/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

namespace velkrin::blob {

namespace {

constexpr std::size_t kMaxIdLen = 128;
constexpr std::size_t kAppendBuffer = 256 * 1024;
constexpr std::size_t kHashBuffer = 64 * 1024;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An owner folder: id characters and dots, not starting with a dot (so never
// "." or ".."), at most 128 characters.
bool is_owner_folder(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLen || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_id_char(c) || c == '.'; });
}

ProtocolError last_io_error() { return ProtocolError::io_errno(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::expected<std::size_t, ProtocolError> read_retrying(int fd, MutableByteView out, std::optional<off_t> at) {
  for (;;) {
    const ssize_t n = at ? ::pread(fd, out.data(), out.size(), *at) : ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_io_error());
  }
}

class FileRangeReader final : public BlobReader {
 public:
  FileRangeReader(Fd fd, std::uint64_t offset, std::uint64_t len) : fd_(std::move(fd)), pos_(offset), left_(len) {}

  std::expected<std::size_t, ProtocolError> read(MutableByteView out) override {
    if (left_ == 0 || out.empty()) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    auto n = read_retrying(fd_.get(), out.first(want), static_cast<off_t>(pos_));
    if (!n) return n;
    pos_ += *n;
    left_ -= *n;
    return n;
  }

 private:
  Fd fd_;
  std::uint64_t pos_;
  std::uint64_t left_;
};

class FsBlobWriter final : public BlobWriter {
 public:
  FsBlobWriter(Fd fd, std::filesystem::path path, std::string key, std::shared_ptr<FsBlobStore::BusySet> busy,
               std::uint64_t start)
      : fd_(std::move(fd)), path_(std::move(path)), key_(std::move(key)), busy_(std::move(busy)), start_(start) {}

  ~FsBlobWriter() override { release(); }

  std::expected<void, ProtocolError> append(ByteView bytes) override {
    if (!fd_.valid()) return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "writer finished"));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto err = last_io_error();
        // Keep the file at the length written() promises, so that a caller
        // that goes on appending never leaves a hole of stray bytes.
        (void)::ftruncate(fd_.get(), static_cast<off_t>(start_ + written_));
        return std::unexpected(err);
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += bytes.size();
    return {};
  }

  std::uint64_t written() const override { return written_; }
  std::uint64_t start_offset() const override { return start_; }
  const std::string& key() const override { return key_; }

  std::expected<std::uint64_t, ProtocolError> finish() override {
    if (!fd_.valid()) return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "writer finished"));
    if (::close(fd_.release()) != 0) {
      const auto err = last_io_error();
      (void)::truncate(path_.c_str(), static_cast<off_t>(start_));  // not finished: roll back
      release_key();
      return std::unexpected(err);
    }
    release_key();
    return start_ + written_;
  }

 private:
  void release() {
    if (fd_.valid()) {
      (void)::ftruncate(fd_.get(), static_cast<off_t>(start_));
      fd_.reset();
    }
    release_key();
  }

  void release_key() {
    if (!busy_) return;
    {
      std::lock_guard lock(busy_->mutex);
      if (auto it = busy_->keys.find(key_); it != busy_->keys.end()) busy_->keys.erase(it);
    }
    busy_.reset();
  }

  Fd fd_;
  std::filesystem::path path_;
  std::string key_;
  std::shared_ptr<FsBlobStore::BusySet> busy_;
  std::uint64_t start_;
  std::uint64_t written_ = 0;
};

std::expected<std::optional<std::uint64_t>, ProtocolError> stat_len(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_io_error());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ProtocolError::io_errno(EISDIR));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

bool is_blob_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLen) return false;
  return std::all_of(text.begin(), text.end(), is_id_char);
}

std::expected<AppendOutcome, ProtocolError> BlobStore::append_from(std::string_view key, std::uint64_t offset,
                                                                   BlobReader& reader, std::uint64_t limit) {
  auto start = begin_append(key, offset);
  if (!start) return std::unexpected(start.error());
  if (start->kind == AppendStart::Kind::busy) return AppendOutcome{AppendOutcome::Kind::busy, start->current_len};
  if (start->kind == AppendStart::Kind::offset_mismatch) {
    return AppendOutcome{AppendOutcome::Kind::offset_mismatch, start->current_len};
  }
  auto writer = std::move(start->writer);
  std::vector<std::uint8_t> buffer(kAppendBuffer);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error());  // dropping the writer rolls back
    if (*n == 0) {
      auto len = writer->finish();
      if (!len) return std::unexpected(len.error());
      return AppendOutcome{AppendOutcome::Kind::done, *len};
    }
    if (writer->written() + *n > limit) {
      return std::unexpected(wire::error_new(wire::ErrorCode::FrameTooLarge, "append larger than limit"));
    }
    if (auto ok = writer->append(ByteView(buffer).first(*n)); !ok) return std::unexpected(ok.error());
  }
}

std::expected<std::pair<std::uint64_t, crypto::Sha256Digest>, ProtocolError> finish_with_sha256(
    std::unique_ptr<BlobWriter> writer, BlobStore& store) {
  auto digest = store.blob_sha256(writer->key());
  if (!digest) return std::unexpected(digest.error());  // the writer goes, and with it the bytes
  auto len = writer->finish();
  if (!len) return std::unexpected(len.error());
  return std::pair{*len, *digest};
}

std::expected<std::shared_ptr<FsBlobStore>, ProtocolError> FsBlobStore::create(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(ProtocolError::io(ec));
  return std::shared_ptr<FsBlobStore>(new FsBlobStore(root));
}

std::expected<std::filesystem::path, ProtocolError> FsBlobStore::path_for(std::string_view key) const {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    if (is_blob_id(key)) return root_ / std::string(key);
  } else if (is_owner_folder(key.substr(0, slash)) && is_blob_id(key.substr(slash + 1))) {
    return root_ / std::string(key.substr(0, slash)) / std::string(key.substr(slash + 1));
  }
  return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "bad blob key"));
}

std::expected<std::optional<std::uint64_t>, ProtocolError> FsBlobStore::blob_len(std::string_view key) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  return stat_len(*path);
}

std::expected<AppendStart, ProtocolError> FsBlobStore::begin_append(std::string_view key, std::uint64_t offset) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(busy_->mutex);
  auto len = stat_len(*path);
  if (!len) return std::unexpected(len.error());
  const std::uint64_t current = len->value_or(0);
  if (busy_->keys.contains(key)) return AppendStart{AppendStart::Kind::busy, nullptr, current};
  if (offset != current) return AppendStart{AppendStart::Kind::offset_mismatch, nullptr, current};
  if (key.find('/') != std::string_view::npos) {
    if (::mkdir(path->parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(last_io_error());
    }
  }
  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(last_io_error());
  busy_->keys.emplace(key);
  return AppendStart{AppendStart::Kind::writer,
                     std::make_unique<FsBlobWriter>(std::move(fd), *path, std::string(key), busy_, offset), current};
}

std::expected<std::unique_ptr<BlobReader>, ProtocolError> FsBlobStore::open_range(std::string_view key,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t len) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_io_error());
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(ProtocolError::io_errno(EINVAL));
  }
  return std::make_unique<FileRangeReader>(std::move(fd), offset, len);
}

std::expected<crypto::Sha256Digest, ProtocolError> FsBlobStore::blob_sha256(std::string_view key) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_io_error());
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  for (;;) {
    auto n = read_retrying(fd.get(), buffer, std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(ByteView(buffer).first(*n));
  }
  return hasher.finish();
}

}  // namespace velkrin::blob
