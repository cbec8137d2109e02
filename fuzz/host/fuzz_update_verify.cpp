// The checks an installer from a phone passes before it may run: its size,
// checksum and header, its Minisign signature and the version the signature
// vouches for; and the version order that decides which offer is newer.
//
// The input is a script. Most inputs build an installer and sign it with a
// key of this target's own (prehashed or legacy), so the checks past the
// signature are reached; the script then may break one thing (a byte of
// either signature, the key, the signed comment or the content after
// signing) and the offer may disagree in size, checksum or version. The
// verdict must be the first of those faults in the checks' order, and none
// only when nothing was broken. Other inputs hand the parsers raw text: a
// signature file read once reads the same when written back out. Two
// version texts compare as their numbers do, and in both orders alike.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/families/version_text.h"
#include "fuzz/fuzz_input.h"
#include "host/update/update_key.h"
#include "host/update/update_verify.h"

namespace {

using namespace velkrin;
using host::UpdateVerifyFailure;

[[noreturn]] void fail() { std::abort(); }

struct KeyPair {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 8> id{};
};

KeyPair key_pair(std::uint8_t fill) {
  KeyPair k;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  for (std::size_t i = 0; i < k.id.size(); ++i) k.id[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

const KeyPair& signer() {
  static const KeyPair k = key_pair(7);
  return k;
}
const KeyPair& stranger() {
  static const KeyPair k = key_pair(9);
  return k;
}

std::string file_text(std::string_view lines) { return encoding::base64_encode(as_bytes(lines)); }

// The public-key file of the signer, as the program holds its update key.
const std::string& public_key_text() {
  static const std::string text = [] {
    Bytes key = {'E', 'd'};
    append(key, signer().id);
    append(key, signer().pk);
    return file_text("untrusted comment: minisign public key\n" + encoding::base64_encode(key) + "\n");
  }();
  return text;
}

std::array<std::uint8_t, 64> sign(const KeyPair& k, ByteView message) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), k.sk.data());
  return sig;
}

// Text a script may put in a comment line: printable ASCII and tabs.
std::string comment_text(fuzzing::FuzzInput& in, std::size_t max) {
  const auto raw = in.take(in.byte() % (max + 1));
  std::string out;
  for (const auto b : raw) out.push_back(b == '\t' || (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.');
  return out;
}

// The first "version:" field of a trusted comment's tab-separated fields.
std::optional<std::string> signed_version(const std::string& comment) {
  std::size_t start = 0;
  while (true) {
    const auto tab = comment.find('\t', start);
    const auto field = comment.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (field.rfind("version:", 0) == 0) return field.substr(8);
    if (tab == std::string::npos) return std::nullopt;
    start = tab + 1;
  }
}

void signed_installer(fuzzing::FuzzInput& in) {
  const std::uint8_t flags = in.byte();
  const bool legacy = flags & 1;
  const bool crlf = flags & 2;
  const std::uint8_t breaks = static_cast<std::uint8_t>((flags >> 2) % 7);  // 0: nothing broken
  const std::uint8_t offer_fault = static_cast<std::uint8_t>((flags >> 5) % 4);

  Bytes content;
  if (in.byte() & 1) content = {'M', 'Z'};
  append(content, in.take(in.u16() % 4096));
  std::string version = comment_text(in, 16);
  std::string comment = "timestamp:1700000000\tfile:setup.exe\tversion:" + version;
  if (in.byte() & 1) comment = comment_text(in, 80);  // a comment of the script's own
  const std::string untrusted = comment_text(in, 40);

  const ByteView signed_content = content;
  const auto digest = crypto::blake2b512(signed_content);
  const KeyPair& key = breaks == 1 ? stranger() : signer();
  auto sig = legacy ? sign(key, signed_content) : sign(key, digest);
  Bytes global_message(sig.begin(), sig.end());
  append(global_message, as_bytes(comment));
  auto global = sign(key, global_message);

  Bytes sig_line = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  append(sig_line, signer().id);
  append(sig_line, sig);
  const std::size_t at = in.u16();
  switch (breaks) {
    case 2:
      sig_line[at % sig_line.size()] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
      break;
    case 3:
      global[at % global.size()] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
      break;
    case 4:
      comment += static_cast<char>('!' + in.byte() % 90);
      break;
    case 5:
      if (content.empty()) content.push_back(0);
      content[at % content.size()] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
      break;
    default:
      break;
  }
  const std::string nl = crlf ? "\r\n" : "\n";
  const std::string minisig = file_text("untrusted comment: " + untrusted + nl + encoding::base64_encode(sig_line) +
                                        nl + "trusted comment: " + comment + nl + encoding::base64_encode(global) + nl);

  host::UpdateOffer offer;
  offer.size = content.size();
  const auto sha = crypto::sha256(content);
  offer.sha256.assign(sha.begin(), sha.end());
  offer.version = version;
  offer.minisig = (in.byte() & 1) ? "  " + minisig + "\n" : minisig;
  switch (offer_fault) {
    case 1:
      offer.size += 1 + in.byte();
      break;
    case 2:
      offer.sha256[in.byte() % offer.sha256.size()] ^= 1;
      break;
    case 3:
      offer.version = comment_text(in, 16);
      break;
    default:
      break;
  }

  std::optional<UpdateVerifyFailure> expected;
  const auto vouched = signed_version(comment);
  if (offer.size != content.size())
    expected = UpdateVerifyFailure::size;
  else if (offer.sha256 != Bytes(sha.begin(), sha.end()))
    expected = UpdateVerifyFailure::checksum;
  else if (content.size() < 2 || content[0] != 'M' || content[1] != 'Z')
    expected = UpdateVerifyFailure::not_installer;
  else if (breaks != 0 && breaks != 6)
    expected = UpdateVerifyFailure::signature;
  else if (!vouched || *vouched != offer.version)
    expected = UpdateVerifyFailure::version;
  if (host::verify_update_content(content, offer, public_key_text()) != expected) fail();
}

// A parsed signature file written back out reads the same.
void raw_signature(std::string_view text) {
  const auto sig = host::parse_minisign_signature(text);
  (void)host::parse_minisign_public_key(text);
  if (!sig) return;
  Bytes line = {'E', static_cast<std::uint8_t>(sig->prehashed ? 'D' : 'd')};
  append(line, sig->key_id);
  append(line, sig->signature);
  const auto again = host::parse_minisign_signature(file_text("untrusted comment: x\n" + encoding::base64_encode(line) +
                                                              "\ntrusted comment: " + sig->trusted_comment + "\n" +
                                                              encoding::base64_encode(sig->global_signature) + "\n"));
  if (!again || again->prehashed != sig->prehashed || again->key_id != sig->key_id ||
      again->signature != sig->signature || again->trusted_comment != sig->trusted_comment ||
      again->global_signature != sig->global_signature) {
    fail();
  }
}

// The numbers of a version text, four of them, or none.
std::optional<std::array<std::uint64_t, 4>> numbers(std::string_view text) {
  std::array<std::uint64_t, 4> out{};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || digits > 9) return std::nullopt;
      ++part;
      digits = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9' || part == 4) return std::nullopt;
    out[part] = out[part] * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++digits;
  }
  return out;
}

void versions(std::string_view a, std::string_view b) {
  const auto ab = families::compare_versions(a, b);
  const auto ba = families::compare_versions(b, a);
  const auto na = numbers(a);
  const auto nb = numbers(b);
  if (families::is_version_text(a) != na.has_value()) fail();
  std::uint8_t want = families::kVersionInvalid;
  if (na && nb)
    want = *na == *nb ? families::kVersionEqual : *na > *nb ? families::kVersionNewer : families::kVersionOlder;
  if (ab != want) fail();
  const std::uint8_t mirrored = want == families::kVersionNewer   ? families::kVersionOlder
                                : want == families::kVersionOlder ? families::kVersionNewer
                                                                  : want;
  if (ba != mirrored) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The key the program ships must read as a key.
  static const bool shipped = host::parse_minisign_public_key(host::built_in_update_key()).has_value();
  if (!shipped) fail();

  fuzzing::FuzzInput in{data, size};
  switch (in.byte() % 3) {
    case 0:
      signed_installer(in);
      break;
    case 1: {
      const auto text = in.view(in.n);
      raw_signature(as_chars(text));
      break;
    }
    default: {
      const std::size_t cut = in.byte();
      const auto rest = as_chars(in.view(in.n));
      const auto split = std::min(cut, rest.size());
      versions(rest.substr(0, split), rest.substr(split));
      break;
    }
  }
  return 0;
}
