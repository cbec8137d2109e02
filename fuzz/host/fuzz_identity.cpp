// The PC's identities as start-up finds them in the key store, each entry
// damaged or edited in any way: the identity record ("noise-static", JSON,
// or the old raw form), the old combined "https-identity" (a length, the
// certificate DER, the key DER) and the pair "tls-cert" / "tls-key". Each
// entry is absent, the input's own bytes, or a sound entry edited at chosen
// places. A second part of the input goes straight to the readers under
// them: the DER walk to the key info, the key texts, and the JSON scanner
// (against nlohmann's reader).
//
// Whatever the store holds, load_identity either fails or gives a key pair
// that belongs together; and a load that succeeded, run again over the store
// it left, gives the same identity and writes nothing, except that an old
// "https-identity" that could not be imported goes once the new pair is
// there (it is looked at once more on the start after the one that made
// the pair, then deleted).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/encoding/encoding.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/key_text.h"
#include "core/keystore/memory_key_store.h"
#include "core/keystore/tls_identity.h"
#include "fuzz/fuzz_input.h"
#include "host/identity/id_record.h"
#include "host/identity/json_scan.h"
#include "host/identity/load_identity.h"

using namespace velkrin;

namespace {

using velkrin::fuzzing::fail;

using Input = velkrin::fuzzing::FuzzInput;

// A fixed test identity (a P-256 key made for this target, and its
// self-signed certificate), so that sound entries are the same every run.
constexpr char kCertHex[] =
    "3082018130820127a0030201020214565f9ab15825e8bf5e72b96a62d20575c76d7363300a06082a8648ce3d04030230"
    "153113301106035504030c0a56656c6b72696e2050433020170d3236313231373032343331335a180f32313236313132"
    "333032343331335a30153113301106035504030c0a56656c6b72696e2050433059301306072a8648ce3d020106082a86"
    "48ce3d03010703420004430e3a3a97dd169e0d66987def74758b3df3328f9da33f86f7837128488aec8be992d4b4319c"
    "b7b7a5a46634b6c67d2b2f5f3e2e7a0d616c28c779446c6904dea3533051301d0603551d0e04160414acf7cb13cafb53"
    "2bca2330017e5f5b0883c569f8301f0603551d23041830168014acf7cb13cafb532bca2330017e5f5b0883c569f8300f"
    "0603551d130101ff040530030101ff300a06082a8648ce3d04030203480030450221008a767e95844af426eadc24fd2e"
    "a08e651bb00cde8f0f9ee45717e93e714775e702200ee2f17c7cd4bba6d983f05609db0995342f3cd5c8754c03940728"
    "7c5c4190a4";
constexpr char kKeyHex[] =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104208a10d15e80f0cafeabfcf349"
    "c067abb39c7caba51726387406998515996c38ffa14403420004430e3a3a97dd169e0d66987def74758b3df3328f9da3"
    "3f86f7837128488aec8be992d4b4319cb7b7a5a46634b6c67d2b2f5f3e2e7a0d616c28c779446c6904de";

Bytes from_hex(const char* hex) { return *encoding::hex_decode(hex); }

struct Sound {
  Bytes cert = from_hex(kCertHex);
  Bytes key = from_hex(kKeyHex);
  Bytes record;  // a JSON identity record
  Bytes raw;     // the old raw form: private key, then public key
  Bytes legacy_tls;

  Sound() {
    host::IdRecord r;
    for (std::size_t i = 0; i < 32; ++i) r.private_key.data()[i] = static_cast<std::uint8_t>(0x20 + i);
    r.public_key = crypto::x25519_public_from_private(r.private_key);
    r.name = "Office \"PC\"\n";
    keystore::MemoryKeyStore s;
    if (!host::save_id_record(s, r)) fail("no record");
    auto got = s.get(host::kIdentityEntry);
    record.assign((**got).begin(), (**got).end());
    raw.assign(r.private_key.view().begin(), r.private_key.view().end());
    raw.insert(raw.end(), r.public_key.begin(), r.public_key.end());
    const std::uint32_t n = static_cast<std::uint32_t>(cert.size());
    legacy_tls = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    append(legacy_tls, cert);
    append(legacy_tls, key);
  }
};

void edit(Input& in, Bytes& b) {
  for (int edits = in.byte() % 4; edits > 0; --edits) {
    const std::size_t at = b.empty() ? 0 : in.u16() % (b.size() + 1);
    switch (in.byte() % 4) {
      case 0: b.resize(at); break;
      case 1:
        if (at < b.size()) b[at] ^= static_cast<std::uint8_t>(in.byte() | 1);
        break;
      case 2: {
        const Bytes more = in.take(1 + in.byte() % 8);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
        break;
      }
      default: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + in.byte() % 40))); break;
    }
  }
}

// One entry: absent, the input's bytes, or a sound one (edited or not).
void put_entry(Input& in, keystore::MemoryKeyStore& store, std::string_view name, std::initializer_list<const Bytes*> sound) {
  const std::uint8_t how = in.byte();
  if (how % 4 == 0) return;
  Bytes b;
  if (how % 4 == 1) {
    b = in.take(in.u16() % 2048);
  } else {
    b = **(sound.begin() + (how >> 2) % sound.size());
    if (how % 4 == 3) edit(in, b);
  }
  if (!store.put(name, b)) fail("put");
}

std::map<std::string, Bytes> contents(keystore::MemoryKeyStore& store) {
  std::map<std::string, Bytes> out;
  auto names = store.list();
  if (!names) fail("list");
  for (const auto& n : *names) {
    auto v = store.get(n);
    if (!v || !*v) fail("get");
    out[n].assign((**v).begin(), (**v).end());
  }
  return out;
}

void readers(ByteView rest) {
  (void)keystore::spki_from_cert_der(rest);
  if (auto e = keystore::read_der_element(rest)) {
    if (e->content.size() + e->rest.size() > rest.size()) fail("DER element beyond its input");
  }
  const std::string_view text = as_chars(rest);
  (void)keystore::parse_identity_key(text);
  (void)keystore::parse_http_token(text);
  (void)host::legacy_raw_key(rest);
  (void)host::parse_legacy_tls_identity(rest);
  // An independent JSON reader as the oracle, within the scanner's depth.
  // nlohmann's takes a NUL byte for the end of its input, and refuses a
  // number beyond a double (which the grammar allows and the scanner takes).
  if (std::ranges::count(text, '[') + std::ranges::count(text, '{') < 64 && text.find('\0') == std::string_view::npos) {
    bool accepted = true;
    try {
      [[maybe_unused]] const auto document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      return;  // a number too large for nlohmann
    } catch (const nlohmann::json::exception&) {
      accepted = false;
    }
    if (host::is_json_document(rest) != accepted) fail("the JSON scanner and nlohmann disagree on a document");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sound sound;
  Input in{data, size};
  if (in.byte() & 1) {
    readers(in.view(in.n));
    return 0;
  }
  keystore::MemoryKeyStore store;
  put_entry(in, store, host::kIdentityEntry, {&sound.record, &sound.raw});
  put_entry(in, store, host::kLegacyTlsEntry, {&sound.legacy_tls});
  put_entry(in, store, keystore::kTlsCertEntry, {&sound.cert});
  put_entry(in, store, keystore::kTlsKeyEntry, {&sound.key});

  auto first = host::load_identity(store, "Fuzz PC");
  if (!first) return 0;
  if (crypto::x25519_public_from_private(first->static_private) != first->static_public)
    fail("a key pair that does not belong together");
  auto left = contents(store);
  for (int again = 0; again < 2; ++again) {
    auto next = host::load_identity(store, "Fuzz PC");
    if (!next) fail("a store that loaded once no longer loads");
    if (next->static_public != first->static_public || next->tls.cert != first->tls.cert ||
        !std::ranges::equal(next->tls.key, first->tls.key))
      fail("a later load gives another identity");
    auto now = contents(store);
    if (again == 0) left.erase(std::string(host::kLegacyTlsEntry));
    if (now != left) fail("a later load wrote to the store");
  }
  return 0;
}
