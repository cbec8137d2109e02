/*
 * Decides whether a downloaded installer matches its offer and was signed with the update key. The
 * key and signature arrive as Base64-wrapped minisign text, which is split into lines and parsed
 * into fixed-size fields. The content check then goes through size, checksum, executable marker,
 * signature and signed version, and the first failure ends it with its own code. The same check
 * serves a file read by path and a private copy, which is read back through the handle that is
 * then given to the caller.
 */
#include "host/update/update_verify.h"

#include <cstring>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/secure.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "core/text/utf8.h"

namespace velkrin::host {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes the Base64 wrapper and splits the UTF-8 file into lines.
std::optional<std::vector<std::string>> file_lines(std::string_view base64_text) {
  // The outer Base64 wraps the whole minisign file; its key and signature lines are Base64 again
  // and are decoded by the parsers.
  auto raw = encoding::base64_decode(trim(base64_text));
  if (!raw) return std::nullopt;
  const std::string_view text = as_chars(*raw);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Steps past the newline. A final newline therefore adds no empty line: "a\nb\n" and "a\nb"
    // both give two lines.
    start = end + 1;
  }
  return lines;
}

// Copies N bytes, N coming from the destination. There is no bounds check, so callers must have
// checked the length of src first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& dst, const Bytes& src, std::size_t at) {
  std::memcpy(dst.data(), src.data() + at, N);
}

}  // namespace

std::string_view update_failure_reason(UpdateVerifyFailure f) {
  switch (f) {
    case UpdateVerifyFailure::size: return "size";
    case UpdateVerifyFailure::checksum: return "checksum";
    case UpdateVerifyFailure::not_installer: return "not_installer";
    case UpdateVerifyFailure::signature: return "signature";
    case UpdateVerifyFailure::version: return "version";
    case UpdateVerifyFailure::disk: return "disk";
  }
  // Reached only by a value outside the enumerators, which is reported as a disk failure.
  return "disk";
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  auto lines = file_lines(base64_text);
  if (!lines || lines->size() < 2) return std::nullopt;
  if ((*lines)[0].rfind(kUntrusted, 0) != 0) return std::nullopt;
  auto key = encoding::base64_decode(trim((*lines)[1]));
  // 42 bytes are the 2-byte algorithm mark "Ed", the 8-byte key id and the 32-byte Ed25519 key,
  // hence the offsets 2 and 10 below.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::nullopt;
  MinisignPublicKey out;
  copy_to(out.key_id, *key, 2);
  copy_to(out.key, *key, 10);
  return out;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
  auto lines = file_lines(base64_text);
  if (!lines || lines->size() < 4) return std::nullopt;
  const auto& l = *lines;
  if (l[0].rfind(kUntrusted, 0) != 0 || l[2].rfind(kTrusted, 0) != 0) return std::nullopt;
  auto sig = encoding::base64_decode(trim(l[1]));
  auto global = encoding::base64_decode(trim(l[3]));
  // 74 bytes are the 2-byte mark, the 8-byte key id and the 64-byte signature; the global
  // signature stands alone with 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature out;
  // "ED" means the signature is over the BLAKE2b-512 digest of the content, "Ed" over the content
  // itself. Any other mark is refused.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else return std::nullopt;
  copy_to(out.key_id, *sig, 2);
  copy_to(out.signature, *sig, 10);
  // Kept exactly as it stands after the prefix, without trimming, because the global signature
  // covers these bytes.
  out.trusted_comment = l[2].substr(kTrusted.size());
  copy_to(out.global_signature, *global, 0);
  return out;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, ByteView content) {
  // The key id only tells which key was used; a match proves nothing until the signature checks
  // below.
  if (key.key_id != sig.key_id) return false;
  bool ok;
  if (sig.prehashed) {
    const auto digest = crypto::blake2b512(content);
    ok = crypto::ed25519_verify(key.key, digest, sig.signature);
  } else {
    ok = crypto::ed25519_verify(key.key, content, sig.signature);
  }
  if (!ok) return false;
  // The global signature covers the signature and the trusted comment.
  Bytes global_msg(sig.signature.begin(), sig.signature.end());
  append(global_msg, as_bytes(sig.trusted_comment));
  return crypto::ed25519_verify(key.key, global_msg, sig.global_signature);
}

std::optional<UpdateVerifyFailure> verify_update_content(ByteView content, const UpdateOffer& offer,
                                                         std::string_view update_key) {
  if (content.size() != offer.size) return UpdateVerifyFailure::size;
  const auto digest = crypto::sha256(content);
  // The lengths are compared first, so a checksum of the wrong length in the offer fails here and
  // never reaches ct_equal.
  if (offer.sha256.size() != digest.size() || !crypto::ct_equal(digest, offer.sha256))
    return UpdateVerifyFailure::checksum;
  // The length test keeps the two index reads in range when the offer gives a size of 0 or 1.
  if (content.size() < 2 || content[0] != 'M' || content[1] != 'Z') return UpdateVerifyFailure::not_installer;
  auto key = parse_minisign_public_key(update_key);
  auto sig = parse_minisign_signature(offer.minisig);
  if (!key || !sig || !minisign_verify(*key, *sig, content)) return UpdateVerifyFailure::signature;
  // The comment may be read only now, after minisign_verify has checked the global signature over
  // it. Its fields are separated by tabs: in "timestamp:1\tversion:1.4.0" the first field is
  // skipped and the second yields "1.4.0". The first version field decides.
  std::string_view comment = sig->trusted_comment;
  std::optional<std::string_view> version;
  while (true) {
    const auto tab = comment.find('\t');
    const auto field = comment.substr(0, tab);
    if (field.rfind("version:", 0) == 0) {
      version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // Compared as text, so "1.4" does not match "1.4.0". This stops a correctly signed installer
  // from being offered under another version number.
  if (!version || *version != offer.version) return UpdateVerifyFailure::version;
  return std::nullopt;
}

std::optional<UpdateVerifyFailure> verify_update_file(const std::filesystem::path& path, const UpdateOffer& offer,
                                                      std::string_view update_key) {
  auto content = fs::read_file(path);
  // A file that cannot be read counts as a disk failure, not as a bad installer.
  if (!content) return UpdateVerifyFailure::disk;
  return verify_update_content(*content, offer, update_key);
}

namespace {

// The whole of an open file, from its start.
std::optional<Bytes> read_whole(platform::File& file) {
  // The seek matters for the fresh copy, whose position is at its end after writing.
  const auto info = file.info();
  if (!info || info->kind != platform::EntryKind::file || !file.seek(0)) return std::nullopt;
  Bytes content(static_cast<std::size_t>(info->size));
  if (!file.read_exact(content)) return std::nullopt;
  return content;
}

}  // namespace

// On success the caller gets the copy's path and its open handle, set to the start. The downloaded
// file is left as it was, whatever the result.
std::expected<VerifiedInstaller, UpdateVerifyFailure> copy_and_verify_update(
    const std::filesystem::path& downloaded, const std::filesystem::path& private_dir, const UpdateOffer& offer,
    std::string_view update_key) {
  auto& files = platform::real_file_system();
  Bytes original;
  {
    auto source = files.open_no_follow(downloaded, platform::Access::read);
    if (!source) return std::unexpected(UpdateVerifyFailure::disk);
    const auto info = source->info();
    if (!info || info->kind != platform::EntryKind::file) return std::unexpected(UpdateVerifyFailure::disk);
    // Refused before a byte is read or copied, so an oversized file costs nothing.
    if (info->size != offer.size) return std::unexpected(UpdateVerifyFailure::size);
    auto content = read_whole(*source);
    if (!content) return std::unexpected(UpdateVerifyFailure::disk);
    original = std::move(*content);
  }

  VerifiedInstaller out;
  // 16 random bytes give 32 hex digits, so copies made by repeated installs do not meet under one
  // name.
  out.path = private_dir / ("update-" + encoding::hex_encode(crypto::random_bytes(16)) + ".exe");
  auto copy = files.create_private(out.path);
  if (!copy) return std::unexpected(UpdateVerifyFailure::disk);
  out.file = std::move(*copy);
  // For every failure once the copy exists. The handle is closed before the removal, since Windows
  // can refuse to delete an open file.
  const auto fail = [&out, &files](UpdateVerifyFailure why) {
    (void)out.file.close();
    (void)files.remove_file(out.path);
    return std::unexpected(why);
  };
  if (!out.file.write_all(original) || !out.file.flush_to_disk()) return fail(UpdateVerifyFailure::disk);
  // What is checked is what the copy holds, read back through its own handle.
  auto copied = read_whole(out.file);
  if (!copied) return fail(UpdateVerifyFailure::disk);
  if (auto failure = verify_update_content(*copied, offer, update_key)) return fail(*failure);
  // The read-back left the position at the end; the caller receives the handle rewound.
  if (!out.file.seek(0)) return fail(UpdateVerifyFailure::disk);
  return out;
}

}  // namespace velkrin::host
