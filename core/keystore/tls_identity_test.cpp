/*
 * Checks the identity's bytes, its trip through the protected store, and what happens when a store
 * fails. The openssl command and a Python script read the certificate and key from files in the
 * fixture's temporary folder, so pin, serial and encoding are compared with values worked out
 * outside the code under test. Tests that need such a tool are skipped without it. FaultyStore
 * wraps a MemoryKeyStore, fails the entries a test names and logs the puts, which makes the order
 * of writes visible.
 */
#include "core/keystore/tls_identity.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/fs/atomic_file.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/memory_key_store.h"
#include "core/keystore/protected_file_key_store.h"
#include "core/testing/openssl_oracle.h"
#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::keystore {
namespace {

namespace stdfs = std::filesystem;

class TlsIdentityTest : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialised from it.
  platform::testing::TempDir temp_{"velkrin_tls"};
  stdfs::path dir_ = temp_.path();
};

// Follows one identity through making, saving, loading and pinning, then compares the pin with two
// outside calculations: one from the certificate, one from the private key.
TEST_F(TlsIdentityTest, RoundTripsThroughTheProtectedStoreAndPinsAsOpensslDoes) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  auto made = generate_tls_identity();
  ASSERT_TRUE(made) << made.error().display();
  {
    // The block ends this store's life before the next one is built, so what is loaded later can
    // only come from the folders.
    ProtectedFileKeyStore store(dir_ / "keys", *platform::UserProtector::create(dir_ / "protect"));
    ASSERT_TRUE(save_tls_identity(store, *made));
  }
  // A later start: new store objects over the same folders.
  ProtectedFileKeyStore store(dir_ / "keys", *platform::UserProtector::create(dir_ / "protect"));
  EXPECT_EQ(*store.list(), (std::vector<std::string>{"tls-cert", "tls-key"}));
  auto loaded = load_tls_identity(store);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->cert, made->cert);
  EXPECT_EQ((*loaded)->key, made->key);

  // The pin, against the openssl pipeline over the loaded certificate.
  const auto pin = spki_from_cert_der((*loaded)->cert);
  ASSERT_TRUE(pin);
  ASSERT_TRUE(velkrin::testing::der_cert_to_pem((*loaded)->cert, dir_));
  // cert.pem is the file der_cert_to_pem has just left in dir_.
  EXPECT_EQ(spki_pin_hex(*pin), velkrin::testing::openssl_spki_sha256_hex(dir_ / "cert.pem"));
  EXPECT_EQ(spki_pin_base64(*pin), velkrin::testing::openssl_spki_sha256_base64(dir_ / "cert.pem"));
  // Base64 turns each 3 bytes, or part of 3, into 4 characters. The 32 bytes of a SHA-256 make 11
  // groups, so 44 characters, the last of them padding.
  EXPECT_EQ(spki_pin_base64(*pin).size(), 44u);

  // The loaded key is the certificate's key: its public half hashes to the same pin.
  velkrin::testing::write_bytes(dir_ / "key.der", (*loaded)->key);
  auto key_pin =
      velkrin::testing::run_capture("openssl pkey -inform DER -in " + velkrin::testing::shell_quote(dir_ / "key.der") +
                                    " -pubout -outform DER | sha256sum");
  ASSERT_TRUE(key_pin);
  // sha256sum prints 64 hex digits and then a file name; only the digits are compared.
  EXPECT_EQ(key_pin->substr(0, 64), spki_pin_hex(*pin));
}

// python3-cryptography reads the certificate and key we make; it prints "ok"
// or the list of what differs from the intended shape.
constexpr const char* kCertificateChecks = R"PY(
import sys, hashlib, datetime
from cryptography import x509
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ExtensionOID, SignatureAlgorithmOID
cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
key_der = open(sys.argv[2], 'rb').read()
key = serialization.load_der_private_key(key_der, None)
fail = []
def check(ok, what):
    if not ok: fail.append(what)
point = cert.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
check(cert.version == x509.Version.v3, "version")
check(isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1", "curve")
check(key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint) == point, "key pair")
check(len(key_der) == 138, "pkcs8 length %d" % len(key_der))
serial = bytearray(hashlib.sha256(point).digest()[:20]); serial[0] &= 0x7f
check(cert.serial_number == int.from_bytes(serial, "big") and cert.serial_number > 0, "serial")
check(cert.not_valid_before == datetime.datetime(1975, 1, 1), "not before")
check(cert.not_valid_after == datetime.datetime(4096, 1, 1), "not after")
check(cert.signature_algorithm_oid == SignatureAlgorithmOID.ECDSA_WITH_SHA256, "signature algorithm")
try:
    cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
except Exception:
    fail.append("signature")
exts = list(cert.extensions)
check(len(exts) == 1 and exts[0].oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME and not exts[0].critical, "extensions")
check(len(exts) == 1 and isinstance(exts[0].value, x509.SubjectAlternativeName) and
      exts[0].value.get_values_for_type(x509.DNSName) == ["localhost", "velkrin.local"], "alt names")
cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
check(len(cert.subject) == 1 and cn[0].value == "Velkrin PC" and cn[0]._type.name == "UTF8String", "subject")
check(cert.issuer == cert.subject, "issuer")
print("ok" if not fail else "FAIL " + ", ".join(fail))
)PY";

// The script judges the decoded certificate and key. The DER is then walked by hand for something
// decoded dates no longer show: which of the two time types each one was written in.
TEST_F(TlsIdentityTest, MakesTheCertificateShapeWeIntend) {
  VELKRIN_SKIP_WITHOUT_TOOL("python3");
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  auto made = generate_tls_identity();
  ASSERT_TRUE(made);
  velkrin::testing::write_bytes(dir_ / "cert.der", made->cert);
  velkrin::testing::write_bytes(dir_ / "key.der", made->key);
  velkrin::testing::write_bytes(dir_ / "checks.py", as_bytes(kCertificateChecks));
  auto verdict = velkrin::testing::run_capture("/usr/bin/python3 " + velkrin::testing::shell_quote(dir_ / "checks.py") +
                                               " " + velkrin::testing::shell_quote(dir_ / "cert.der") + " " +
                                               velkrin::testing::shell_quote(dir_ / "key.der"));
  ASSERT_TRUE(verdict);
  // The script prints "ok" and a newline when nothing differs; otherwise its line names the checks
  // that failed, and the failed comparison shows it.
  EXPECT_EQ(*verdict, "ok\n");

  // Validity times: UTCTime for 1975, GeneralizedTime for 4096.
  auto tbs = read_der_element(read_der_element(made->cert)->content)->content;
  // tbs is the content of the first element inside the certificate, the part that is signed. Its
  // fields come in a fixed order, so stepping over four of them leaves the cursor at the validity.
  ByteView cursor = tbs;
  for (int i = 0; i < 4; ++i) cursor = read_der_element(cursor)->rest;  // version, serial, signature, issuer
  auto validity = read_der_element(cursor)->content;
  auto not_before = read_der_element(validity);
  auto not_after = read_der_element(not_before->rest);
  // 0x17 is the DER tag of UTCTime, whose year has two digits. X.509 reads 50 to 99 as 19xx and 00
  // to 49 as 20xx, so 75 means 1975.
  EXPECT_EQ(not_before->tag, 0x17);
  EXPECT_EQ(as_chars(not_before->content), "750101000000Z");
  // 0x18 is GeneralizedTime, with a four-digit year; 4096 has no two-digit form.
  EXPECT_EQ(not_after->tag, 0x18);
  EXPECT_EQ(as_chars(not_after->content), "40960101000000Z");

  // Every identity is new.
  EXPECT_NE(generate_tls_identity()->cert, made->cert);
}

// A store whose chosen operations fail, and that records the order of puts.
class FaultyStore : public KeyStore {
 public:
  // Names of entries whose get or put is to fail. Other names go through to inner.
  std::set<std::string> fail_get, fail_put;
  // Names in the order their puts were tried, failed ones included.
  std::vector<std::string> puts;
  // Open to the tests, so that they can add or list entries without meeting a fault or logging a
  // put.
  MemoryKeyStore inner;

  // One fixed error, so that a test can show by comparison that it came through unchanged.
  static wire::ProtocolError failure() { return wire::ProtocolError::io_errno(EIO); }

  std::expected<std::optional<SecretBuffer>, wire::ProtocolError> get(std::string_view name) override {
    if (fail_get.contains(std::string(name))) return std::unexpected(failure());
    return inner.get(name);
  }
  std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) override {
    // Logged before the fault check; otherwise a put that fails would look as if it had never been
    // tried.
    puts.emplace_back(name);
    if (fail_put.contains(std::string(name))) return std::unexpected(failure());
    return inner.put(name, bytes);
  }
  std::expected<bool, wire::ProtocolError> remove(std::string_view name) override { return inner.remove(name); }
  std::expected<std::vector<std::string>, wire::ProtocolError> list() override { return inner.list(); }
};

// Runs load_tls_identity over mixes of present, absent and unreadable entries. A store's failure
// must come through as it is, and must not turn into "only one of" or into no identity.
TEST_F(TlsIdentityTest, LoadReportsAbsentHalfAndFailingStores) {
  const auto only_one = wire::error_new(101, "TLS identity: only one of tls-cert / tls-key present");
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::set<std::string> fail_get;
    std::optional<wire::ProtocolError> error;  // nullopt: loads as none
  };
  // The last row matters most: no entry exists, but the key cannot be read. Looking at presence
  // alone would call that an empty store, while the right answer is the store's error.
  const Case cases[] = {
      {"empty store", {}, {}, std::nullopt},
      {"only tls-key", {"tls-key"}, {}, only_one},
      {"only tls-cert", {"tls-cert"}, {}, only_one},
      {"certificate unreadable", {"tls-cert", "tls-key"}, {"tls-cert"}, FaultyStore::failure()},
      {"key unreadable", {"tls-cert", "tls-key"}, {"tls-key"}, FaultyStore::failure()},
      {"key unreadable, no certificate", {}, {"tls-key"}, FaultyStore::failure()},
  };
  for (const auto& c : cases) {
    FaultyStore store;
    // Each entry's value is just its own name. That will do, because load_tls_identity does not
    // parse what it reads. Going through inner keeps the setup out of the log.
    for (const auto& name : c.present) ASSERT_TRUE(store.inner.put(name, as_bytes(name)));
    store.fail_get = c.fail_get;
    auto loaded = load_tls_identity(store);
    if (c.error) {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(loaded) << c.what;
      EXPECT_FALSE(loaded->has_value()) << c.what;
    }
  }
}

// Saves to four stores in turn: a working one, one given a broken certificate, one whose key put
// fails and one whose certificate put fails. puts shows what was tried, inner what was kept.
TEST_F(TlsIdentityTest, SaveChecksTheCertificateAndWritesTheKeyFirst) {
  auto made = generate_tls_identity();
  ASSERT_TRUE(made);

  FaultyStore ok;
  ASSERT_TRUE(save_tls_identity(ok, *made));
  EXPECT_EQ(ok.puts, (std::vector<std::string>{"tls-key", "tls-cert"}));

  // A certificate that does not parse stores nothing.
  FaultyStore bad;
  // 30 00 is an empty SEQUENCE: valid DER, but with none of a certificate's fields in it.
  TlsIdentity broken{Bytes{0x30, 0x00}, made->key};
  EXPECT_EQ(save_tls_identity(bad, broken).error(), wire::error_new(101, "certificate DER"));
  EXPECT_TRUE(bad.puts.empty());

  // The key's put fails: the certificate is not written.
  FaultyStore key_fails;
  key_fails.fail_put = {"tls-key"};
  EXPECT_EQ(save_tls_identity(key_fails, *made).error(), FaultyStore::failure());
  // A single name shows that the save stopped at the key and did not go on to the certificate.
  EXPECT_EQ(key_fails.puts, std::vector<std::string>{"tls-key"});
  EXPECT_TRUE(key_fails.inner.list()->empty());

  // The certificate's put fails: the key stays alone and the next load says so.
  FaultyStore cert_fails;
  cert_fails.fail_put = {"tls-cert"};
  EXPECT_EQ(save_tls_identity(cert_fails, *made).error(), FaultyStore::failure());
  EXPECT_EQ(*cert_fails.inner.list(), std::vector<std::string>{"tls-key"});
  // Only the put of "tls-cert" is set to fail, so this load reads both entries normally and finds
  // the key alone.
  EXPECT_EQ(load_tls_identity(cert_fails).error(),
            wire::error_new(101, "TLS identity: only one of tls-cert / tls-key present"));
}


// What `openssl x509 -text` shows of a certificate we make, line by line.
TEST_F(TlsIdentityTest, OpensslShowsTheCertificateWeDescribe) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  auto made = generate_tls_identity();
  ASSERT_TRUE(made);
  velkrin::testing::write_bytes(dir_ / "cert.der", made->cert);
  const auto der = velkrin::testing::shell_quote(dir_ / "cert.der");
  auto text = velkrin::testing::run_capture("openssl x509 -inform DER -in " + der + " -noout -text");
  ASSERT_TRUE(text);
  // The match is on the tool's exact text, spacing included, and not on parsed values. The line
  // break after the extension's title shows that nothing follows it there.
  for (const char* line : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Velkrin PC",
                           "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                           "Subject: CN = Velkrin PC", "Public Key Algorithm: id-ecPublicKey", "Public-Key: (256 bit)",
                           "ASN1 OID: prime256v1", "NIST CURVE: P-256", "X509v3 Subject Alternative Name: \n",
                           "DNS:localhost, DNS:velkrin.local\n"})
    EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
  // openssl writes "critical" beside an extension that is marked so.
  EXPECT_EQ(text->find("critical"), std::string::npos);
  // subjectAltName is the only extension.
  const auto extensions = text->find("X509v3 extensions:");
  ASSERT_NE(extensions, std::string::npos);
  std::size_t count = 0;
  // Starting one character past the heading keeps "X509v3 extensions:" itself out of the count, so
  // a lone subjectAltName gives 1.
  for (auto at = text->find("X509v3 ", extensions + 1); at != std::string::npos; at = text->find("X509v3 ", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << *text;

  // The serial: the SHA-256 of the uncompressed point openssl extracts (the
  // last 65 bytes of the DER public key), first 20 bytes, top bit cleared.
  auto point_hash =
      velkrin::testing::run_capture("openssl x509 -inform DER -in " + der +
                                    " -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 65 | sha256sum");
  auto serial = velkrin::testing::run_capture("openssl x509 -inform DER -in " + der + " -noout -serial");
  ASSERT_TRUE(point_hash && serial);
  // Two hex digits make a byte, so 40 digits are the first 20 bytes.
  std::string expected = point_hash->substr(0, 40);
  // The top bit sits in the first hex digit, so only that digit can change. With "a3" in front,
  // 0xA & 0x7 is 2 and the text becomes "23"; digits up to 7 stay as they are.
  const int top = std::stoi(expected.substr(0, 1), nullptr, 16) & 0x7;
  expected[0] = "01234567"[top];
  while (expected.size() > 2 && expected.compare(0, 2, "00") == 0) expected.erase(0, 2);  // minimal INTEGER
  // openssl prints the serial in upper case, sha256sum its digest in lower case.
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*serial, "serial=" + expected + "\n");

  // The key: PKCS#8, P-256, 138 bytes, no curve parameters inside the ECPrivateKey.
  velkrin::testing::write_bytes(dir_ / "key.der", made->key);
  auto key_text = velkrin::testing::run_capture("openssl pkey -inform DER -in " +
                                                velkrin::testing::shell_quote(dir_ / "key.der") + " -noout -text");
  ASSERT_TRUE(key_text);
  EXPECT_NE(key_text->find("Private-Key: (256 bit)"), std::string::npos) << *key_text;
  EXPECT_EQ(made->key.size(), 138u);
  // The OCTET STRING starts at offset 27: 3 bytes of outer header, 3 for the version and 21 for
  // the algorithm. Its own header of 2 bytes and the 109 bytes of the ECPrivateKey bring the total
  // to 138.
  auto inner = velkrin::testing::run_capture("openssl asn1parse -inform DER -in " +
                                             velkrin::testing::shell_quote(dir_ / "key.der") +
                                             " -strparse 27");  // the ECPrivateKey inside the OCTET STRING
  ASSERT_TRUE(inner);
  // In an ECPrivateKey, [0] holds the curve parameters and [1] the public key. The curve is
  // already named in the PKCS#8 algorithm field, so only [1] is expected.
  EXPECT_EQ(inner->find("cont [ 0 ]"), std::string::npos) << *inner;
  EXPECT_NE(inner->find("cont [ 1 ]"), std::string::npos) << *inner;
}

// A certificate for a key we already hold keeps the key's pin.
TEST_F(TlsIdentityTest, CertificateForAStoredKeyKeepsItsPin) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  auto made = generate_tls_identity();
  ASSERT_TRUE(made);
  auto again = certificate_for_key(made->key);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->key, made->key);
  // The pins are compared and not the whole certificates: an ECDSA signature normally uses a new
  // random number each time, so two certificates for one key differ in their signatures.
  EXPECT_EQ(spki_from_cert_der(again->cert), spki_from_cert_der(made->cert));
  // The same shape: openssl verifies its self-signature and shows the same names.
  velkrin::testing::write_bytes(dir_ / "cert.der", again->cert);
  ASSERT_TRUE(velkrin::testing::der_cert_to_pem(again->cert, dir_));
  // The certificate is given as its own trusted root. By default openssl does not check the
  // signature of such a root, so -check_ss_sig is what makes this a test of the self-signature.
  // Errors are sent to the same output, so a failed check can be read in the message.
  auto verify = velkrin::testing::run_capture("openssl verify -check_ss_sig -CAfile " +
                                              velkrin::testing::shell_quote(dir_ / "cert.pem") + " -partial_chain " +
                                              velkrin::testing::shell_quote(dir_ / "cert.pem") + " 2>&1");
  ASSERT_TRUE(verify);
  EXPECT_NE(verify->find(": OK"), std::string::npos) << *verify;

  // An RSA key made by openssl.
  ASSERT_TRUE(
      velkrin::testing::run_capture("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out " +
                                    velkrin::testing::shell_quote(dir_ / "rsa.der") + " 2>/dev/null"));
  auto rsa = velkrin::fs::read_file(dir_ / "rsa.der");
  ASSERT_TRUE(rsa);
  // An RSA key takes the other branch of serial_for, which hashes the whole DER public key instead
  // of a curve point.
  auto rsa_cert = certificate_for_key(*rsa);
  ASSERT_TRUE(rsa_cert) << rsa_cert.error().display();
  ASSERT_TRUE(velkrin::testing::der_cert_to_pem(rsa_cert->cert, dir_));
  auto key_pin =
      velkrin::testing::run_capture("openssl pkey -inform DER -in " + velkrin::testing::shell_quote(dir_ / "rsa.der") +
                                    " -pubout -outform DER | sha256sum");
  ASSERT_TRUE(key_pin);
  // Both sides are the SHA-256 of the DER public key, one taken from the certificate and one from
  // the private key, so equal digits show that the certificate carries this key.
  EXPECT_EQ(spki_pin_hex(*spki_from_cert_der(rsa_cert->cert)), key_pin->substr(0, 64));

  // What is no key.
  EXPECT_FALSE(certificate_for_key(as_bytes("not a key")));
  // Empty input must end in an error as well, and not in a certificate for no key.
  EXPECT_FALSE(certificate_for_key({}));
}

}  // namespace
}  // namespace velkrin::keystore
