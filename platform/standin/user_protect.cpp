// Linux stand-in for per-user data protection: a random per-user key in a
// 0600 file, XChaCha20-Poly1305 over the data, the blob's header and the
// caller's entropy as associated data.
#include "platform/user_protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/standin/unique_fd.h"

namespace velkrin::platform {

// Not DPAPI: a key file of the user's own (see user_protect.h).
std::string_view user_protect_label() noexcept { return "protect.key"; }

using standin::UniqueFd;

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'V', 'K', 'U', 'P'};
constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// magic, format, key id, nonce, description length
constexpr std::size_t kFixedHeader = 4 + 1 + kKeyIdSize + kNonceSize + 2;
constexpr const char* kKeyFileName = "protect.key";

std::error_code last_errno() { return {errno, std::generic_category()}; }

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can be safe
  });
}

// The user's key in memory; wiped when released.
struct UserKey {
  UserKey() { bytes.fill(0); }
  ~UserKey() { wipe_memory(bytes.data(), bytes.size()); }
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  std::array<std::uint8_t, kKeySize> bytes;
};

std::array<std::uint8_t, kKeyIdSize> key_id(const UserKey& key) {
  static constexpr std::string_view kLabel = "velkrin user-protect key id";
  std::array<std::uint8_t, crypto_generichash_BYTES_MIN> h{};
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(),
                     key.bytes.data(), key.bytes.size());
  std::array<std::uint8_t, kKeyIdSize> id{};
  std::memcpy(id.data(), h.data(), id.size());
  return id;
}

// The key's id beside it ("protect.key.id"), written when the key is made:
// a key file that no longer matches it was changed, and is named as the file
// at fault rather than every blob it can no longer open being called another
// user's. A key without one (made before) is not checked.
constexpr const char* kKeyIdFileSuffix = ".id";

std::filesystem::path id_file_of(const std::filesystem::path& key_file) {
  auto p = key_file;
  p += kKeyIdFileSuffix;
  return p;
}

// True when the key matches its id file or has none.
bool matches_its_id(const std::filesystem::path& key_file, const UserKey& key) {
  UniqueFd fd(::open(id_file_of(key_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT;
  std::array<std::uint8_t, kKeyIdSize + 1> stored{};
  std::size_t off = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), stored.data() + off, stored.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
    if (off == stored.size()) break;
  }
  const auto id = key_id(key);
  return off == kKeyIdSize && std::equal(id.begin(), id.end(), stored.begin());
}

// Best effort: without it the key is only not checked.
void write_id_file(const std::filesystem::path& key_file, const UserKey& key) {
  const auto id = key_id(key);
  auto tmp = key_file;
  tmp += ".id.tmp." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  const bool written = ::write(fd.get(), id.data(), id.size()) == static_cast<ssize_t>(id.size()) &&
                       ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0 || !written || ::rename(tmp.c_str(), id_file_of(key_file).c_str()) != 0) {
    ::unlink(tmp.c_str());
  }
}

// False when the key file does not exist.
std::expected<bool, std::error_code> read_key(const std::filesystem::path& file, UserKey& key) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return std::unexpected(make_error_code(UserProtectErrc::bad_key_file));
    return std::unexpected(last_errno());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  // A key others could read, or that someone else owns, protects nothing.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::unexpected(make_error_code(UserProtectErrc::bad_key_file));
  std::size_t off = 0;
  while (off < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + off, kKeySize - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) return std::unexpected(make_error_code(UserProtectErrc::bad_key_file));
    off += static_cast<std::size_t>(n);
  }
  if (!matches_its_id(file, key)) return std::unexpected(make_error_code(UserProtectErrc::bad_key_file));
  return true;
}

// Writes a fresh key to a private temporary file and links it into place, so
// that a reader never sees a half-written key and racing creators agree on
// whichever key was linked first.
std::expected<void, std::error_code> create_key(const std::filesystem::path& folder, UserKey& key) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  if (created) ::chmod(folder.c_str(), 0700);

  std::array<std::uint8_t, 8> suffix{};
  randombytes_buf(suffix.data(), suffix.size());
  std::string tmp_name = std::string(kKeyFileName) + "." + std::to_string(::getpid()) + ".";
  for (auto b : suffix) {
    tmp_name += "0123456789abcdef"[b >> 4];
    tmp_name += "0123456789abcdef"[b & 15];
  }
  tmp_name += ".tmp";
  const auto tmp = folder / tmp_name;
  const auto final_path = folder / kKeyFileName;

  UserKey fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(last_errno());
    auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
      ::close(fd.release());
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(last_errno());
    std::size_t off = 0;
    while (off < kKeySize) {
      const ssize_t n = ::write(fd.get(), fresh.bytes.data() + off, kKeySize - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_errno());
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(last_errno());
    if (::close(fd.release()) != 0) {
      const auto e = last_errno();
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
  }
  // An id left by a key that is gone would refuse the new one.
  ::unlink(id_file_of(final_path).c_str());
  const int linked = ::link(tmp.c_str(), final_path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) return std::unexpected(std::error_code(link_errno, std::generic_category()));
  // Only the creator whose key is in place writes its id.
  if (linked == 0) write_id_file(final_path, fresh);
  // Whoever won the race, the key on disk is the user's key.
  auto read = read_key(final_path, key);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(make_error_code(UserProtectErrc::bad_key_file));
  return {};
}

std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> header, std::span<const std::uint8_t> entropy) {
  std::vector<std::uint8_t> ad(header.begin(), header.end());
  ad.insert(ad.end(), entropy.begin(), entropy.end());
  return ad;
}

std::optional<std::filesystem::path> default_folder() {
  if (const char* dir = std::getenv("VELKRIN_PROTECT_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "velkrin" / "protect";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".local" / "share" / "velkrin" / "protect";
  return std::nullopt;
}

}  // namespace

std::filesystem::path UserProtector::key_file() const { return folder_ / kKeyFileName; }

std::expected<UserProtector, std::error_code> UserProtector::create(std::filesystem::path key_folder) {
  if (key_folder.empty()) {
    auto folder = default_folder();
    if (!folder) return std::unexpected(make_error_code(UserProtectErrc::no_key_folder));
    key_folder = std::move(*folder);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(key_folder, ec);
  if (ec) return std::unexpected(ec);
  return UserProtector(std::move(absolute));
}

std::expected<std::vector<std::uint8_t>, std::error_code> UserProtector::protect(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy, std::string_view description) const {
  ensure_sodium();
  if (description.size() > 0xFFFF) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  UserKey key;
  auto have = read_key(folder_ / kKeyFileName, key);
  if (!have) return std::unexpected(have.error());
  if (!*have) {
    if (auto made = create_key(folder_, key); !made) return std::unexpected(made.error());
  }

  // Laid out in place: magic, format, key id, nonce, description length and
  // text, then the sealed data and its tag.
  const std::size_t header = kFixedHeader + description.size();
  std::vector<std::uint8_t> blob(header + data.size() + kTagSize);
  std::uint8_t* at = blob.data();
  at = std::copy(kMagic.begin(), kMagic.end(), at);
  *at++ = kFormat;
  const auto id = key_id(key);
  at = std::copy(id.begin(), id.end(), at);
  std::uint8_t* nonce = at;
  randombytes_buf(nonce, kNonceSize);
  at += kNonceSize;
  *at++ = static_cast<std::uint8_t>(description.size() >> 8);
  *at++ = static_cast<std::uint8_t>(description.size() & 0xFF);
  std::copy(description.begin(), description.end(), at);
  const auto ad = associated_data(std::span(blob).first(header), entropy);

  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + header, &written, data.data(), data.size(), ad.data(),
                                                 ad.size(), nullptr, nonce, key.bytes.data()) != 0)
    return std::unexpected(make_error_code(UserProtectErrc::crypto_failure));
  blob.resize(header + static_cast<std::size_t>(written));
  return blob;
}

std::expected<SecretBytes, std::error_code> UserProtector::unprotect(std::span<const std::uint8_t> blob,
                                                                     std::span<const std::uint8_t> entropy) const {
  ensure_sodium();
  const auto not_blob = make_error_code(UserProtectErrc::not_a_protected_blob);
  if (blob.size() < kFixedHeader + kTagSize || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) ||
      blob[4] != kFormat)
    return std::unexpected(not_blob);
  const std::size_t desc_len = (std::size_t{blob[kFixedHeader - 2]} << 8) | blob[kFixedHeader - 1];
  const std::size_t header = kFixedHeader + desc_len;
  if (blob.size() < header + kTagSize) return std::unexpected(not_blob);

  UserKey key;
  auto have = read_key(folder_ / kKeyFileName, key);
  if (!have) return std::unexpected(have.error());
  // No key at all: it was removed, or this user never protected anything.
  if (!*have) return std::unexpected(make_error_code(UserProtectErrc::no_user_key));
  const auto id = key_id(key);
  if (!std::equal(id.begin(), id.end(), blob.begin() + 5)) return std::unexpected(make_error_code(UserProtectErrc::other_user));

  const auto ad = associated_data(blob.first(header), entropy);
  const auto sealed = blob.subspan(header);
  SecretBytes plain(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                 ad.size(), blob.data() + 5 + kKeyIdSize, key.bytes.data()) != 0)
    return std::unexpected(make_error_code(UserProtectErrc::damaged));
  plain.resize(static_cast<std::size_t>(len));
  return plain;
}

}  // namespace velkrin::platform
